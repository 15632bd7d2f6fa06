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

static void lists(void)
{
    vyxlist *l = vyx_newlist();
    char a[] = "1", b[] = "2", c[] = "3";
    void **values;
    int count = 0;
    check(l != NULL, "newlist");
    if (!l)
        return;
    check(vyx_insertnode(l, "a", a, 0) == 0 && vyx_insertnode(l, "b", b, 0) == 0 &&
              vyx_insertnode(l, "a", c, 0) == 0,
          "insertnode");
    check(vyx_fetchnode(l, "b") == l->cur && l->cur->value == b, "fetchnode");
    values = vyx_getnodevalues(l, &count, "a");
    check(values && count == 2 && values[0] == a && values[1] == c && !values[2],
          "getnodevalues");
    free(values);
    vyx_freedata(l);
    check(l->count == 0 && l->head == NULL, "freedata");
    free(l);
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

static void request_intake(void)
{
    char query[] = "a=1&b=x+y%21";
    char out[32];
    size_t n = 0;
    const char *b;
    vyxlist *l;
    FILE *f = tmpfile();
    check(f && vyx_urlescape("a b&c", f) == 0, "urlescape");
    if (f) {
        rewind(f);
        n = fread(out, 1, sizeof out - 1, f);
        fclose(f);
    }
    out[n] = '\0';
    check(strcmp(out, "a%20b%26c") == 0, "urlescape output");
    l = vyx_newlist();
    check(l && vyx_parsecgibuf(l, query) == 0 && l->count == 2, "parsecgibuf");
    b = l ? (const char *)vyx_getnodevalue(l, "b") : NULL;
    check(b && strcmp(b, "x y!") == 0, "parsed value");
    vyx_freedata(l);
    free(l);
    check(strcmp(vyx_getenv("VYX_C_FACE_NEVER_SET"), "") == 0, "getenv");
    check(vyx_def_relaxed == 0 && vyx_def_multipart == 0, "opt-in settings");
    check(vyx_Files == NULL && vyx_getfile("f") == NULL && vyxerrno == 11,
          "no files before a multipart body was read");
}

int main(void)
{
    errors_and_strings();
    lists();
    output();
    request_intake();
    response_and_dumps();
    if (failures)
        return 1;
    fprintf(stderr, "c_face: all checks passed\n");
    return 0;
}
