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
 * A request with ECHO_SPOOL=N among its variables is read with uploads
 * spooled past N bytes (vyx_def_relaxed, vyx_def_multipart, vyx_def_spool),
 * and its answer lists each file as "file NAME=FILENAME|SIZE|WHERE|SUM",
 * WHERE "memory" or "spooled" and SUM the sum of its bytes, or, refused,
 * gives the detail of the refusal.
 *   _status=TEXT  writes "Status: TEXT" by hand as the head's first line
 *   _sleep=MS     sleeps that many milliseconds before answering
 *   _hang=MS      sleeps that many milliseconds before writing anything,
 *                 the answer's head included
 *   _fork=1       forks a child that ends with exit(127) in the middle of
 *                 the answer, waits for it, then writes "forked"; with
 *                 _fork=raw the child comes from the clone system call,
 *                 so no fork handler runs, and writes a line of its own
 *                 before its exit()
 *   _child=MS     before anything is written, forks a child that sleeps
 *                 MS milliseconds (in a session of its own with
 *                 _setsid=1), and sleeps as long itself
 * With FCGI_ECHO_OWN_TERM set in its environment the program installs a
 * SIGTERM handler of its own before the loop, and exits with status 0 only
 * if that handler ran.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unistd.h>

#include "echo_lines.h"
#include "vyx.h"

static unsigned long sum_of(const vyxfile *f)
{
    unsigned long sum = 0;
    unsigned char buf[4096];
    size_t i;
    long n;
    off_t at = 0;
    if (f->fd < 0) {
        for (i = 0; i < f->size; i++)
            sum += (unsigned char)f->data[i];
        return sum;
    }
    while ((n = pread(f->fd, buf, sizeof buf, at)) > 0) {
        for (i = 0; i < (size_t)n; i++)
            sum += buf[i];
        at += n;
    }
    return sum;
}

static void put_files(void)
{
    vyxnode *n;
    for (n = vyx_firstnode(vyx_Files); n; n = vyx_nextnode(vyx_Files)) {
        const vyxfile *f = (const vyxfile *)n->value;
        printf("file ");
        put_text(n->name);
        putchar('=');
        put_text(f->filename);
        printf("|%lu|%s|%lu\n", (unsigned long)f->size,
               f->fd >= 0 ? "spooled" : "memory", sum_of(f));
    }
}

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
        if (strcmp(vyx_getvalue("_fork"), "raw") == 0) {
            child = (pid_t)syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
            if (child == 0)
                printf("the child wrote this\n");
        } else {
            child = fork();
        }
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
        const char *spool = getenv("ECHO_SPOOL");
        if (spool) {
            vyx_def_relaxed = vyx_def_multipart = 1;
            vyx_def_spool = atoi(spool);
        }
        if (vyx_init() != 0) {
            vyx_status_header("400 Bad Request");
            vyx_content_header("text/plain");
            printf("state errno=%d maxdata=%d\n", errno_before,
                   vyx_def_maxdata);
            printf("%s\n", vyx_strerror());
            if (spool)
                printf("%s\n", vyx_errdetail());
        } else {
            const char *hang = vyx_getvalue("_hang");
            const char *child = vyx_getvalue("_child");
            if (child) {
                int own = vyx_getvalue("_setsid") != NULL;
                if (fork() == 0) {
                    if (own)
                        setsid();
                    usleep((useconds_t)atol(child) * 1000);
                    _exit(0);
                }
                usleep((useconds_t)atol(child) * 1000);
            }
            if (hang)
                usleep((useconds_t)atol(hang) * 1000);
            if (vyx_getvalue("_status"))
                printf("Status: %s\r\n", vyx_getvalue("_status"));
            vyx_content_header("text/plain");
            printf("state errno=%d maxdata=%d\n", errno_before,
                   vyx_def_maxdata);
            put_list("form", vyx_Formdata);
            put_list("cookie", vyx_Cookies);
            if (spool)
                put_files();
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
