// multipart/form-data bodies: the boundary of the Content-Type value, the
// parser that cuts a body into form fields and files in place, and the list
// of files with its readers.
//
// Time is linear in the body whatever it holds: the delimiter is searched
// once from the start of the body to its end, each search resuming where the
// last one stopped, and part headers are read line by line, each line once.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal.h"

vyxlist *vyx_Files = nullptr;

namespace {

using std::string_view;

// RFC 2046: a boundary is 1 to 70 of these, and does not end in a blank.
constexpr std::size_t max_boundary = 70;

constexpr bool is_bchar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z') || string_view("'()+_,-./:=? ").find(c) !=
                                         string_view::npos;
}

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// s[from, from + n), n cut to what is there; unlike substr it cannot
// throw, so the library needs no C++ runtime for it. from <= s.size().
string_view part(string_view s, std::size_t from,
                 std::size_t n = string_view::npos)
{
    return string_view(s.data() + from, std::min(n, s.size() - from));
}

string_view trim(string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// One parameter of a header value ("; name=value"). value excludes the
// quotes of a quoted string; its escapes are still in it.
struct Param {
    string_view name, value;
    bool quoted = false;
};

// Walks the "; name=value" list that follows a media or disposition type.
// next() gives 1 with a parameter, 0 at the end, -1 for text that is no
// parameter list. Blanks around ';' and '=' are allowed, a trailing ';' too.
class Params {
public:
    explicit Params(string_view rest) : s_(rest) {}

    int next(Param *p)
    {
        skip_blanks();
        if (i_ == s_.size())
            return 0;
        if (s_[i_] != ';')
            return -1;
        ++i_;
        skip_blanks();
        if (i_ == s_.size())
            return 0;
        std::size_t n = i_;
        while (i_ < s_.size() && s_[i_] != '=' && s_[i_] != ';' &&
               s_[i_] != '"' && !is_blank(s_[i_]))
            ++i_;
        p->name = part(s_, n, i_ - n);
        skip_blanks();
        if (p->name.empty() || i_ == s_.size() || s_[i_] != '=')
            return -1;
        ++i_;
        skip_blanks();
        if (i_ < s_.size() && s_[i_] == '"')
            return quoted(p);
        std::size_t v = i_;
        while (i_ < s_.size() && s_[i_] != ';' && s_[i_] != '"' &&
               !is_blank(s_[i_]))
            ++i_;
        p->value = part(s_, v, i_ - v);
        p->quoted = false;
        return p->value.empty() ? -1 : 1;
    }

private:
    void skip_blanks()
    {
        while (i_ < s_.size() && is_blank(s_[i_]))
            ++i_;
    }

    int quoted(Param *p)
    {
        std::size_t v = ++i_;
        for (; i_ < s_.size(); ++i_) {
            if (s_[i_] == '\\' && i_ + 1 < s_.size())
                ++i_;
            else if (s_[i_] == '"')
                break;
        }
        if (i_ == s_.size())
            return -1; // the quote never closes
        p->value = part(s_, v, i_ - v);
        p->quoted = true;
        ++i_;
        return 1;
    }

    string_view s_;
    std::size_t i_ = 0;
};

std::uint64_t load8(const char *p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Case-free comparison with a lower-case ASCII word, eight bytes at a time:
// bit 0x20 is set in s only where the word has a letter, which lowers a
// capital there and leaves every other byte to match exactly. Header names
// are compared for every part, so this is on the path of each one.
bool is_word(string_view s, string_view lower_word)
{
    std::size_t n = s.size();
    if (n != lower_word.size())
        return false;
    constexpr std::uint64_t ones = 0x0101010101010101u;
    auto same8 = [&](std::size_t i) {
        std::uint64_t w = load8(lower_word.data() + i);
        // High bit of each byte: w >= 'a', and w > 'z' (bytes below 0x80).
        std::uint64_t letter = (w + ones * (0x80 - 'a')) &
                               ~(w + ones * (0x80 - 'z' - 1)) & ones * 0x80;
        return (load8(s.data() + i) | letter >> 2) == w;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (!same8(i))
                return false;
        return same8(n - 8); // the last eight bytes, overlapping or not
    }
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[i], w = lower_word[i];
        if (c != w && !(w >= 'a' && w <= 'z' && (c | 0x20) == w))
            return false;
    }
    return true;
}

// The delimiter "\n--boundary" (a CR before the LF is the data's to give
// back). A candidate start must match five of its bytes at once, compared 16
// starts at a time, before the whole delimiter is compared: the boundary has
// no line feed in it, so a compare never runs over the next candidate, and
// every byte of the body is looked at a bounded number of times.
class Delimiter {
public:
    explicit Delimiter(string_view boundary) : len_(3 + boundary.size())
    {
        text_[0] = '\n';
        text_[1] = text_[2] = '-';
        std::memcpy(text_.data() + 3, boundary.data(), boundary.size());
    }

    std::size_t size() const { return len_; }

    // The first start in [from, end) of a whole delimiter, or end.
    const char *find(const char *from, const char *end) const
    {
        if (static_cast<std::size_t>(end - from) < len_)
            return end;
        const char *const last = end - len_; // the last start that fits
        const char *p = from;
        for (; last - p >= lanes - 1; p += lanes) {
            std::uint64_t half[2];
            Block m = (load(p) == '\n') & (load(p + 1) == '-') &
                      (load(p + 2) == '-') & (load(p + 3) == text_[3]) &
                      (load(p + len_ - 1) == text_[len_ - 1]);
            std::memcpy(half, &m, sizeof half);
            for (int h = 0; h < 2; ++h)
                for (std::uint64_t bits = half[h]; bits;) {
                    int byte = first_byte(bits);
                    const char *c = p + 8 * h + byte;
                    if (std::memcmp(c, text_.data(), len_) == 0)
                        return c;
                    bits &= ~(std::uint64_t{0xff} << (8 * lane_shift(byte)));
                }
        }
        for (; p <= last; ++p)
            if (*p == '\n' && std::memcmp(p, text_.data(), len_) == 0)
                return p;
        return end;
    }

private:
    // Sixteen bytes compared at once; the compiler picks the machine's vector
    // instructions (or plain words where there are none).
    using Block = signed char __attribute__((vector_size(16)));
    static constexpr int lanes = sizeof(Block);

    static Block load(const char *p)
    {
        Block b;
        std::memcpy(&b, p, sizeof b);
        return b;
    }

    // Byte numbers within a 64-bit word of the mask, in memory order.
    static int first_byte(std::uint64_t bits)
    {
        if constexpr (std::endian::native == std::endian::little)
            return std::countr_zero(bits) / 8;
        else
            return std::countl_zero(bits) / 8;
    }
    static int lane_shift(int byte)
    {
        if constexpr (std::endian::native == std::endian::little)
            return byte;
        else
            return 7 - byte;
    }

    std::array<char, 3 + max_boundary> text_{};
    std::size_t len_;
};

// What follows the boundary text of a delimiter.
enum class Line { None, Part, Close };

// Reads a delimiter line from just after its boundary text: "--" for the
// closing one, blanks (transport padding), then CRLF or LF, or for the closing
// delimiter the end of the body. Anything else makes the candidate part of
// the data (a longer line that starts like a delimiter). *next is where the
// next part's headers start.
Line delimiter_line(const char *q, const char *end, const char **next)
{
    bool close = end - q >= 2 && q[0] == '-' && q[1] == '-';
    if (close)
        q += 2;
    while (q < end && is_blank(*q))
        ++q;
    if (q < end && *q == '\r' && end - q >= 2 && q[1] == '\n')
        ++q;
    if (q == end) {
        *next = end;
        return close ? Line::Close : Line::None;
    }
    if (*q != '\n')
        return Line::None;
    *next = q + 1;
    return close ? Line::Close : Line::Part;
}

// The headers of one part that the parser needs, as views into the body.
struct PartHeaders {
    string_view disposition, type;
    bool has_disposition = false, has_type = false;
};

class Parser {
public:
    Parser(vyxlist *fields, vyxlist *files, char *body, std::size_t len,
           string_view boundary)
        : fields_(fields), files_(files), body_(body), end_(body + len),
          delim_(boundary), boundary_(boundary)
    {
    }

    int run()
    {
        const char *next = nullptr;
        Line kind = first_delimiter(&next);
        if (kind == Line::None)
            return fail(Err::ReadError); // no boundary at all
        while (kind == Line::Part) {
            // Checked before the part is read: a hostile body costs no more
            // than the parts the list may hold.
            int limit = fields_->maxcount;
            if (limit > 0 && fields_->count + files_->count >= limit)
                return fail(Err::MaxCount);
            PartHeaders h;
            const char *data = read_headers(next, &h);
            if (!data)
                return fail(Err::ReadError);
            const char *at = next_delimiter(data, &kind, &next);
            if (kind == Line::None)
                return fail(Err::ReadError); // no closing boundary
            // The line break before the delimiter belongs to it.
            char *data_end = writable(at);
            if (data_end > data && data_end[-1] == '\r')
                --data_end;
            *data_end = '\0';
            if (add_part(h, writable(data),
                         static_cast<std::size_t>(data_end - data)) != 0)
                return -1;
        }
        // The epilogue after the closing delimiter is ignored.
        return 0;
    }

private:
    static int fail(Err e)
    {
        set_error(e);
        return -1;
    }

    // The parser only reads through const pointers; these are the places it
    // writes, all inside the caller's buffer.
    char *writable(const char *p) const { return body_ + (p - body_); }

    // The body may open with the boundary itself; otherwise a preamble comes
    // first and the delimiter follows a line break.
    Line first_delimiter(const char **next)
    {
        std::size_t blen = boundary_.size();
        if (static_cast<std::size_t>(end_ - body_) >= 2 + blen &&
            body_[0] == '-' && body_[1] == '-' &&
            std::memcmp(body_ + 2, boundary_.data(), blen) == 0) {
            Line kind = delimiter_line(body_ + 2 + blen, end_, next);
            if (kind != Line::None)
                return kind;
        }
        Line kind;
        next_delimiter(body_, &kind, next);
        return kind;
    }

    // The next whole delimiter line from p on: its start (the LF), the kind
    // and where the line ends. Line::None when the body ends first.
    const char *next_delimiter(const char *p, Line *kind, const char **next)
    {
        for (;;) {
            const char *at = delim_.find(p, end_);
            if (at == end_) {
                *kind = Line::None;
                return end_;
            }
            *kind = delimiter_line(at + delim_.size(), end_, next);
            if (*kind != Line::None)
                return at;
            p = at + delim_.size();
        }
    }

    // Reads header lines from p up to the empty line; returns where the
    // part's data starts, or NULL for headers that never end, a line that is
    // no header, or a repeated header we read.
    const char *read_headers(const char *p, PartHeaders *h)
    {
        for (;;) {
            const void *lf = std::memchr(p, '\n', static_cast<std::size_t>(end_ - p));
            if (!lf)
                return nullptr;
            const char *nl = static_cast<const char *>(lf);
            string_view line(p, static_cast<std::size_t>(nl - p));
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.empty())
                return nl + 1;
            std::size_t colon = line.find(':');
            if (colon == string_view::npos)
                return nullptr;
            string_view name = part(line, 0, colon);
            string_view value = trim(part(line, colon + 1));
            if (is_word(name, "content-disposition")) {
                if (h->has_disposition)
                    return nullptr;
                h->disposition = value;
                h->has_disposition = true;
            } else if (is_word(name, "content-type")) {
                if (h->has_type)
                    return nullptr;
                h->type = value;
                h->has_type = true;
            }
            p = nl + 1;
        }
    }

    // Decodes a parameter value in place and terminates it: a quoted string
    // loses its quotes, and a backslash before '"' or '\' its backslash (a
    // backslash before anything else is kept, as in a Windows path). The
    // terminator lands at most on the byte after the raw value, which the
    // header reading has passed.
    char *text_of(const Param &p) const
    {
        char *out = writable(p.value.data());
        char *w = out;
        for (std::size_t i = 0; i < p.value.size(); ++i) {
            char c = p.value[i];
            if (p.quoted && c == '\\' && i + 1 < p.value.size() &&
                (p.value[i + 1] == '"' || p.value[i + 1] == '\\'))
                c = p.value[++i];
            *w++ = c;
        }
        *w = '\0';
        return out;
    }

    // Only the last path component: a file name is never a path. "." and
    // ".." name no file and become empty. A decoded zero byte ends the name
    // first, so that no "..\0x" passes as "x".
    static const char *file_name(char *s)
    {
        char *base = s;
        for (char *p = s; *p; ++p)
            if (*p == '/' || *p == '\\')
                base = p + 1;
        if (std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0)
            *base = '\0';
        return base;
    }

    int add_part(const PartHeaders &h, char *data, std::size_t size)
    {
        if (!h.has_disposition)
            return fail(Err::ReadError);
        std::size_t semi = h.disposition.find(';');
        if (!is_word(trim(part(h.disposition, 0, semi)), "form-data"))
            return fail(Err::ReadError);
        Param name, filename;
        bool has_name = false, has_filename = false;
        Params params(semi == string_view::npos ? string_view()
                                                : part(h.disposition, semi));
        Param p;
        int r;
        while ((r = params.next(&p)) > 0) {
            // A repeated parameter is ambiguous: two readers could see two
            // different names.
            if (is_word(p.name, "name")) {
                if (has_name)
                    return fail(Err::ReadError);
                name = p;
                has_name = true;
            } else if (is_word(p.name, "filename")) {
                if (has_filename)
                    return fail(Err::ReadError);
                filename = p;
                has_filename = true;
            }
        }
        if (r < 0 || !has_name)
            return fail(Err::ReadError);
        // Every view is read; the terminators may now be written.
        char *field = text_of(name);
        if (!has_filename)
            return vyx_insertnode(fields_, field, data, 0);

        auto *f = static_cast<vyxfile *>(vyx_malloc(sizeof(vyxfile)));
        if (!f)
            return fail(Err::System);
        f->filename = file_name(text_of(filename));
        if (h.has_type) {
            char *t = writable(h.type.data());
            t[h.type.size()] = '\0';
            f->type = t;
        } else {
            f->type = "";
        }
        f->data = data;
        f->size = size;
        if (vyx_insertnode(files_, field, f, 0) != 0) {
            std::free(f);
            return -1;
        }
        return 0;
    }

    vyxlist *fields_, *files_;
    char *body_;
    const char *end_;
    Delimiter delim_;
    string_view boundary_;
};

} // namespace

MediaType vyx_mediatype(const char *value) noexcept
{
    string_view s = value ? value : "";
    std::size_t semi = s.find(';');
    if (semi == string_view::npos)
        return {trim(s), {}};
    return {trim(part(s, 0, semi)), part(s, semi)};
}

bool vyx_isword(string_view s, string_view lower_word) noexcept
{
    return is_word(s, lower_word);
}

string_view vyx_boundary(string_view params) noexcept
{
    Params list(params);
    Param p;
    string_view found;
    bool seen = false;
    int r;
    while ((r = list.next(&p)) > 0) {
        if (!is_word(p.name, "boundary"))
            continue;
        if (seen)
            return {}; // two boundaries: which one would the sender use?
        found = p.value;
        seen = true;
    }
    if (r < 0 || found.empty() || found.size() > max_boundary ||
        found.back() == ' ')
        return {};
    for (char c : found)
        if (!is_bchar(c))
            return {};
    return found;
}

int vyx_parsemultipart(vyxlist *fields, vyxlist *files, char *body,
                       std::size_t len, string_view boundary) noexcept
{
    if (!fields || !files || !body) {
        set_error(Err::NullArg);
        return -1;
    }
    if (boundary.empty() || boundary.size() > max_boundary) {
        set_error(Err::UnknownType);
        return -1;
    }
    return Parser(fields, files, body, len, boundary).run();
}

void vyx_releasefiles(void) noexcept
{
    if (!vyx_Files)
        return;
    for (vyxnode *n = vyx_Files->head; n; n = n->next)
        std::free(n->value);
    vyx_freedata(vyx_Files);
    std::free(vyx_Files);
    vyx_Files = nullptr;
}

const vyxfile *vyx_getfile(const char *name)
{
    return static_cast<const vyxfile *>(vyx_getnodevalue(vyx_Files, name));
}

const vyxfile **vyx_getfiles(int *count, const char *name)
{
    // The value slots hold the records' addresses; only the type differs.
    return static_cast<const vyxfile **>(
        static_cast<void *>(vyx_getnodevalues(vyx_Files, count, name)));
}
