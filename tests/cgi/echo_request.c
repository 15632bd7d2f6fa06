/* A CGI program that answers with what vyx read from its request: one line
 * per form pair and per cookie, in list order, as plain text.
 *
 * Names and values are printed with every byte outside the visible ASCII
 * range, and '%' and '=', as %xx, so that each line reads back unambiguously
 * whatever the request carried. A request vyx refuses gets a 400 answer with
 * the library's message.
 *
 * Installed under the name echo_upload, the same program opts in to
 * requests as browsers send them (vyx_def_relaxed) and to uploads
 * (vyx_def_multipart), and lists each file after the pairs as
 * "file NAME=FILENAME|TYPE|SIZE". A POST with the query string "raw" is
 * answered with the bytes of the first file instead. */
#include <stdio.h>
#include <string.h>

#include "echo_lines.h"
#include "vyx.h"

static void put_files(void)
{
    vyxnode *n;
    if (!vyx_Files)
        return;
    for (n = vyx_firstnode(vyx_Files); n; n = vyx_nextnode(vyx_Files)) {
        const vyxfile *f = (const vyxfile *)n->value;
        printf("file ");
        put_text(n->name);
        putchar('=');
        put_text(f->filename);
        putchar('|');
        put_text(f->type);
        printf("|%lu\n", (unsigned long)f->size);
    }
}

/* The name the server runs the program under, without its folder. */
static const char *own_name(const char *argv0)
{
    const char *slash = argv0 ? strrchr(argv0, '/') : NULL;
    return slash ? slash + 1 : argv0 ? argv0 : "";
}

int main(int argc, char **argv)
{
    (void)argc;
    if (strcmp(own_name(argv[0]), "echo_upload") == 0) {
        vyx_def_relaxed = 1;
        vyx_def_multipart = 1;
    }
    if (vyx_init() != 0) {
        vyx_status_header("400 Bad Request");
        vyx_content_header("text/plain");
        printf("%s\n", vyx_strerror());
    } else if (vyx_Files && vyx_Files->head &&
               strcmp(vyx_Env->query_string, "raw") == 0) {
        const vyxfile *f = (const vyxfile *)vyx_Files->head->value;
        vyx_content_header("application/octet-stream");
        fwrite(f->data, 1, f->size, stdout);
    } else {
        vyx_content_header("text/plain");
        put_list("form", vyx_Formdata);
        put_list("cookie", vyx_Cookies);
        put_files();
    }
    fflush(stdout);
    vyx_freeall();
    return 0;
}
