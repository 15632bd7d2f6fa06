/* The upload side of bench/spool.sh: a CGI program that reads a multipart
 * body from stdin with spooling on (or off, with VYX_SPOOL=0) and answers
 * with the size of its one file. */
#include <stdio.h>
#include <stdlib.h>

#include "vyx.h"

int main(void)
{
    const char *spool = getenv("VYX_SPOOL");
    const vyxfile *f;
    vyx_def_multipart = 1;
    vyx_def_spool = spool ? atoi(spool) : 65536;
    vyx_def_maxdata = -1; /* the 32-bit range: up to 4 GiB */
    if (vyx_init() != 0 || !(f = vyx_getfile("up"))) {
        printf("Status: 400\nContent-type: text/plain\n\n%s: %s\n",
               vyx_strerror(), vyx_errdetail());
        return 1;
    }
    printf("Content-type: text/plain\n\n%lu bytes%s\n", (unsigned long)f->size,
           f->fd >= 0 ? ", spooled" : "");
    vyx_freeall();
    return 0;
}
