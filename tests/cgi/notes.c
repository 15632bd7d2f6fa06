/* A cached page as a site serves one: an ETag and a date for conditional
 * GET, the form and language the visitor's Accept headers ask for, and a
 * redirect after a POST. The web tests (web_answers.sh, web_browser.sh)
 * fetch it. */
#include <stdio.h>
#include <string.h>

#include "vyx.h"

/* The note changed last at this instant: Sun, 06 Nov 1994 08:49:37 GMT. */
#define CHANGED ((time_t)784111777)

static void answer(void)
{
    static const char *const types[] = {"text/html", "application/json",
                                        NULL};
    static const char *const languages[] = {"en", "de", NULL};
    const char *type, *language;

    if (strcmp(vyx_getenv("REQUEST_METHOD"), "POST") == 0) {
        vyx_redirect(303, "/cgi-bin/notes?saved=1");
        return;
    }
    type = vyx_pick_type(types);
    if (!type) {
        vyx_error_page(406, "This note is HTML or JSON.");
        return;
    }
    language = vyx_pick_language(languages);
    /* Every answer, a 304 too, says what it varies on and that a copy must
     * be checked before it is used again. */
    vyx_header("Cache-Control", "no-cache");
    vyx_header("Vary", "Accept, Accept-Language");
    vyx_header("X-Content-Type-Options", "nosniff");
    if (vyx_not_modified(strcmp(type, "text/html") == 0 ? "\"v1-html\""
                                                        : "\"v1-json\"",
                         CHANGED) == 1)
        return;
    vyx_header("Content-Language", language);
    if (strcmp(type, "application/json") == 0) {
        vyx_content_header("application/json");
        printf("{\"note\":\"%s\"}\n",
               strcmp(language, "de") == 0 ? "Hallo" : "Hello");
        return;
    }
    vyx_content_header("text/html; charset=utf-8");
    vyx_html5_begin("Note");
    printf("<p>%s</p>\n", strcmp(language, "de") == 0 ? "Hallo" : "Hello");
    vyx_html_end();
}

int main(void)
{
    while (vyx_accept() >= 0)
        answer();
    return vyxerrno != 0;
}
