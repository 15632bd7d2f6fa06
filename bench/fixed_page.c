/* The library's side of the FastCGI floor comparison: the documented loop
 * answering the same page to every request (fcgi_floor.c is the floor). */
#include <stdio.h>

#include "fixed_page.h"
#include "vyx.h"

int main(void)
{
    while (vyx_accept() >= 0) {
        if (vyx_init() != 0) {
            vyx_status_header("400 Bad Request");
            vyx_content_header("text/plain");
            puts(vyx_strerror());
        } else {
            vyx_content_header("text/html");
            fputs(FIXED_PAGE_BODY, stdout);
        }
        vyx_freeall();
    }
    return vyxerrno != 0;
}
