/* A CGI program that answers with what vyx read from its request: one line
 * per form pair and per cookie, in list order, as plain text.
 *
 * Names and values are printed with every byte outside the visible ASCII
 * range, and '%' and '=', as %xx, so that each line reads back unambiguously
 * whatever the request carried. A request vyx refuses gets a 400 answer with
 * the library's message. */
#include <stdio.h>

#include "vyx.h"

static void put_text(const char *s)
{
    const unsigned char *p = (const unsigned char *)s;
    for (; *p; ++p) {
        if (*p > ' ' && *p < 0x7f && *p != '%' && *p != '=')
            putchar(*p);
        else
            printf("%%%02x", *p);
    }
}

static void put_list(const char *kind, vyxlist *list)
{
    vyxnode *n;
    if (!list)
        return;
    for (n = vyx_firstnode(list); n; n = vyx_nextnode(list)) {
        printf("%s ", kind);
        put_text(n->name);
        putchar('=');
        put_text((const char *)n->value);
        putchar('\n');
    }
}

int main(void)
{
    if (vyx_init() != 0) {
        vyx_status_header("400 Bad Request");
        vyx_content_header("text/plain");
        printf("%s\n", vyx_strerror());
    } else {
        vyx_content_header("text/plain");
        put_list("form", vyx_Formdata);
        put_list("cookie", vyx_Cookies);
    }
    fflush(stdout);
    vyx_freeall();
    return 0;
}
