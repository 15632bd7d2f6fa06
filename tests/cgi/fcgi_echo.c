/* The request echo in the loop that serves as CGI and as FastCGI alike.
 *
 * Each answer starts with the library's state as the request found it
 * ("state errno=E maxdata=M"), then one line per form pair and cookie with
 * bytes outside visible ASCII, '%' and '=' written as %xx. Form fields whose
 * names start with '_' make the program misbehave the way real programs do,
 * so that the tests can show the next request is not affected:
 *   _env=NAME     prints "env NAME=value" or "env NAME unset"
 *   _setenv=NAME  sets NAME=set in the environment
 *   _maxdata=N    changes vyx_def_maxdata
 *   _relaxed=1    turns vyx_def_relaxed and vyx_def_multipart on
 *   _keep=1       skips vyx_freeall()
 *   _big=N        writes N more bytes of 'x' (N up to 16 MiB)
 *   _exit=N       ends the process with exit(N) in the middle of the answer
 *   _sleep=MS     sleeps that many milliseconds before answering
 *   _fork=1       forks a child that ends with exit(127) in the middle of
 *                 the answer, waits for it, then writes "forked"
 * With FCGI_ECHO_OWN_TERM set in its environment the program installs a
 * SIGTERM handler of its own before the loop, and exits with status 0 only
 * if that handler ran.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "echo_lines.h"
#include "vyx.h"

static void misbehave(int *keep)
{
    const char *v;
    if ((v = vyx_getvalue("_env")) != NULL) {
        const char *e = getenv(v);
        printf("env %s%s%s\n", v, e ? "=" : " unset", e ? e : "");
    }
    if ((v = vyx_getvalue("_setenv")) != NULL)
        setenv(v, "set", 1);
    if ((v = vyx_getvalue("_maxdata")) != NULL)
        vyx_def_maxdata = atoi(v);
    if (vyx_getvalue("_relaxed") != NULL)
        vyx_def_relaxed = vyx_def_multipart = 1;
    if ((v = vyx_getvalue("_big")) != NULL) {
        long n = atol(v);
        for (; n > 0 && n <= 16L << 20; --n)
            putchar('x');
    }
    if ((v = vyx_getvalue("_exit")) != NULL) {
        printf("exiting\n");
        exit(atoi(v));
    }
    if ((v = vyx_getvalue("_sleep")) != NULL)
        usleep((useconds_t)atol(v) * 1000);
    if (vyx_getvalue("_fork") != NULL) {
        pid_t child;
        printf("forking\n");
        fflush(stdout); /* else the child's exit() writes it again */
        child = fork();
        if (child == 0)
            exit(127);
        if (child > 0)
            waitpid(child, NULL, 0);
        printf("forked\n");
    }
    *keep = vyx_getvalue("_keep") != NULL;
}

static volatile sig_atomic_t own_term_ran;

static void own_term(int sig)
{
    (void)sig;
    own_term_ran = 1;
}

int main(void)
{
    int own = getenv("FCGI_ECHO_OWN_TERM") != NULL;
    if (own) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = own_term;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, NULL);
    }
    while (vyx_accept() >= 0) {
        int errno_before = vyxerrno, keep = 0;
        if (vyx_init() != 0) {
            vyx_status_header("400 Bad Request");
            vyx_content_header("text/plain");
            printf("state errno=%d maxdata=%d\n", errno_before,
                   vyx_def_maxdata);
            printf("%s\n", vyx_strerror());
        } else {
            vyx_content_header("text/plain");
            printf("state errno=%d maxdata=%d\n", errno_before,
                   vyx_def_maxdata);
            put_list("form", vyx_Formdata);
            put_list("cookie", vyx_Cookies);
            misbehave(&keep);
        }
        fflush(stdout);
        if (!keep)
            vyx_freeall();
    }
    if (vyxerrno != 0) /* no socket: a wrong setting, said on stderr */
        return 1;
    return own && !own_term_ran ? 9 : 0;
}
