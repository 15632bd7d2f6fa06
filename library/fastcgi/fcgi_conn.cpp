// The FastCGI connection: buffered reads and whole writes, each wait bounded
// by the stall time limit. Its state is this room's alone; the request and
// the process change it through the verbs fcgi.h lists.
#include <cerrno>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fastcgi/fcgi.h"

using namespace fcgi;

namespace {

struct Connection {
    int fd = -1;
    int timeout_ms = default_timeout_ms;
    bool broken = false;    // the connection failed; no more records
    bool kept = false;      // it served a request and stays
    std::size_t unread = 0; // bytes of an ended request's body record
    // Set while no request is begun: a stop ends the connection's wait.
    const volatile std::sig_atomic_t *stop = nullptr;
    // Buffered input: in_buffer[in_pos, in_end).
    std::size_t in_pos = 0, in_end = 0;
};

// Set when the program starts, with no code run: a CGI program pays no
// page touched for the FastCGI part it does not use.
constinit Connection conn;
// Apart from the fields, whose defaults are not zero, so that it stays in
// the zeroed memory the file does not hold.
VYX_LARGE_BUFFER unsigned char in_buffer[16384];

} // namespace

long fcgi::now_ms() noexcept
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L + 1;
}

// The id is kept on a page of its own that the kernel hands a forked child
// zeroed (MADV_WIPEONFORK, Linux 4.14 on), so a child asks afresh whatever
// way it was forked: fork(), which runs the fork handlers, as much as
// syscall(SYS_fork) or clone() without CLONE_VM, which run none. A child
// that shares the parent's memory (vfork(), clone(CLONE_VM)) shares the
// page too, and counts as the parent: such a child may only exec or _exit
// (posix_spawn() and system() do), and one that touches stdio is undefined
// anyway. Where the kernel cannot wipe the page, every call asks getpid().
static pid_t *pid_page = nullptr;

pid_t fcgi::own_pid() noexcept
{
    static bool tried = false;
    if (!tried) {
        tried = true;
        long size = sysconf(_SC_PAGESIZE);
        void *p = mmap(nullptr, static_cast<std::size_t>(size),
                       PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p != MAP_FAILED &&
            madvise(p, static_cast<std::size_t>(size), MADV_WIPEONFORK) != 0)
            munmap(p, static_cast<std::size_t>(size));
        else if (p != MAP_FAILED)
            pid_page = static_cast<pid_t *>(p);
    }
    if (!pid_page)
        return getpid();
    if (*pid_page == 0)
        *pid_page = getpid();
    return *pid_page;
}

// How long a connection just accepted may still take to send its first
// record once a stop has come: a server writes its request as soon as it
// has connected, so this is for one caught in that instant. A silent client
// holds a stop up no longer.
constexpr int stop_grace_ms = 250;

// Waits until fd is ready for events; false on time-out, an error, or once
// *stop is set (stop may be nullptr): at once on a kept connection, after
// stop_grace_ms at most on a new one. An interrupted wait resumes with the
// time that is left.
static bool wait_for(int fd, short events, int timeout_ms,
                     const volatile std::sig_atomic_t *stop) noexcept
{
    bool graced = false;
    auto grace = [&] {
        graced = true;
        if (timeout_ms < 0 || timeout_ms > stop_grace_ms)
            timeout_ms = stop_grace_ms;
    };
    if (stop && *stop && !conn.kept)
        grace();
    long start = now_ms();
    for (;;) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
        long spent = now_ms() - start;
        if (timeout_ms >= 0) {
            if (spent >= timeout_ms)
                return false;
            timeout_ms -= static_cast<int>(spent);
            start = now_ms();
        }
        if (stop && *stop) {
            if (conn.kept || graced)
                return false;
            grace();
        }
    }
}

// A stop ends a wait while no request is begun: on an idle kept
// connection at once, and on one just accepted that has sent nothing after
// a moment (what it sent already is read without waiting, so a request on
// its way is still served). A silent client never holds up a stop. A
// request begun is read on (the request room clears the flag then).
static const volatile std::sig_atomic_t *stop_for_wait() noexcept
{
    return conn.stop;
}

// Fills the input buffer with at least one more byte; false when the peer
// closed, failed or stalled past the time limit (the connection is closed).
static bool fill() noexcept
{
    if (conn.fd < 0)
        return false;
    if (conn.in_pos == conn.in_end)
        conn.in_pos = conn.in_end = 0;
    // Bytes are usually there already: wait only when there are none.
    for (;;) {
        ssize_t n = recv(conn.fd, in_buffer + conn.in_end,
                         sizeof in_buffer - conn.in_end, MSG_DONTWAIT);
        if (n > 0) {
            conn.in_end += static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
        if (errno == EAGAIN &&
            !wait_for(conn.fd, POLLIN, conn.timeout_ms, stop_for_wait()))
            break;
    }
    close_connection();
    return false;
}

void fcgi::open_connection(int fd) noexcept
{
    conn.fd = fd;
    conn.broken = false;
    conn.kept = false;
    conn.unread = 0;
    conn.in_pos = conn.in_end = 0;
}

void fcgi::close_connection() noexcept
{
    if (conn.fd >= 0)
        close(conn.fd);
    conn.fd = -1;
    conn.in_pos = conn.in_end = 0;
    conn.broken = true;
    conn.kept = false;
    conn.unread = 0;
}

bool fcgi::connected() noexcept
{
    return conn.fd >= 0;
}

int fcgi::connection_fd() noexcept
{
    return conn.fd;
}

bool fcgi::broken() noexcept
{
    return conn.broken;
}

bool fcgi::kept() noexcept
{
    return conn.kept;
}

bool fcgi::buffered() noexcept
{
    return conn.in_pos < conn.in_end;
}

bool fcgi::idle() noexcept
{
    return conn.kept && !conn.unread && !buffered();
}

const unsigned char *fcgi::peek(std::size_t *len) noexcept
{
    *len = conn.in_end - conn.in_pos;
    return in_buffer + conn.in_pos;
}

void fcgi::set_timeout(int ms) noexcept
{
    conn.timeout_ms = ms;
}

int fcgi::timeout_ms() noexcept
{
    return conn.timeout_ms;
}

void fcgi::stop_waits_on(const volatile std::sig_atomic_t *flag) noexcept
{
    conn.stop = flag;
}

void fcgi::keep(std::size_t unread) noexcept
{
    conn.kept = true;
    conn.unread = unread;
}

void fcgi::release() noexcept
{
    conn.kept = false;
}

bool fcgi::skip_unread() noexcept
{
    std::size_t n = conn.unread;
    conn.unread = 0;
    return n == 0 || take(nullptr, n);
}

Parked fcgi::park() noexcept
{
    Parked p{conn.fd, conn.unread};
    conn.fd = -1; // stays open: closing is the parked list's to do
    close_connection();
    return p;
}

void fcgi::resume(const Parked &p) noexcept
{
    open_connection(p.fd);
    conn.kept = true;
    conn.unread = p.unread;
}

void fcgi::end_writes() noexcept
{
    if (conn.fd >= 0)
        shutdown(conn.fd, SHUT_WR);
}

bool fcgi::take(void *dst, std::size_t n) noexcept
{
    auto *d = static_cast<unsigned char *>(dst);
    while (n > 0) {
        if (conn.in_pos == conn.in_end && !fill())
            return false;
        std::size_t k = conn.in_end - conn.in_pos;
        if (k > n)
            k = n;
        if (d) {
            std::memcpy(d, in_buffer + conn.in_pos, k);
            d += k;
        }
        conn.in_pos += k;
        n -= k;
    }
    return true;
}

bool fcgi::read_header(Header *h) noexcept
{
    unsigned char b[header_size];
    if (!take(b, sizeof b))
        return false;
    if (!get_header(b, h)) {
        close_connection();
        return false;
    }
    return true;
}

// MSG_NOSIGNAL: a peer that went away gives an error here, never SIGPIPE to
// the process.
bool fcgi::send_all(iovec *iov, int count) noexcept
{
    if (conn.fd < 0)
        return false;
    while (count > 0) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = sendmsg(conn.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if ((errno == EAGAIN || errno == EINTR) &&
                wait_for(conn.fd, POLLOUT, conn.timeout_ms, stop_for_wait()))
                continue;
            close_connection();
            return false;
        }
        auto sent = static_cast<std::size_t>(n);
        while (count > 0 && sent >= iov->iov_len) {
            sent -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + sent;
            iov->iov_len -= sent;
        }
    }
    return true;
}

bool fcgi::send_record(std::uint8_t type, std::uint16_t id, const void *data,
                       std::size_t len) noexcept
{
    unsigned char h[header_size];
    put_header(h, type, id, len);
    iovec iov[2] = {{h, header_size}, {const_cast<void *>(data), len}};
    return send_all(iov, len ? 2 : 1);
}

bool fcgi::send_end(std::uint16_t id, std::uint8_t protocol_status) noexcept
{
    unsigned char body[8] = {0, 0, 0, 0, protocol_status, 0, 0, 0};
    return send_record(EndRequest, id, body, sizeof body);
}
