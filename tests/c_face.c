/* Proves the C face: vyx.h compiles as strict C99 and a C program links
 * libvyx.a with cc alone. Each subsystem is called at least once. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vyx.h"

static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

static void errors_and_strings(void)
{
    char *s;
    check(strcmp(vyx_strerror(), "No error") == 0, "no error yet");
    s = vyx_mkpath("dir", "file", "txt");
    check(s && strcmp(s, "dir/file.txt") == 0, "mkpath");
    free(s);
    s = vyx_stradd("a", "b");
    check(s && strcmp(s, "ab") == 0, "stradd");
    free(s);
    s = vyx_strdup("x");
    check(s && strcmp(s, "x") == 0, "strdup");
    free(s);
    check(strcmp(vyxerrlist[15], "Form data byte limit exceeded") == 0,
          "message table");
}

static void output(void)
{
    vyx_status_header("200 OK");
    vyx_html_header();
    vyx_html_begin("C face");
    vyx_put_heading(2, "works");
    vyx_html_end();
}

static void response_and_dumps(void)
{
    char ref[] = "&#60;b&#62;";
    time_t zero = 0;
    FILE *sink = fopen("/dev/null", "w");
    vyxlist *l = vyx_newlist();

    check(transtab['<'] == 60 && transtab['\t'] == -1, "transtab");
    check(sink && vyx_htmlescape("<C> & \xe9", sink) == 0, "htmlescape");
    vyx_htmlunescape(ref);
    check(strcmp(ref, "<b>") == 0, "htmlunescape");
    check(strcmp(vyx_cookietime(&zero), "Thursday, 01-Jan-70 00:00:00 GMT") == 0,
          "cookietime");
    check(vyx_put_cookie("c", "face", NULL, "/", NULL, 0) == 0, "put_cookie");
    check(l && vyx_insertnode(l, "n", "v", 0) == 0, "list for the dumps");
    if (sink && l) {
        vyx_dumpdata(l, sink);
        vyx_dumphstats(l, sink);
    }
    vyx_freedata(l);
    free(l);
    if (sink)
        fclose(sink);
}

int main(void)
{
    errors_and_strings();
    output();
    response_and_dumps();
    if (failures)
        return 1;
    fprintf(stderr, "c_face: all checks passed\n");
    return 0;
}
