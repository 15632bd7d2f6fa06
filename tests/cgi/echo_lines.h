/* What the echo test programs share: one line per list pair, "KIND
 * NAME=VALUE\n", with every byte outside the visible ASCII range, and '%'
 * and '=', written as %xx, so that each line reads back unambiguously
 * whatever the request carried. Included by one program each; not a
 * library of its own. */
#ifndef VYX_TESTS_ECHO_LINES_H
#define VYX_TESTS_ECHO_LINES_H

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

#endif
