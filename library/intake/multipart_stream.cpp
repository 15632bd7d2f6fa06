// multipart/form-data bodies read as they arrive: through a window of a fixed
// size, each part gathered alone and decided as a body held whole decides
// it, a file's data past the spool size written to a temporary file.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "intake/multipart.h"

namespace multipart {

namespace {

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
                 std::size_t len, std::string_view boundary, std::size_t spool,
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
            if (past_limit(fields_, files_, ++number_))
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
        vyx_setdetail("part %d: %s its temporary file: %s", number_, what,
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

    // As for a whole body: the opening boundary, or the first delimiter line
    // after a preamble. Leaves pos_ where the first part's headers start.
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

    // Gathers the header lines of a part from pos_, reading each into part_
    // as it comes, and chooses where the part's data goes.
    int headers()
    {
        cur_.clear();
        part_ = Part();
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
                HeaderLine r = header_line(text, cur_.data(), &part_);
                if (r == HeaderLine::Refused)
                    return refuse(part_.why, number_, boundary_);
                if (r == HeaderLine::End)
                    break;
                line = cur_.size();
                continue;
            }
            if (!more())
                return refuse(Why::HeadersNeverEnd, number_, boundary_);
            if (fill() != 0)
                return -1;
        }
        head_ = cur_.size();
        read_disposition(cur_.data(), &part_);
        // A part that will be refused keeps nothing: it ends the reading
        // once its delimiter is found, as a body read whole does.
        sink_ = part_.why != Why::None ? Sink::Discard
                : part_.is_file        ? Sink::File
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
                return refuse(Why::Unclosed, number_, boundary_);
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
            return refuse(part_.why, number_, boundary_);
        int fd = -1;
        if (fd_ >= 0) {
            fd = vyx_spool_done(fd_);
            fd_ = -1;
            if (fd < 0)
                return spool_error("cannot reopen");
        }
        if (!cur_.append("", 1)) { // the spare byte for the terminator
            if (fd >= 0)
                close(fd);
            return system_error();
        }
        char *head = cur_.join(chain_);
        char *data = fd >= 0 ? nullptr : head + head_;
        if (add_part(fields_, files_, part_, head, data, size_, fd) != 0) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
        if (kind == Line::Cut)
            return refuse(Why::Cut, number_, boundary_);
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

    int number_ = 0;       // of the part being read, counted from 1
    Bytes cur_;            // the part: header lines, then data in memory
    std::size_t head_ = 0; // bytes of header lines in cur_
    std::size_t size_ = 0; // bytes of data so far
    Sink sink_ = Sink::Discard;
    Part part_;   // as its headers describe it
    int fd_ = -1; // the part's file once it is past the spool size
};

} // namespace

} // namespace multipart

int vyx_streammultipart(vyxlist *fields, vyxlist *files, BodySource src,
                        std::size_t len, std::string_view boundary,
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
    multipart::StreamParser parser(fields, files, src, len, boundary, spool,
                                   chain);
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
