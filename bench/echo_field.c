/* The program of the FastCGI benchmark: echoes the field "msg" of a posted
 * form, HTML-escaped, in the loop that runs as CGI and as FastCGI alike. */
#include <stdio.h>

#include "vyx.h"

int main(void)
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
    return 0;
}
