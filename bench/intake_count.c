/* Form intake for instruction counts under callgrind: copies the form file
 * named first into a buffer and parses it into a fresh list, as many times
 * as the second argument says (default 10), then looks up NAMES names of
 * its first list ("field_0".. and "missing_0".., half absent), 100 rounds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vyx.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FORM [ROUNDS [lookup]]\n", argv[0]);
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    static char body[1 << 21];
    size_t n = fread(body, 1, sizeof body - 1, f);
    fclose(f);
    int rounds = argc > 2 ? atoi(argv[2]) : 10;
    int lookups = argc > 3;
    char *buf = malloc(n + 1);
    if (!buf)
        return 1;
    long found = 0;
    for (int i = 0; i < (lookups ? 1 : rounds); ++i) {
        memcpy(buf, body, n);
        buf[n] = '\0';
        vyxlist *l = vyx_newlist();
        if (!l || vyx_parsecgibuf(l, buf) != 0)
            return 1;
        if (lookups) {
            static char names[2000][32];
            for (int k = 0; k < 1000; ++k) {
                snprintf(names[k], sizeof names[k], "field_%d", k);
                snprintf(names[1000 + k], sizeof names[k], "missing_%d", k);
            }
            for (int r = 0; r < rounds; ++r)
                for (int k = 0; k < 2000; ++k)
                    found += vyx_fetchnode(l, names[k]) != NULL;
        }
        vyx_freedata(l);
        free(l);
    }
    free(buf);
    printf("%ld\n", found);
    return 0;
}
