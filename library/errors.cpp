// The one process-wide error code, its messages, and the assertion stop.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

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
