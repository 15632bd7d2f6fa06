/* A CGI program that hands a visitor's text to one header writer, as a
 * careless program would: form data w=WRITER&v=TEXT. Whatever the text holds,
 * the answer must keep the header lines the program wrote and the body
 * "intact\n".
 *
 * WRITER: content (the text is the whole content type), status (after
 * "200 "), location, pragma, cookie_name, cookie_value, cookie_expires,
 * cookie_path, cookie_domain (vyx_put_cookie), set_name, set_value,
 * set_path, set_domain (vyx_set_cookie). */
#include <stdlib.h>
#include <string.h>

#include "vyx.h"

int main(void)
{
    const char *w, *v;

    if (vyx_init() != 0 || !(w = vyx_getvalue("w")) ||
        !(v = vyx_getvalue("v"))) {
        vyx_status_header("400 Bad Request");
        vyx_content_header("text/plain");
        puts("need w and v");
        return 0;
    }
    if (strcmp(w, "status") == 0) {
        char *status = vyx_stradd("200 ", v);
        vyx_status_header(status);
        free(status);
    } else if (strcmp(w, "content") != 0) {
        vyx_status_header("200 OK");
    }
    if (strcmp(w, "location") == 0)
        vyx_location_header(v);
    else if (strcmp(w, "pragma") == 0)
        vyx_pragma_header(v);
    else if (strcmp(w, "cookie_name") == 0)
        vyx_put_cookie(v, "1", NULL, "/", NULL, 0);
    else if (strcmp(w, "cookie_value") == 0)
        vyx_put_cookie("sid", v, NULL, "/", NULL, 0);
    else if (strcmp(w, "cookie_expires") == 0)
        vyx_put_cookie("sid", "1", v, "/", NULL, 0);
    else if (strcmp(w, "cookie_path") == 0)
        vyx_put_cookie("sid", "1", NULL, v, NULL, 0);
    else if (strcmp(w, "cookie_domain") == 0)
        vyx_put_cookie("sid", "1", NULL, "/", v, 0);
    else if (strcmp(w, "set_name") == 0)
        vyx_set_cookie(v, "1", 60, "/", NULL, VYX_HTTPONLY);
    else if (strcmp(w, "set_value") == 0)
        vyx_set_cookie("sid", v, 60, "/", NULL, VYX_HTTPONLY);
    else if (strcmp(w, "set_path") == 0)
        vyx_set_cookie("sid", "1", 60, v, NULL, VYX_HTTPONLY);
    else if (strcmp(w, "set_domain") == 0)
        vyx_set_cookie("sid", "1", 60, "/", v, VYX_HTTPONLY);
    vyx_content_header(strcmp(w, "content") == 0 ? v : "text/plain");
    fputs("intact\n", stdout);
    vyx_freeall();
    return 0;
}
