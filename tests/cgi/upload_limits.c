/* One program with two body limits, as CGI and as a FastCGI backend alike:
 * JSON (and any other raw body) up to 64 KiB, uploads up to 300 MiB,
 * spooled. Answers "json N" for a body it read, "file SIZE WHERE" for each
 * uploaded file (WHERE is "spooled" or "memory"), and for a refused request
 * its status and "refused CODE: DETAIL", the detail naming what to change.
 */
#include <stdio.h>

#include "vyx.h"

int main(void)
{
    vyx_def_relaxed = 1;
    vyx_def_multipart = 1;
    vyx_def_spool = 65536;
    vyx_def_maxdata = 65536;
    vyx_def_maxupload = 300 << 20;
    while (vyx_accept() >= 0) {
        vyxnode *n;
        size_t size;

        if (vyx_init() != 0) {
            char status[64];

            snprintf(status, sizeof status, "%d Refused",
                     vyx_http_status(vyxerrno));
            vyx_status_header(status);
            vyx_content_header("text/plain");
            printf("refused %d: %s\n", vyxerrno, vyx_errdetail());
            vyx_freeall();
            continue;
        }
        vyx_content_header("text/plain");
        if (vyx_body(&size))
            printf("json %lu\n", (unsigned long)size);
        for (n = vyx_firstnode(vyx_Files); n; n = vyx_nextnode(vyx_Files)) {
            const vyxfile *f = (const vyxfile *)n->value;

            printf("file %lu %s\n", (unsigned long)f->size,
                   f->fd >= 0 ? "spooled" : "memory");
        }
        vyx_freeall();
    }
    return 0;
}
