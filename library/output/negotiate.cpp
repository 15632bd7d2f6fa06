// Content negotiation: which of the program's media types or languages the
// request's Accept or Accept-Language header rates highest. The header is
// the visitor's text: a member that does not parse is passed over, and a
// header of nothing but those counts as absent. Each offered entry costs one
// walk of the header, so the work is linear in its length.
#include <string_view>

#include "core/internal.h"

using std::string_view;

namespace {

// a and b equal without regard to the case of ASCII letters.
bool same_nocase(string_view a, string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        unsigned char x = static_cast<unsigned char>(a[k]),
                      y = static_cast<unsigned char>(b[k]);
        if (x != y && !((x | 0x20) == (y | 0x20) && (x | 0x20) >= 'a' &&
                        (x | 0x20) <= 'z'))
            return false;
    }
    return true;
}

constexpr auto token_bytes = byte_table([](int b) {
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
           (b >= 'a' && b <= 'z') ||
           (b != 0 && string_view("!#$%&'*+-.^_`|~").find(
                          static_cast<char>(b)) != string_view::npos);
});

bool is_token(string_view s) noexcept
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!token_bytes[static_cast<unsigned char>(c)])
            return false;
    return true;
}

// A qvalue, "0", "0.5", "1.000", as thousandths; -1 when malformed.
int qvalue(string_view v) noexcept
{
    if (v.empty() || (v[0] != '0' && v[0] != '1'))
        return -1;
    int q = (v[0] - '0') * 1000;
    if (v.size() == 1)
        return q;
    if (v[1] != '.' || v.size() > 5)
        return -1;
    int scale = 100;
    for (std::size_t k = 2; k < v.size(); ++k, scale /= 10) {
        if (v[k] < '0' || v[k] > '9')
            return -1;
        q += (v[k] - '0') * scale;
    }
    return q <= 1000 ? q : -1;
}

// One member of an Accept-style list: its range, the parameters that
// belong to the range (from the first ';' up to the weight), and its
// weight in thousandths (1000 when none is given).
struct Member {
    string_view range, params;
    int q = 1000;
};

// Reads a member's text; false when it is malformed.
bool read_member(string_view text, Member *m) noexcept
{
    std::size_t semi = text.find(';');
    m->range = trim(slice(text, 0, semi));
    m->params = {};
    m->q = 1000;
    if (m->range.empty() || semi == string_view::npos)
        return !m->range.empty();
    string_view rest = slice(text, semi);
    HeaderParams list(rest);
    HeaderParam p;
    Item r;
    m->params = rest;
    while ((r = list.next(&p)) == Item::Param) {
        if (!same_nocase(p.name, "q"))
            continue;
        // What follows the weight are extensions nobody defines.
        m->params = slice(rest, 0, static_cast<std::size_t>(p.name.data() -
                                                            rest.data()));
        m->q = p.quoted ? -1 : qvalue(p.value);
        return m->q >= 0;
    }
    return r == Item::End;
}

// The members of a comma-separated header, in order; a comma inside a
// quoted parameter value does not split.
class Members {
public:
    explicit Members(string_view field) noexcept : s_(field) {}

    bool next(Member *m) noexcept
    {
        while (i_ < s_.size()) {
            std::size_t start = i_;
            bool quoted = false;
            for (; i_ < s_.size() && (quoted || s_[i_] != ','); ++i_) {
                if (quoted && s_[i_] == '\\' && i_ + 1 < s_.size())
                    ++i_;
                else if (s_[i_] == '"')
                    quoted = !quoted;
            }
            string_view text = trim(slice(s_, start, i_ - start));
            ++i_;
            if (!text.empty() && read_member(text, m))
                return true;
        }
        return false;
    }

private:
    string_view s_;
    std::size_t i_ = 0;
};

// ---- media types ---------------------------------------------------------

struct MediaRange {
    string_view type, subtype, params;
};

// "text/html; level=1" cut into its parts; false when type or subtype is no
// token, or the type is "*" with a subtype that is not.
bool split_type(string_view range, string_view params, MediaRange *r) noexcept
{
    std::size_t slash = range.find('/');
    if (slash == string_view::npos)
        return false;
    r->type = slice(range, 0, slash);
    r->subtype = slice(range, slash + 1);
    r->params = params;
    return is_token(r->type) && is_token(r->subtype) &&
           (r->type != "*" || r->subtype == "*");
}

// Whether offered has parameter p with the same value.
bool has_param(string_view offered_params, const HeaderParam &p) noexcept
{
    HeaderParams list(offered_params);
    HeaderParam o;
    while (list.next(&o) == Item::Param)
        if (same_nocase(o.name, p.name) && same_nocase(o.value, p.value))
            return true;
    return false;
}

// How specifically range names offered: -1 when it does not match it, else
// higher for a more specific range (a whole type over a wildcard subtype
// over any type; among equals, more parameters).
int specificity(const MediaRange &range, const MediaRange &offered) noexcept
{
    int level;
    if (range.type == "*")
        level = 0;
    else if (!same_nocase(range.type, offered.type))
        return -1;
    else if (range.subtype == "*")
        level = 1;
    else if (!same_nocase(range.subtype, offered.subtype))
        return -1;
    else
        level = 2;
    int params = 0;
    HeaderParams list(range.params);
    HeaderParam p;
    Item r;
    while ((r = list.next(&p)) == Item::Param) {
        if (!has_param(offered.params, p))
            return -1;
        ++params;
    }
    if (r == Item::Bad)
        return -1;
    // At most a few parameters per range fit in a header a server passes;
    // the shift keeps the levels apart for any count below a million.
    return level << 20 | (params < (1 << 20) ? params : (1 << 20) - 1);
}

// The weight Accept gives offered: that of its most specific matching range
// (the first of equals), 0 when none matches; -1 when no member of the
// header parses.
int type_quality(string_view accept, string_view offered) noexcept
{
    MediaRange o;
    std::size_t semi = offered.find(';');
    o.params = semi == string_view::npos ? string_view() : slice(offered, semi);
    string_view whole = trim(slice(offered, 0, semi));
    std::size_t slash = whole.find('/');
    o.type = slice(whole, 0, slash);
    o.subtype = slash == string_view::npos ? string_view() : slice(whole, slash + 1);

    Members members(accept);
    Member m;
    bool any = false;
    int best = -1, q = 0;
    while (members.next(&m)) {
        MediaRange range;
        if (!split_type(m.range, m.params, &range))
            continue;
        any = true;
        int s = specificity(range, o);
        if (s > best) {
            best = s;
            q = m.q;
        }
    }
    return any ? q : -1;
}

// ---- languages -----------------------------------------------------------

// A language range: "*", or subtags of 1 to 8 letters and digits joined by
// '-', the first of letters only.
bool is_language_range(string_view s) noexcept
{
    if (s == "*")
        return true;
    std::size_t run = 0;
    bool first = true;
    for (std::size_t k = 0; k <= s.size(); ++k) {
        char c = k < s.size() ? s[k] : '-';
        if (c == '-') {
            if (run == 0 || run > 8)
                return false;
            run = 0;
            first = false;
            continue;
        }
        unsigned char l = static_cast<unsigned char>(c) | 0x20;
        bool alpha = l >= 'a' && l <= 'z', digit = c >= '0' && c <= '9';
        if (!alpha && !(digit && !first))
            return false;
        ++run;
    }
    return true;
}

// RFC 4647 lookup of one range: the first offered tag equal to it, then to
// it with its last subtag cut, and so on ("de-CH-1996", "de-CH", "de"); a
// single-letter subtag left at the end goes with the one cut after it.
const char *lookup(string_view range, const char *const *offered) noexcept
{
    for (;;) {
        for (const char *const *t = offered; *t; ++t)
            if (same_nocase(*t, range))
                return *t;
        std::size_t dash = range.rfind('-');
        if (dash == string_view::npos)
            return nullptr;
        range = slice(range, 0, dash);
        if (range.size() >= 2 && range[range.size() - 2] == '-')
            range = slice(range, 0, range.size() - 2);
    }
}

} // namespace

const char *vyx_pick_type(const char *const *offered)
{
    if (!offered) {
        vyx_refuse_null("the list of offered types");
        return nullptr;
    }
    string_view accept = trim(vyx_getenv("HTTP_ACCEPT"));
    const char *best = nullptr;
    int best_q = 0;
    for (const char *const *t = offered; *t; ++t) {
        int q = type_quality(accept, *t);
        if (q < 0) // no Accept that says anything: the program's first
            return offered[0];
        if (q > best_q) {
            best = *t;
            best_q = q;
        }
    }
    return best;
}

const char *vyx_pick_language(const char *const *offered)
{
    if (!offered) {
        vyx_refuse_null("the list of offered languages");
        return nullptr;
    }
    Members members(trim(vyx_getenv("HTTP_ACCEPT_LANGUAGE")));
    Member m;
    const char *best = nullptr;
    int best_q = 0;
    while (members.next(&m)) {
        if (m.q <= best_q || !is_language_range(m.range))
            continue;
        const char *found = m.range == "*" ? offered[0] : lookup(m.range, offered);
        if (found) {
            best = found;
            best_q = m.q;
        }
    }
    return best ? best : offered[0];
}
