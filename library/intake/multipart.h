// The multipart/form-data family. multipart.cpp cuts a body held whole in
// memory and keeps the list of files; multipart_stream.cpp reads a body as it
// arrives and spools large files. Both decide a part the same way from what
// this header gives them, so a body gives the same fields, files and codes
// whichever reads it. request.cpp calls the entry points.
#ifndef VYX_MULTIPART_H
#define VYX_MULTIPART_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/internal.h"

// ---- entry points -----------------------------------------------------------

// Cuts the len bytes at body (writable, followed by a spare zero byte) into
// parts: form fields go to fields as name/value pairs, files to files as
// name -> vyxfile (new memory, released by vyx_free_file_list()). Names, values
// and file data point into body. Returns 0, or -1 with code 6 (not a
// well-formed body), 13 (more parts than fields->maxcount, files counted
// too), 12 (boundary empty or too long), 14 (NULL argument), 1 or an
// insertion's code; the parts read before a failure stay.
int vyx_parsemultipart(vyxlist *fields, vyxlist *files, char *body,
                       std::size_t len, std::string_view boundary) noexcept;

// Releases a list of files made by vyx_parsemultipart() or
// vyx_streammultipart(): the vyxfile records, closing their spooled files,
// the nodes and the list itself. NULL does nothing.
void vyx_free_file_list(vyxlist *files) noexcept;

// Releases vyx_Files with vyx_free_file_list() and sets it to NULL.
void vyx_releasefiles(void) noexcept;

// Where a streamed body comes from: read puts at most n bytes at buf and
// returns how many, 0 when the source has no more.
struct BodySource {
    std::size_t (*read)(void *ctx, char *buf, std::size_t n);
    void *ctx;
};

// Reads a multipart body of len bytes from src as it arrives, with the
// results of vyx_parsemultipart() on the same bytes: the parts go to fields
// and files, their texts to blocks added to *chain (released with
// vyx_freechain()). A file's data over spool bytes goes to a temporary file
// (vyxfile.fd). A body cut short is parsed as far as it came, keeping the
// parts it holds, and gives code 6. Returns 0, or -1 with the codes of
// vyx_parsemultipart() or 1 for a temporary file that failed.
int vyx_streammultipart(vyxlist *fields, vyxlist *files, BodySource src,
                        std::size_t len, std::string_view boundary,
                        std::size_t spool, char **chain) noexcept;

// ---- what both readers share ---------------------------------------------

namespace multipart {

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
inline bool line_start(const char *q, const char *end)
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
inline Line delimiter_line(const char *q, const char *end, const char **next,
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

// Code 6 for reason why in part (counted from 1) of a body with boundary b.
int refuse(Why why, int part, string_view b) noexcept;

// Checked before a part is read: a hostile body costs no more than the
// parts the lists may hold. True, with code 13, when part is one too many.
bool past_limit(const vyxlist *fields, const vyxlist *files, int part) noexcept;

// Bytes of a part's header block, as an offset from its start: a streamed
// part's block moves in memory while it is gathered.
struct Span {
    std::size_t at = 0, len = 0;
    string_view in(const char *base) const noexcept { return {base + at, len}; }
};

// A part as its headers describe it, read once.
struct Part {
    Span disposition, type; // the header values, blanks trimmed
    bool has_disposition = false, has_type = false;
    // Set from the disposition once the headers have ended:
    Span name, filename; // the raw parameter values, escapes still in them
    bool name_quoted = false, filename_quoted = false;
    bool is_file = false;
    Why why = Why::None; // why the part is refused; None for a field or file
};

enum class HeaderLine {
    Header,  // a header, read into the part
    End,     // the empty line that ends them
    Refused, // no header, or one given twice: part.why says which
};

// One header line of the block at base, its line end removed, read into
// part.
HeaderLine header_line(string_view line, const char *base, Part *part) noexcept;

// After the empty line: the part's name and, for a file, its filename, or
// the reason it is refused, in part.
void read_disposition(const char *base, Part *part) noexcept;

// Adds a part whose why is None: a field (data and size in memory, with a
// spare byte after them) or a file (in memory, or in the spooled file fd,
// which the record owns once this returns 0). Writes the terminators of
// the name, the filename and the type into the header block at base.
// Returns 0, or -1 with the code of the failed insertion or 1.
int add_part(vyxlist *fields, vyxlist *files, const Part &part, char *base,
             char *data, std::size_t size, int fd) noexcept;

} // namespace multipart

#endif
