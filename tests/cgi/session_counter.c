/* A visitor's counter kept in a session, in the loop that serves as CGI and
 * as FastCGI alike. Each answer is one line,
 *     n=N mark=M host=H
 * N the visits of this session counted with this one, M the session's mark
 * ("-" when it has none) and H the value of COUNTER_HOST ("-" unset), so
 * that a test behind several hosts sees which one answered. The session
 * folder is COUNTER_SESSIONS. Query fields:
 *   mark=M     sets the session's mark
 *   forget=1   skips vyx_freeall() after the answer, as a careless program
 *              would, leaving the session unsaved and locked to the library
 */
#include <stdio.h>
#include <stdlib.h>

#include "vyx.h"

static void answer(void)
{
    const char *dir = getenv("COUNTER_SESSIONS"), *host = getenv("COUNTER_HOST");
    const char *n, *mark;
    char count[32];

    if (vyx_session_start(dir) != 0) {
        vyx_error_page(500, vyx_errdetail());
        return;
    }
    n = vyx_session_get("n");
    snprintf(count, sizeof count, "%ld", (n ? atol(n) : 0) + 1);
    vyx_session_set("n", count);
    if ((mark = vyx_getvalue("mark")) != NULL)
        vyx_session_set("mark", mark);
    mark = vyx_session_get("mark");
    vyx_content_header("text/plain");
    printf("n=%s mark=%s host=%s\n", count, mark ? mark : "-",
           host ? host : "-");
}

int main(void)
{
    while (vyx_accept() >= 0) {
        int forget;
        if (vyx_init() == 0)
            answer();
        else
            vyx_error_page(vyx_http_status(vyxerrno), vyx_strerror());
        fflush(stdout);
        forget = vyx_getvalue("forget") != NULL;
        if (!forget)
            vyx_freeall();
    }
    return vyxerrno != 0;
}
