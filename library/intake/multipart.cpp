// multipart/form-data bodies: the parser that cuts a body into form fields
// and files in place, its streamed twin that reads the body as it arrives
// and spools large files, and the list of files with its readers.
//
// Time is linear in the body whatever it holds: the delimiter is searched
// once from the start of the body to its end, each search resuming where the
// last one stopped, and part headers are read line by line, each line once.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include <unistd.h>

#include "core/internal.h"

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
            // Most blocks hold no line feed at all: one compare rules them out.
            Block m = load(p) == '\n';
            std::memcpy(half, &m, sizeof half);
            if ((half[0] | half[1]) == 0)
                continue;
            m &= (load(p + 1) == '-') & (load(p + 2) == '-') &
                 (load(p + 3) == text_[3]) &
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

// What follows the boundary text of a delimiter. Cut: the body ends inside
// the line, which so far could still be a delimiter line, so the part before
// it is whole. More: only a body still arriving gets it; the bytes so far
// cannot tell.
enum class Line { None, Part, Close, Cut, More };

// Whether [q, end), all that follows a boundary text at the end of what has
// arrived, is the start of a delimiter line: "-", or "--" or nothing, then
// blanks, then a CR at most.
bool line_start(const char *q, const char *end)
{
    if (end - q == 1 && *q == '-')
        return true;
    if (end - q >= 2 && q[0] == '-' && q[1] == '-')
        q += 2;
    while (q < end && is_blank(*q))
        ++q;
    return q == end || (end - q == 1 && *q == '\r');
}

// Reads a delimiter line from just after its boundary text: "--" for the
// closing one, blanks (transport padding), then CRLF or LF, or for the closing
// delimiter the end of the body. Anything else makes the candidate part of
// the data (a longer line that starts like a delimiter). *next is where the
// next part's headers start. more: the body goes on after end.
Line delimiter_line(const char *q, const char *end, const char **next,
                    bool more = false)
{
    const char *const after = q;
    bool close = end - q >= 2 && q[0] == '-' && q[1] == '-';
    if (close)
        q += 2;
    while (q < end && is_blank(*q))
        ++q;
    if (q < end && *q == '\r' && end - q >= 2 && q[1] == '\n')
        ++q;
    if (q < end && *q == '\n') {
        *next = q + 1;
        return close ? Line::Close : Line::Part;
    }
    if (close && q == end && !more) {
        *next = end;
        return Line::Close;
    }
    if (line_start(after, end))
        return more ? Line::More : Line::Cut;
    return Line::None;
}

// Why a body is refused with code 6; vyx_errdetail() says it, naming the part.
enum class Why {
    None,
    NoBoundary,
    Unclosed,
    Cut,
    HeadersNeverEnd,
    NotAHeader,
    TwoDispositions,
    TwoTypes,
    NoDisposition,
    NotFormData,
    BadParameters,
    NoName,
    TwoNames,
    TwoFilenames,
};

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

// Code 6 for reason why in part (counted from 1) of a body with boundary b.
int refuse(Why why, int part, string_view b)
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

// Checked before a part is read: a hostile body costs no more than the
// parts the list may hold.
bool past_limit(const vyxlist *fields, const vyxlist *files, int part)
{
    int limit = fields->maxcount;
    if (limit <= 0 || fields->count + files->count < limit)
        return false;
    set_error(Err::MaxCount);
    vyx_setdetail("part %d is past the limit of %d parts", part, limit);
    return true;
}

// The headers of one part that the parser needs, as views into the body.
struct PartHeaders {
    string_view disposition, type;
    bool has_disposition = false, has_type = false;
};

// One header line, its line end removed, read into h: 1 for a header, 0 for
// the empty line that ends them, -1 with the reason for a line that is no
// header or repeats one we read.
int header_line(string_view line, PartHeaders *h, Why *why)
{
    if (line.empty())
        return 0;
    std::size_t colon = line.find(':');
    if (colon == string_view::npos) {
        *why = Why::NotAHeader;
        return -1;
    }
    string_view name = slice(line, 0, colon);
    string_view value = trim(slice(line, colon + 1));
    if (equal_nocase(name, "content-disposition")) {
        if (h->has_disposition) {
            *why = Why::TwoDispositions;
            return -1;
        }
        h->disposition = value;
        h->has_disposition = true;
    } else if (equal_nocase(name, "content-type")) {
        if (h->has_type) {
            *why = Why::TwoTypes;
            return -1;
        }
        h->type = value;
        h->has_type = true;
    }
    return 1;
}

// Reads header lines from p up to the empty line; returns where the part's
// data starts, or NULL with the reason.
const char *read_headers(const char *p, const char *end, PartHeaders *h,
                         Why *why)
{
    for (;;) {
        const void *lf = std::memchr(p, '\n',
                                     static_cast<std::size_t>(end - p));
        if (!lf) {
            *why = Why::HeadersNeverEnd;
            return nullptr;
        }
        const char *nl = static_cast<const char *>(lf);
        string_view line(p, static_cast<std::size_t>(nl - p));
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        int r = header_line(line, h, why);
        if (r < 0)
            return nullptr;
        if (r == 0)
            return nl + 1;
        p = nl + 1;
    }
}

// The form-data disposition of h: its name and, for a file, its filename
// parameter. Why::None when the part is a field or a file.
Why disposition(const PartHeaders &h, HeaderParam *name, HeaderParam *filename,
                bool *is_file)
{
    if (!h.has_disposition)
        return Why::NoDisposition;
    std::size_t semi = h.disposition.find(';');
    if (!equal_nocase(trim(slice(h.disposition, 0, semi)), "form-data"))
        return Why::NotFormData;
    bool has_name = false;
    *is_file = false;
    HeaderParams params(semi == string_view::npos ? string_view()
                                                  : slice(h.disposition, semi));
    HeaderParam p;
    Item r;
    while ((r = params.next(&p)) == Item::Param) {
        // A repeated parameter is ambiguous: two readers could see two
        // different names.
        if (equal_nocase(p.name, "name")) {
            if (has_name)
                return Why::TwoNames;
            *name = p;
            has_name = true;
        } else if (equal_nocase(p.name, "filename")) {
            if (*is_file)
                return Why::TwoFilenames;
            *filename = p;
            *is_file = true;
        }
    }
    if (r != Item::End)
        return Why::BadParameters;
    return has_name ? Why::None : Why::NoName;
}

class Parser {
public:
    // part: the number of the parts before the body (a streamed part comes
    // alone), for the error detail.
    Parser(vyxlist *fields, vyxlist *files, char *body, std::size_t len,
           string_view boundary, int part = 0)
        : fields_(fields), files_(files), body_(body), end_(body + len),
          delim_(boundary), boundary_(boundary), part_(part)
    {
    }

    int run()
    {
        const char *next = nullptr;
        Line kind = first_delimiter(&next);
        if (kind != Line::Part && kind != Line::Close)
            return refuse(Why::NoBoundary, 0, boundary_);
        while (kind == Line::Part) {
            if (past_limit(fields_, files_, ++part_))
                return -1;
            PartHeaders h;
            Why why = Why::None;
            const char *data = read_headers(next, end_, &h, &why);
            if (!data)
                return refuse(why, part_, boundary_);
            const char *at = next_delimiter(data, &kind, &next);
            if (kind == Line::None)
                return refuse(Why::Unclosed, part_, boundary_);
            // The line break before the delimiter belongs to it.
            char *data_end = writable(at);
            if (data_end > data && data_end[-1] == '\r')
                --data_end;
            *data_end = '\0';
            if (add_part(h, writable(data),
                         static_cast<std::size_t>(data_end - data), -1) != 0)
                return -1;
            if (kind == Line::Cut)
                return refuse(Why::Cut, part_, boundary_);
        }
        // The epilogue after the closing delimiter is ignored.
        return 0;
    }

    // The body is one part gathered by the streamed reader: its header
    // lines, already checked, then its data up to the end, with a spare
    // byte after it. fd >= 0: the data, size bytes, is in that file instead.
    int add_gathered(std::size_t size, int fd)
    {
        PartHeaders h;
        Why why = Why::None;
        const char *data = read_headers(body_, end_, &h, &why);
        VYX_ASSERT(data);
        *writable(end_) = '\0';
        if (fd >= 0)
            return add_part(h, nullptr, size, fd);
        return add_part(h, writable(data),
                        static_cast<std::size_t>(end_ - data), -1);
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

    // fd: -1 for data in memory; else the spooled file, which the record
    // owns once this returns 0.
    int add_part(const PartHeaders &h, char *data, std::size_t size, int fd)
    {
        HeaderParam name, filename;
        bool is_file = false;
        Why why = disposition(h, &name, &filename, &is_file);
        if (why != Why::None)
            return refuse(why, part_, boundary_);
        // Every view is read; the terminators may now be written.
        char *field = unquote_in_place(name);
        if (!is_file)
            return vyx_insertnode(fields_, field, data, 0);

        auto *f = static_cast<vyxfile *>(vyx_malloc(sizeof(vyxfile)));
        if (!f) {
            set_error(Err::System);
            return -1;
        }
        f->filename = file_name(unquote_in_place(filename));
        if (h.has_type) {
            char *t = writable(h.type.data());
            t[h.type.size()] = '\0';
            f->type = t;
        } else {
            f->type = "";
        }
        f->data = data;
        f->size = size;
        f->fd = fd;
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
    int part_;
};
// Bytes gathered in memory from vyx_malloc, growing by doubling. The run
// sits behind room for a link, so that a finished run joins a chain of
// blocks as it is, without a copy.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    ~Bytes() { std::free(block_); }

    char *data() const { return block_ + link; }
    std::size_t size() const { return len_; }
    void clear() { len_ = 0; }
    void shrink(std::size_t n) { len_ = n; }

    // False when memory ran out (errno ENOMEM); the bytes so far stay.
    bool append(const char *p, std::size_t n)
    {
        if (n > cap_ - len_ && !grow(n))
            return false;
        if (n)
            std::memcpy(data() + len_, p, n);
        len_ += n;
        return true;
    }

    // Puts the run at the head of *chain and starts a new, empty one;
    // returns the run's first byte.
    char *join(char **chain)
    {
        char *run = data();
        std::memcpy(block_, chain, sizeof *chain);
        *chain = block_;
        block_ = nullptr;
        len_ = cap_ = 0;
        return run;
    }

    static constexpr std::size_t link = alignof(std::max_align_t);

private:
    bool grow(std::size_t n)
    {
        std::size_t want = cap_ ? cap_ : 256;
        while (want - len_ < n) {
            if (want > SIZE_MAX / 2 - link) {
                errno = ENOMEM;
                return false;
            }
            want *= 2;
        }
        auto *b = static_cast<char *>(vyx_malloc(link + want));
        if (!b)
            return false;
        if (len_)
            std::memcpy(b + link, data(), len_);
        std::free(block_);
        block_ = b;
        cap_ = want;
        return true;
    }

    char *block_ = nullptr;
    std::size_t len_ = 0, cap_ = 0;
};

// Reads a multipart body as it arrives, through a window of a fixed size
// that grows only for a header line or a run of blanks in a delimiter line
// longer than it. Every decision is the one Parser makes on the whole body:
// a part is gathered alone (its headers, and its data unless it is a file
// past the spool size) and then handed to a Parser of its own, so names,
// values and codes come out the same.
class StreamParser {
public:
    StreamParser(vyxlist *fields, vyxlist *files, BodySource src,
                 std::size_t len, string_view boundary, std::size_t spool,
                 char **chain)
        : fields_(fields), files_(files), src_(src), left_(len), len_(len),
          delim_(boundary), boundary_(boundary), spool_(spool), chain_(chain)
    {
    }
    StreamParser(const StreamParser &) = delete;
    StreamParser &operator=(const StreamParser &) = delete;
    ~StreamParser()
    {
        std::free(win_);
        if (fd_ >= 0)
            close(fd_);
    }

    int run()
    {
        // Room for the bytes kept from one read to the next besides a whole
        // read, so that each read is of the full size: a stdio stream reads
        // a large request straight into the window, in whole blocks.
        cap_ = window + 2 * page + 64;
        win_ = static_cast<char *>(vyx_malloc(cap_));
        if (!win_)
            return system_error();
        Line kind = Line::None;
        if (fill() != 0 || first_delimiter(&kind) != 0)
            return -1;
        if (kind != Line::Part && kind != Line::Close)
            return refuse(Why::NoBoundary, 0, boundary_);
        while (kind == Line::Part) {
            if (past_limit(fields_, files_, ++part_))
                return -1;
            if (headers() != 0 || data(&kind) != 0)
                return -1;
        }
        // The epilogue is read, so that a body cut short there still shows.
        while (more()) {
            pos_ = end_;
            if (fill() != 0)
                return -1;
        }
        return 0;
    }

    std::size_t received() const { return len_ - left_; }
    bool cut_short() const { return short_; }

    // The window: large reads for speed, small enough to stay a rounding
    // error beside the program.
    static constexpr std::size_t window = 128 * 1024;
    static constexpr std::size_t page = 4096;

private:
    enum class Sink { Field, File, Discard };

    bool more() const { return left_ > 0 && !short_; }

    int system_error()
    {
        set_error(Err::System);
        return -1;
    }

    int spool_error(const char *what)
    {
        set_error(Err::System);
        vyx_setdetail("part %d: %s its temporary file: %s", part_, what,
                      std::strerror(vyxsyserr));
        return -1;
    }

    // Keeps the bytes from pos_ on, moved to the front, and reads what comes
    // after them. A source that gives nothing before the announced length
    // leaves the body cut short.
    int fill()
    {
        // The window grows only when what it keeps leaves no room to read.
        std::size_t kept = end_ - pos_;
        char *to = win_;
        std::size_t cap = cap_;
        if (cap_ - kept <= 64) {
            if (cap_ > SIZE_MAX / 2) {
                errno = ENOMEM;
                return system_error();
            }
            cap = 2 * cap_;
            to = static_cast<char *>(vyx_malloc(cap));
            if (!to)
                return system_error();
        }
        // The kept bytes go where the read after them lands on a 64-byte
        // boundary: the system copies into aligned memory fastest.
        std::size_t lead = (64 - (reinterpret_cast<std::uintptr_t>(to) + kept) %
                                     64) %
                           64;
        if (to != win_ || pos_ != lead)
            std::memmove(to + lead, win_ + pos_, kept);
        if (to != win_) {
            std::free(win_);
            win_ = to;
            cap_ = cap;
        }
        pos_ = lead;
        end_ = lead + kept;
        std::size_t want = std::min({cap_ - end_, left_, window});
        if (want == 0)
            return 0;
        std::size_t n = src_.read(src_.ctx, win_ + end_, want);
        if (n == 0 || n > want)
            short_ = true;
        else {
            end_ += n;
            left_ -= n;
        }
        return 0;
    }

    // The next whole delimiter line from the window's byte from on: its
    // start *at and the start of what follows it *next. Line::More when the
    // window ends first, with *at the first byte that may still start one.
    Line seek(std::size_t from, std::size_t *at, std::size_t *next) const
    {
        const char *const end = win_ + end_;
        const char *p = win_ + from;
        for (;;) {
            const char *c = delim_.find(p, end);
            if (c == end) {
                if (!more())
                    return Line::None;
                std::size_t unseen = end_ >= delim_.size() - 1
                                         ? end_ - (delim_.size() - 1)
                                         : 0;
                *at = std::max(static_cast<std::size_t>(p - win_), unseen);
                return Line::More;
            }
            const char *n = nullptr;
            Line kind = delimiter_line(c + delim_.size(), end, &n, more());
            if (kind != Line::None) {
                *at = static_cast<std::size_t>(c - win_);
                if (n)
                    *next = static_cast<std::size_t>(n - win_);
                return kind;
            }
            p = c + delim_.size();
        }
    }

    // As Parser's: the opening boundary, or the first delimiter line after
    // a preamble. Leaves pos_ where the first part's headers start.
    int first_delimiter(Line *kind)
    {
        std::size_t open = 2 + boundary_.size();
        while (end_ - pos_ < open && more())
            if (fill() != 0)
                return -1;
        const char *body = win_ + pos_;
        if (end_ - pos_ >= open && body[0] == '-' && body[1] == '-' &&
            std::memcmp(body + 2, boundary_.data(), boundary_.size()) == 0) {
            for (;;) {
                const char *n = nullptr;
                *kind = delimiter_line(win_ + pos_ + open, win_ + end_, &n,
                                       more());
                if (*kind == Line::More) {
                    if (fill() != 0)
                        return -1;
                    continue;
                }
                if (*kind == Line::Part || *kind == Line::Close) {
                    pos_ = static_cast<std::size_t>(n - win_);
                    return 0;
                }
                break;
            }
        }
        for (;;) {
            std::size_t at = 0, next = 0;
            *kind = seek(pos_, &at, &next);
            if (*kind != Line::More) {
                pos_ = next;
                return 0;
            }
            pos_ = at; // the preamble before it is nobody's
            if (fill() != 0)
                return -1;
        }
    }

    // Gathers the header lines of a part from pos_, checking each as it
    // comes, and chooses where the part's data goes.
    int headers()
    {
        cur_.clear();
        PartHeaders seen; // only its flags: the views move as cur_ grows
        std::size_t line = 0;
        for (;;) {
            const void *lf = std::memchr(win_ + pos_, '\n', end_ - pos_);
            std::size_t stop = lf ? static_cast<std::size_t>(
                                        static_cast<const char *>(lf) - win_) +
                                        1
                                  : end_;
            if (!cur_.append(win_ + pos_, stop - pos_))
                return system_error();
            pos_ = stop;
            if (lf) {
                string_view text(cur_.data() + line, cur_.size() - line - 1);
                if (!text.empty() && text.back() == '\r')
                    text.remove_suffix(1);
                Why why = Why::None;
                int r = header_line(text, &seen, &why);
                if (r < 0)
                    return refuse(why, part_, boundary_);
                if (r == 0)
                    break;
                line = cur_.size();
                continue;
            }
            if (!more())
                return refuse(Why::HeadersNeverEnd, part_, boundary_);
            if (fill() != 0)
                return -1;
        }
        head_ = cur_.size();
        PartHeaders h;
        Why why = Why::None;
        read_headers(cur_.data(), cur_.data() + head_, &h, &why);
        HeaderParam name, filename;
        bool is_file = false;
        why_ = disposition(h, &name, &filename, &is_file);
        // A part that will be refused keeps nothing: it ends the reading
        // once its delimiter is found, as in Parser.
        sink_ = why_ != Why::None ? Sink::Discard
                : is_file         ? Sink::File
                                  : Sink::Field;
        size_ = 0;
        return 0;
    }

    // Takes the part's data from pos_ up to its delimiter line, and the
    // part; *kind is that line's.
    int data(Line *kind)
    {
        for (;;) {
            std::size_t at = 0, next = 0;
            Line k = seek(pos_, &at, &next);
            if (k == Line::None)
                return refuse(Why::Unclosed, part_, boundary_);
            // The line break before the delimiter belongs to it; a CR at
            // the edge waits to see what follows.
            std::size_t stop = at;
            if (stop > pos_ && win_[stop - 1] == '\r')
                --stop;
            // A file is written in whole pages while more comes: a write
            // that ends inside a page makes the system fill it twice.
            std::size_t over = (size_ + (stop - pos_)) % page;
            if (k == Line::More && sink_ == Sink::File && over < stop - pos_)
                stop -= over;
            if (emit(win_ + pos_, stop - pos_) != 0)
                return -1;
            pos_ = stop;
            if (k == Line::More) {
                if (fill() != 0)
                    return -1;
                continue;
            }
            pos_ = next;
            *kind = k;
            return finish(k);
        }
    }

    int emit(const char *p, std::size_t n)
    {
        if (sink_ == Sink::Discard || n == 0)
            return 0;
        if (sink_ == Sink::File && (fd_ >= 0 || n > spool_ - size_)) {
            if (fd_ < 0) {
                fd_ = vyx_spool_open();
                if (fd_ < 0)
                    return spool_error("cannot create");
                if (vyx_spool_write(fd_, cur_.data() + head_,
                                    cur_.size() - head_) != 0)
                    return spool_error("cannot write");
                cur_.shrink(head_);
            }
            if (vyx_spool_write(fd_, p, n) != 0)
                return spool_error("cannot write");
        } else if (!cur_.append(p, n)) {
            return system_error();
        }
        size_ += n;
        return 0;
    }

    int finish(Line kind)
    {
        if (sink_ == Sink::Discard)
            return refuse(why_, part_, boundary_);
        int fd = -1;
        if (fd_ >= 0) {
            fd = vyx_spool_done(fd_);
            fd_ = -1;
            if (fd < 0)
                return spool_error("cannot reopen");
        }
        std::size_t len = cur_.size();
        if (!cur_.append("", 1)) { // the spare byte for the terminator
            if (fd >= 0)
                close(fd);
            return system_error();
        }
        Parser one(fields_, files_, cur_.join(chain_), len, boundary_, part_);
        if (one.add_gathered(size_, fd) != 0) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
        if (kind == Line::Cut)
            return refuse(Why::Cut, part_, boundary_);
        return 0;
    }

    vyxlist *fields_, *files_;
    BodySource src_;
    std::size_t left_, len_;
    Delimiter delim_;
    string_view boundary_;
    std::size_t spool_;
    char **chain_;

    char *win_ = nullptr;
    std::size_t cap_ = 0, pos_ = 0, end_ = 0;
    bool short_ = false;

    int part_ = 0;
    Bytes cur_;            // the part: header lines, then data in memory
    std::size_t head_ = 0; // bytes of header lines in cur_
    std::size_t size_ = 0; // bytes of data so far
    Sink sink_ = Sink::Discard;
    Why why_ = Why::None;
    int fd_ = -1; // the part's file once it is past the spool size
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

int vyx_streammultipart(vyxlist *fields, vyxlist *files, BodySource src,
                        std::size_t len, string_view boundary,
                        std::size_t spool, char **chain) noexcept
{
    if (!fields || !files || !src.read || !chain) {
        set_error(Err::NullArg);
        return -1;
    }
    if (boundary.empty() || boundary.size() > max_boundary) {
        set_error(Err::UnknownType);
        return -1;
    }
    StreamParser parser(fields, files, src, len, boundary, spool, chain);
    int r = parser.run();
    // What arrived was read as the whole body, so the parts it holds stay;
    // the body is still short, unless the system failed first.
    if (parser.cut_short() && !(r != 0 && vyxerrno == 1)) {
        set_error(Err::ReadError);
        vyx_setdetail("the body ended after %zu of %zu bytes",
                      parser.received(), len);
        return -1;
    }
    return r;
}

void vyx_freechain(char **chain) noexcept
{
    while (*chain) {
        char *block = *chain;
        std::memcpy(chain, block, sizeof *chain);
        std::free(block);
    }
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
