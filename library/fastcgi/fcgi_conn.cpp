// The FastCGI connection: buffered reads and whole writes, each wait bounded
// by the stall time limit.
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fastcgi/fcgi.h"

using namespace fcgi;

Connection fcgi::conn;

long fcgi::elapsed_ms(const timespec &since) noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L +
           (now.tv_nsec - since.tv_nsec) / 1000000L;
}

// Waits until fd is ready for events; false on time-out, a stop request or
// an error. An interrupted wait resumes with the time that is left.
static bool wait_for(int fd, short events, int timeout_ms) noexcept
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
        // A stop ends the wait of an idle kept connection only: a request,
        // and a connection just accepted that has yet to send its begin
        // record, are served first.
        if (stop_requested && !request_active() && conn.kept)
            return false;
        long spent = elapsed_ms(start);
        if (timeout_ms >= 0) {
            if (spent >= timeout_ms)
                return false;
            timeout_ms -= static_cast<int>(spent);
            clock_gettime(CLOCK_MONOTONIC, &start);
        }
    }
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
        ssize_t n = recv(conn.fd, conn.in + conn.in_end,
                         sizeof conn.in - conn.in_end, MSG_DONTWAIT);
        if (n > 0) {
            conn.in_end += static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
        if (errno == EAGAIN && !wait_for(conn.fd, POLLIN, conn.timeout_ms))
            break;
    }
    close_connection();
    return false;
}

void fcgi::open_connection(int fd) noexcept
{
    conn.fd = fd;
    conn.broken = false;
    conn.skip = 0;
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
    conn.skip = 0;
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
            std::memcpy(d, conn.in + conn.in_pos, k);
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
                wait_for(conn.fd, POLLOUT, conn.timeout_ms))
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
