/* The least a program can do to answer the connected-users page: the same
 * pipeline, read and page, written with plain stdio. connected_users is
 * timed against it. */
#include <stdio.h>
#include <stdlib.h>

int main(void)
{
    char line[81];
    int count = 0;
    FILE *p = popen("grep MAC ./syslog | wc -l", "r");
    if (!p)
        return 1;
    while (fgets(line, sizeof line, p))
        count = (int)strtol(line, NULL, 10);
    pclose(p);
    printf(
        "Content-type: text/html\n\n<HTML>\n<HEAD>\n"
        "<TITLE>Nombre d'utilisateurs connectes</TITLE>\n</HEAD>\n<BODY>\n"
        "<pre>\nLe nombre d'utilisateurs connectes est %d \n</pre>\n"
        "</BODY>\n</HTML>\n",
        count);
    return 0;
}
