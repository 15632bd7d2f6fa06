/* The README's smallest useful program: greets ?who=... or the world. */
#include <stdio.h>

#include "vyx.h"

int main(void)
{
    while (vyx_accept() >= 0) { /* once as CGI; per request as FastCGI */
        const char *who;

        if (vyx_init() != 0) { /* bad method 405, body type 415, size 413 */
            vyx_error_page(vyx_http_status(vyxerrno), vyx_strerror());
        } else {
            who = vyx_getvalue("who"); /* ?who=... or a posted field */
            /* header lines (cookies...) go before this one */
            vyx_content_header("text/html; charset=utf-8");
            vyx_html_begin("Hello");
            fputs("<p>Hello, ", stdout);
            vyx_htmlencode_utf8(who ? who : "world", stdout); /* never raw */
            puts("!</p>");
            vyx_html_end();
        }
        vyx_freeall();
    }
    return vyxerrno != 0; /* 1: no socket to serve (said on stderr) */
}
