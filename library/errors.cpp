// The one process-wide error code, its messages, and the assertion stop.
#include <cerrno>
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

void vyx_seterrno(int n) noexcept
{
    vyxsyserr = n == static_cast<int>(Err::System) ? errno : 0;
    vyxerrno = n;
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
