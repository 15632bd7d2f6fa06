// The grammar of header values with parameters: a Content-Type value cut
// into its media type and parameters, the "; name=value" list itself (also
// what a part's Content-Disposition carries), and a multipart type's
// boundary. Every reader walks its text once.
#include <string_view>

#include "core/internal.h"

using std::string_view;

namespace {

// The characters a boundary may hold.
constexpr bool is_bchar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z') ||
           string_view("'()+_,-./:=? ").find(c) != string_view::npos;
}

} // namespace

Item HeaderParams::next(HeaderParam *p) noexcept
{
    skip_blanks();
    if (i_ == s_.size())
        return Item::End;
    if (s_[i_] != ';')
        return Item::Bad;
    ++i_;
    skip_blanks();
    if (i_ == s_.size())
        return Item::End;
    std::size_t n = i_;
    while (i_ < s_.size() && s_[i_] != '=' && s_[i_] != ';' && s_[i_] != '"' &&
           !is_blank(s_[i_]))
        ++i_;
    p->name = slice(s_, n, i_ - n);
    skip_blanks();
    if (p->name.empty() || i_ == s_.size() || s_[i_] != '=')
        return Item::Bad;
    ++i_;
    skip_blanks();
    if (i_ < s_.size() && s_[i_] == '"')
        return quoted(p);
    std::size_t v = i_;
    while (i_ < s_.size() && s_[i_] != ';' && s_[i_] != '"' &&
           !is_blank(s_[i_]))
        ++i_;
    p->value = slice(s_, v, i_ - v);
    p->quoted = false;
    return p->value.empty() ? Item::Bad : Item::Param;
}

Item HeaderParams::quoted(HeaderParam *p) noexcept
{
    std::size_t v = ++i_;
    for (; i_ < s_.size(); ++i_) {
        if (s_[i_] == '\\' && i_ + 1 < s_.size())
            ++i_;
        else if (s_[i_] == '"')
            break;
    }
    if (i_ == s_.size())
        return Item::Bad; // the quote never closes
    p->value = slice(s_, v, i_ - v);
    p->quoted = true;
    ++i_;
    return Item::Param;
}

MediaType vyx_mediatype(const char *value) noexcept
{
    string_view s = value ? value : "";
    std::size_t semi = s.find(';');
    if (semi == string_view::npos)
        return {trim(s), {}};
    return {trim(slice(s, 0, semi)), slice(s, semi)};
}

string_view vyx_boundary(string_view params) noexcept
{
    HeaderParams list(params);
    HeaderParam p;
    string_view found;
    bool seen = false;
    Item r;
    while ((r = list.next(&p)) == Item::Param) {
        if (!equal_nocase(p.name, "boundary"))
            continue;
        if (seen)
            return {}; // two boundaries: which one would the sender use?
        found = p.value;
        seen = true;
    }
    // RFC 2046: a boundary does not end in a blank.
    if (r == Item::Bad || found.empty() || found.size() > max_boundary ||
        found.back() == ' ')
        return {};
    for (char c : found)
        if (!is_bchar(c))
            return {};
    return found;
}
