// The one process-wide error code, its messages, and the assertion stop.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/internal.h"

int vyxerrno = 0;
int vyxsyserr = 0;

const char *const vyxerrlist[16] = {
    "No error",
    "System error",
    "Attempt to initialize twice",
    "No method specified",
    "Bad method specified",
    "Bad content-length",
    "Read error on post data",
    "No query string",
    "Bad hash control value",
    "Bad list data/structure",
    "Invalid insertion directive",
    "Data not initialized",
    "Unknown content-type encoding",
    "Maximum data count exceeded",
    "Null value passed as argument",
    "Form data byte limit exceeded",
};
static_assert(sizeof vyxerrlist / sizeof vyxerrlist[0] ==
                  static_cast<int>(Err::MaxData) + 1,
              "one message per code");

// The detail belongs to the code it was written for: once vyxerrno holds
// another code, or was reset by hand or between FastCGI requests, it is
// stale and reads as "".
static char detail[256];
static int detail_code = 0;

namespace {

// The HTTP status that answers a request refused with each code. Requests
// the client can mend get a 4xx: 405 for a method, 415 for a body type, 413
// for a body over the byte or the pair limit (413 is "more content than the
// server will take", which both are), 400 for a length, a short body or a
// missing query. Codes no request can cause are the server's fault, 500: a
// system error, a program that reads twice or misuses a list or passes
// NULL, and a missing method, which only a server that breaks the gateway
// rules (or a run by hand) leaves out.
constexpr short http_statuses[] = {
    200, // 0 No error
    500, // 1 System error
    500, // 2 Attempt to initialize twice
    500, // 3 No method specified
    405, // 4 Bad method specified
    400, // 5 Bad content-length: 411 would fit an absent length only
    400, // 6 Read error on post data
    400, // 7 No query string
    500, // 8 Bad hash control value
    500, // 9 Bad list data/structure
    500, // 10 Invalid insertion directive
    500, // 11 Data not initialized
    415, // 12 Unknown content-type encoding
    413, // 13 Maximum data count exceeded
    500, // 14 Null value passed as argument
    413, // 15 Form data byte limit exceeded
};
static_assert(std::size(http_statuses) == std::size(vyxerrlist),
              "one status per code");

} // namespace

void vyx_seterrno(int n) noexcept
{
    vyxsyserr = n == static_cast<int>(Err::System) ? errno : 0;
    vyxerrno = n;
    detail[0] = '\0';
    detail_code = 0;
}

void vyx_setdetail(const char *format, ...) noexcept
{
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(detail, sizeof detail, format, ap);
    va_end(ap);
    // One line whatever the request held: names and types come from it.
    for (char *p = detail; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            *p = '?';
    detail_code = vyxerrno;
}

const char *vyx_errdetail(void)
{
    return vyxerrno != 0 && vyxerrno == detail_code ? detail : "";
}

const char *vyx_strerror(void)
{
    if (vyxerrno == static_cast<int>(Err::System))
        return std::strerror(vyxsyserr);
    if (vyxerrno < 0 || vyxerrno > static_cast<int>(Err::MaxData))
        return "(vyxerrno out of range!)";
    return vyxerrlist[vyxerrno];
}

int vyx_http_status(int code)
{
    if (code < 0 || code > static_cast<int>(Err::MaxData))
        return 500;
    return http_statuses[code];
}

void vyx_perror(FILE *fw, const char *s)
{
    std::fprintf(fw, "%s: %s\n", printable(s), vyx_strerror());
}

void vyx_assert_fail(const char *what, const char *file, int line) noexcept
{
    std::fprintf(stderr, "vyx: %s:%d: assertion failed: %s\n", file, line,
                 what);
    std::abort();
}
