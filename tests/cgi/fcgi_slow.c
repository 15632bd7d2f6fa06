/* A handler that is slow on purpose, for the slow log's tests: a request
 * with ?ms=N spends N milliseconds in slow_named_function() and answers
 * "slept N". Built with -rdynamic (tests/CMakeLists.txt), so that the call
 * stack the slow log writes can name the function. The sleep goes on to
 * its end whatever signal cuts a nanosleep short, as a well-made program's
 * waits do. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "vyx.h"

__attribute__((noinline)) void slow_named_function(long ms)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) ==
           EINTR) {
    }
}

int main(void)
{
    while (vyx_accept() >= 0) {
        long ms = 0;
        if (vyx_init() == 0 && vyx_getvalue("ms"))
            ms = atol(vyx_getvalue("ms"));
        slow_named_function(ms);
        vyx_content_header("text/plain");
        printf("slept %ld\n", ms);
        vyx_freeall();
    }
    return vyxerrno != 0;
}
