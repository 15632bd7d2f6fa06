/* The loop of the FastCGI benchmark's program: echoes the field "msg" of a
 * posted form, HTML-escaped, as CGI and as FastCGI alike. echo_field.c runs
 * it as a program, cxx_bench.cpp in its own process beside the handler of
 * echo_field.hpp. */
#ifndef VYX_BENCH_ECHO_FIELD_H
#define VYX_BENCH_ECHO_FIELD_H

#include <stdio.h>

#include "vyx.h"

static inline void echo_field_loop(void)
{
    while (vyx_accept() >= 0) {
        const char *msg;
        if (vyx_init() != 0 || (msg = vyx_getvalue("msg")) == NULL) {
            vyx_status_header("400 Bad Request");
            vyx_content_header("text/plain");
            puts(vyx_strerror());
        } else {
            vyx_content_header("text/html");
            fputs("<p>", stdout);
            vyx_htmlescape(msg, stdout);
            fputs("</p>\n", stdout);
        }
        vyx_freeall();
    }
}

#endif
