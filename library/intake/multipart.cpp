// multipart/form-data bodies held whole: the parser that cuts a body into
// form fields and files in place, how a part is decided from its headers
// (for the streamed reader too), and the list of files with its readers.
//
// Time is linear in the body whatever it holds: the delimiter is searched
// once from the start of the body to its end, each search resuming where the
// last one stopped, and part headers are read line by line, each line once.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include <unistd.h>

#include "intake/multipart.h"

vyxlist *vyx_Files = nullptr;

namespace multipart {

namespace {

// What follows "part N " in the detail, for the reasons that name a part.
constexpr const char *why_text[] = {
    "",
    "",
    "is not closed: the body ends before the boundary line after it",
    "is cut: the body ends inside the boundary line after it",
    "has headers that never end in an empty line",
    "has a header line without a colon",
    "has two Content-Disposition headers",
    "has two Content-Type headers",
    "has no Content-Disposition header",
    "has a Content-Disposition other than form-data",
    "has malformed Content-Disposition parameters",
    "has no name parameter",
    "has two name parameters",
    "has two filename parameters",
};
static_assert(std::size(why_text) ==
                  static_cast<std::size_t>(Why::TwoFilenames) + 1,
              "one text per reason");

Span span_of(string_view s, const char *base)
{
    return {static_cast<std::size_t>(s.data() - base), s.size()};
}

// Decodes a parameter value in place and terminates it: a quoted string
// loses its quotes, and a backslash before '"' or '\' its backslash (a
// backslash before anything else is kept, as in a Windows path). The
// terminator lands at most on the byte after the raw value, which the
// header reading has passed.
char *unquote_in_place(char *base, Span value, bool quoted)
{
    char *out = base + value.at;
    const char *in = out;
    char *w = out;
    for (std::size_t i = 0; i < value.len; ++i) {
        char c = in[i];
        if (quoted && c == '\\' && i + 1 < value.len &&
            (in[i + 1] == '"' || in[i + 1] == '\\'))
            c = in[++i];
        *w++ = c;
    }
    *w = '\0';
    return out;
}

// Only the last path component: a file name is never a path. "." and ".."
// name no file and become empty. A decoded zero byte ends the name first,
// so that no "..\0x" passes as "x".
const char *file_name(char *s)
{
    char *base = s;
    for (char *p = s; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    if (std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0)
        *base = '\0';
    return base;
}

} // namespace

int refuse(Why why, int part, string_view b) noexcept
{
    set_error(Err::ReadError);
    if (why == Why::NoBoundary)
        vyx_setdetail("the body holds no whole boundary line \"--%.*s\"",
                      static_cast<int>(b.size()), b.data());
    else
        vyx_setdetail("part %d %s", part,
                      why_text[static_cast<std::size_t>(why)]);
    return -1;
}

bool past_limit(const vyxlist *fields, const vyxlist *files, int part) noexcept
{
    int limit = fields->maxcount;
    if (limit <= 0 || fields->count + files->count < limit)
        return false;
    set_error(Err::MaxCount);
    vyx_setdetail("part %d is past the limit of %d parts", part, limit);
    return true;
}

HeaderLine header_line(string_view line, const char *base, Part *part) noexcept
{
    if (line.empty())
        return HeaderLine::End;
    std::size_t colon = line.find(':');
    if (colon == string_view::npos) {
        part->why = Why::NotAHeader;
        return HeaderLine::Refused;
    }
    string_view name = slice(line, 0, colon);
    Span value = span_of(trim(slice(line, colon + 1)), base);
    if (equal_nocase(name, "content-disposition")) {
        if (part->has_disposition) {
            part->why = Why::TwoDispositions;
            return HeaderLine::Refused;
        }
        part->disposition = value;
        part->has_disposition = true;
    } else if (equal_nocase(name, "content-type")) {
        if (part->has_type) {
            part->why = Why::TwoTypes;
            return HeaderLine::Refused;
        }
        part->type = value;
        part->has_type = true;
    }
    return HeaderLine::Header;
}

namespace {

// The form-data disposition of part: its name and, for a file, its filename
// parameter. Why::None when the part is a field or a file.
Why disposition(const char *base, Part *part)
{
    if (!part->has_disposition)
        return Why::NoDisposition;
    string_view d = part->disposition.in(base);
    std::size_t semi = d.find(';');
    if (!equal_nocase(trim(slice(d, 0, semi)), "form-data"))
        return Why::NotFormData;
    bool has_name = false;
    HeaderParams params(semi == string_view::npos ? string_view()
                                                  : slice(d, semi));
    HeaderParam p;
    Item r;
    while ((r = params.next(&p)) == Item::Param) {
        // A repeated parameter is ambiguous: two readers could see two
        // different names.
        if (equal_nocase(p.name, "name")) {
            if (has_name)
                return Why::TwoNames;
            part->name = span_of(p.value, base);
            part->name_quoted = p.quoted;
            has_name = true;
        } else if (equal_nocase(p.name, "filename")) {
            if (part->is_file)
                return Why::TwoFilenames;
            part->filename = span_of(p.value, base);
            part->filename_quoted = p.quoted;
            part->is_file = true;
        }
    }
    if (r != Item::End)
        return Why::BadParameters;
    return has_name ? Why::None : Why::NoName;
}

} // namespace

void read_disposition(const char *base, Part *part) noexcept
{
    part->why = disposition(base, part);
}

int add_part(vyxlist *fields, vyxlist *files, const Part &part, char *base,
             char *data, std::size_t size, int fd) noexcept
{
    VYX_ASSERT(part.why == Why::None);
    // Every view is read; the terminators may now be written.
    char *field = unquote_in_place(base, part.name, part.name_quoted);
    if (!part.is_file)
        return vyx_insertnode(fields, field, data, 0);

    auto *f = static_cast<vyxfile *>(vyx_malloc(sizeof(vyxfile)));
    if (!f) {
        set_error(Err::System);
        return -1;
    }
    f->filename = file_name(
        unquote_in_place(base, part.filename, part.filename_quoted));
    if (part.has_type) {
        char *t = base + part.type.at;
        t[part.type.len] = '\0';
        f->type = t;
    } else {
        f->type = "";
    }
    f->data = data;
    f->size = size;
    f->fd = fd;
    if (vyx_insertnode(files, field, f, 0) != 0) {
        std::free(f);
        return -1;
    }
    return 0;
}

namespace {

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
        if (kind != Line::Part && kind != Line::Close)
            return refuse(Why::NoBoundary, 0, boundary_);
        int number = 0;
        while (kind == Line::Part) {
            if (past_limit(fields_, files_, ++number))
                return -1;
            Part part;
            const char *data = read_headers(next, &part);
            if (!data)
                return refuse(part.why, number, boundary_);
            read_disposition(next, &part);
            const char *head = next;
            const char *at = next_delimiter(data, &kind, &next);
            if (kind == Line::None)
                return refuse(Why::Unclosed, number, boundary_);
            if (part.why != Why::None)
                return refuse(part.why, number, boundary_);
            // The line break before the delimiter belongs to it.
            char *data_end = writable(at);
            if (data_end > data && data_end[-1] == '\r')
                --data_end;
            *data_end = '\0';
            if (add_part(fields_, files_, part, writable(head), writable(data),
                         static_cast<std::size_t>(data_end - data), -1) != 0)
                return -1;
            if (kind == Line::Cut)
                return refuse(Why::Cut, number, boundary_);
        }
        // The epilogue after the closing delimiter is ignored.
        return 0;
    }

private:
    // The parser only reads through const pointers; these are the places it
    // writes, all inside the caller's buffer.
    char *writable(const char *p) const { return body_ + (p - body_); }

    // Reads header lines from head up to the empty line into part; returns
    // where the part's data starts, or NULL with part.why set.
    const char *read_headers(const char *head, Part *part) const
    {
        for (const char *p = head;;) {
            const void *lf = std::memchr(p, '\n',
                                         static_cast<std::size_t>(end_ - p));
            if (!lf) {
                part->why = Why::HeadersNeverEnd;
                return nullptr;
            }
            const char *nl = static_cast<const char *>(lf);
            string_view line(p, static_cast<std::size_t>(nl - p));
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            HeaderLine r = header_line(line, head, part);
            if (r == HeaderLine::Refused)
                return nullptr;
            if (r == HeaderLine::End)
                return nl + 1;
            p = nl + 1;
        }
    }

    // The body may open with the boundary itself; otherwise a preamble comes
    // first and the delimiter follows a line break.
    Line first_delimiter(const char **next)
    {
        std::size_t blen = boundary_.size();
        if (static_cast<std::size_t>(end_ - body_) >= 2 + blen &&
            body_[0] == '-' && body_[1] == '-' &&
            std::memcmp(body_ + 2, boundary_.data(), blen) == 0) {
            Line kind = delimiter_line(body_ + 2 + blen, end_, next);
            if (kind == Line::Part || kind == Line::Close)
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

    vyxlist *fields_, *files_;
    char *body_;
    const char *end_;
    Delimiter delim_;
    string_view boundary_;
};

} // namespace

} // namespace multipart

int vyx_parsemultipart(vyxlist *fields, vyxlist *files, char *body,
                       std::size_t len, std::string_view boundary) noexcept
{
    if (!fields || !files || !body) {
        set_error(Err::NullArg);
        return -1;
    }
    if (boundary.empty() || boundary.size() > max_boundary) {
        set_error(Err::UnknownType);
        return -1;
    }
    return multipart::Parser(fields, files, body, len, boundary).run();
}

void vyx_free_file_list(vyxlist *files) noexcept
{
    if (!files)
        return;
    for (vyxnode *n = files->head; n; n = n->next) {
        auto *f = static_cast<vyxfile *>(n->value);
        if (f && f->fd >= 0)
            close(f->fd);
        std::free(f);
    }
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
