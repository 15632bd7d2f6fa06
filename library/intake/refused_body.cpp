// The body of a request vyx_initformdata() refused unread (its method, type
// or size), taken in and dropped under CGI when the refusal is answered, so
// that the server can deliver that answer.
#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "core/internal.h"
#include "fastcgi/fcgi.h"

namespace {

// The largest refused body read only to be dropped. A server that writes the
// body into the program's stdin after starting it (fcgiwrap) gives up the
// answer with 502 when the program has already ended: its write fails. A
// form-sized body costs next to nothing to take in; a larger one stays
// unread, as reading a hostile client's megabytes costs more than the 502
// it would spare (and servers that buffer the body deliver the refusal
// anyway).
constexpr std::size_t max_dropped = 64 * 1024;

// The announced size of the refused body still on stdin; 0 when there is
// none to drop, or it is above max_dropped or no plain number.
std::size_t unread = 0;

// CONTENT_LENGTH as decimal digits only, up to max_dropped; 0 for anything
// else: where the size is in doubt, nothing is read.
std::size_t droppable(const char *field) noexcept
{
    if (!field || !*field)
        return 0;
    std::size_t n = 0;
    for (const char *p = field; *p; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        n = n * 10 + static_cast<std::size_t>(*p - '0');
        if (n > max_dropped)
            return 0;
    }
    return n;
}

} // namespace

void vyx_refused_unread(const char *content_length) noexcept
{
    unread = droppable(content_length);
}

void vyx_drop_body(void)
{
    std::size_t left = unread;
    unread = 0;
    // The FastCGI responder skips whatever the program left of a body.
    if (left == 0 || fcgi::request_active())
        return;
    int saved = errno;
    char buf[4096];
    while (left > 0) {
        std::size_t n =
            std::fread(buf, 1, left < sizeof buf ? left : sizeof buf, stdin);
        if (n == 0)
            break;
        left -= n;
    }
    errno = saved;
}
