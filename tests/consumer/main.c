/* An outside program built against an installed vyx: only <vyx.h> and the
 * installed library. Checks a few results and prints a header block, which
 * the install test compares byte for byte. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vyx.h>

static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    char *s = vyx_mkpath("/srv/www", "index", "html");
    check(s && strcmp(s, "/srv/www/index.html") == 0, "vyx_mkpath");
    free(s);
    s = vyx_stradd("con", "cat");
    check(s && strcmp(s, "concat") == 0, "vyx_stradd");
    free(s);

    /* The error globals are data in the library: a program writing
     * vyxerrno must be seen by vyx_strerror() in the shared case too. */
    vyxerrno = 14;
    check(strcmp(vyx_strerror(), "Null value passed as argument") == 0,
          "vyx_strerror follows vyxerrno");
    check(strcmp(vyxerrlist[15], "Form data byte limit exceeded") == 0,
          "vyxerrlist");

    vyx_status_header("200 OK");
    vyx_html_header();
    if (failures)
        return 1;
    fprintf(stderr, "consumer: all checks passed\n");
    return 0;
}
