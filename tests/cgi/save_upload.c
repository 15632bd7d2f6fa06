/* Stores each uploaded file in the working directory with vyx_savefile()
 * and says what that cost, as CGI and as a FastCGI backend alike.
 *
 * Bodies up to 4 GiB are taken, spooled: a file above 64 KiB goes to a
 * temporary file, not to memory. The answer, as plain text, has one line per
 * file, "file SIZE WHERE saved-PID-N" (WHERE is "spooled" or "memory"),
 * then "peak KB": the process's peak resident memory so far (VmHWM), which
 * is what a whole upload cost a CGI process. The saved files are named by
 * the program, never by the visitor. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vyx.h"

/* VmHWM from /proc/self/status, in kB; -1 where there is none. */
static long peak_kb(void)
{
    char line[128];
    long kb = -1;
    FILE *f = fopen("/proc/self/status", "r");

    if (!f)
        return -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kb) == 1)
            break;
    fclose(f);
    return kb;
}

int main(void)
{
    static int saved; /* files saved by this process: each name is new */

    vyx_def_relaxed = 1;
    vyx_def_multipart = 1;
    vyx_def_spool = 65536;
    vyx_def_maxdata = -1;
    while (vyx_accept() >= 0) {
        vyxnode *n;

        if (vyx_init() != 0) {
            vyx_status_header("400 Bad Request");
            vyx_content_header("text/plain");
            printf("%s: %s\n", vyx_strerror(), vyx_errdetail());
            vyx_freeall();
            continue;
        }
        vyx_content_header("text/plain");
        for (n = vyx_firstnode(vyx_Files); n; n = vyx_nextnode(vyx_Files)) {
            const vyxfile *f = (const vyxfile *)n->value;
            char name[64];

            snprintf(name, sizeof name, "saved-%ld-%d", (long)getpid(),
                     ++saved);
            printf("file %lu %s ", (unsigned long)f->size,
                   f->fd >= 0 ? "spooled" : "memory");
            if (vyx_savefile(f, name) == 0)
                printf("%s\n", name);
            else
                printf("not saved: %s\n", vyx_strerror());
        }
        printf("peak %ld\n", peak_kb());
        vyx_freeall();
    }
    return 0;
}
