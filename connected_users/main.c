/* connected_users: a CGI page that counts the lines of ./syslog mentioning
 * "MAC", i.e. the users the access point saw, and says so in French.
 * The request itself is ignored. */
#include <stdio.h>
#include <stdlib.h>

#include "vyx.h"

int main(void)
{
    char line[81];
    int count = 0; /* stays 0 when the pipeline prints nothing */
    FILE *p = popen("grep MAC ./syslog | wc -l", "r");

    if (!p) {
        perror("popen");
        /* Nothing was answered: a zero status would pass this off as a
         * served page. */
        return EXIT_FAILURE;
    }
    while (fgets(line, sizeof line, p))
        count = (int)strtol(line, NULL, 10);
    pclose(p);

    vyx_html_header();
    vyx_html_begin("Nombre d'utilisateurs connectes");
    puts("<pre>");
    printf("Le nombre d'utilisateurs connectes est %d \n", count);
    puts("</pre>");
    vyx_html_end();
    /* A page cut short by a write error must not look like success. */
    return fflush(stdout) == 0 && !ferror(stdout) ? EXIT_SUCCESS : EXIT_FAILURE;
}
