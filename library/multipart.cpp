// multipart/form-data bodies: the boundary of the Content-Type value, the
// parser that cuts a body into form fields and files in place, and the list
// of files with its readers.
//
// Time is linear in the body whatever it holds: the delimiter is searched
// once from the start of the body to its end, each search resuming where the
// last one stopped, and part headers are read line by line, each line once.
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

// What a part's Content-Disposition names: the field, and the file's name
// for an upload.
struct Disposition {
    HeaderParam name, filename;
    bool has_filename = false;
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
        if (kind == Line::None) { // no boundary at all
            set_error(Err::ReadError);
            return -1;
        }
        while (kind == Line::Part) {
            // Checked before the part is read: a hostile body costs no more
            // than the parts the list may hold.
            int limit = fields_->maxcount;
            if (limit > 0 && fields_->count + files_->count >= limit) {
                set_error(Err::MaxCount);
                return -1;
            }
            PartHeaders h;
            const char *data = read_headers(next, &h);
            if (!data) {
                set_error(Err::ReadError);
                return -1;
            }
            const char *at = next_delimiter(data, &kind, &next);
            if (kind == Line::None) { // no closing boundary
                set_error(Err::ReadError);
                return -1;
            }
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
            string_view name = slice(line, 0, colon);
            string_view value = trim(slice(line, colon + 1));
            if (equal_nocase(name, "content-disposition")) {
                if (h->has_disposition)
                    return nullptr;
                h->disposition = value;
                h->has_disposition = true;
            } else if (equal_nocase(name, "content-type")) {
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
    char *unquote_in_place(const HeaderParam &p) const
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

    // The names a part's Content-Disposition gives: it must be form-data
    // with one name and at most one filename. False for anything else; a
    // repeated parameter is ambiguous, as two readers could see two
    // different names.
    static bool read_disposition(const PartHeaders &h, Disposition *d)
    {
        if (!h.has_disposition)
            return false;
        std::size_t semi = h.disposition.find(';');
        if (!equal_nocase(trim(slice(h.disposition, 0, semi)), "form-data"))
            return false;
        HeaderParams params(semi == string_view::npos
                                ? string_view()
                                : slice(h.disposition, semi));
        bool has_name = false;
        HeaderParam p;
        Item r;
        while ((r = params.next(&p)) == Item::Param) {
            if (equal_nocase(p.name, "name")) {
                if (has_name)
                    return false;
                d->name = p;
                has_name = true;
            } else if (equal_nocase(p.name, "filename")) {
                if (d->has_filename)
                    return false;
                d->filename = p;
                d->has_filename = true;
            }
        }
        return r == Item::End && has_name;
    }

    int add_part(const PartHeaders &h, char *data, std::size_t size)
    {
        Disposition d;
        if (!read_disposition(h, &d)) {
            set_error(Err::ReadError);
            return -1;
        }
        // Every view is read; the terminators may now be written.
        char *field = unquote_in_place(d.name);
        if (!d.has_filename)
            return vyx_insertnode(fields_, field, data, 0);

        auto *f = static_cast<vyxfile *>(vyx_malloc(sizeof(vyxfile)));
        if (!f) {
            set_error(Err::System);
            return -1;
        }
        f->filename = file_name(unquote_in_place(d.filename));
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

void vyx_free_file_list(vyxlist *files) noexcept
{
    if (!files)
        return;
    for (vyxnode *n = files->head; n; n = n->next)
        std::free(n->value);
    vyx_freedata(files);
    std::free(files);
}

void vyx_releasefiles(void) noexcept
{
    vyx_free_file_list(vyx_Files);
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
