/* The floor of the FastCGI benchmark: a responder that does only what the
 * protocol asks, with no library, to measure the library's own cost
 * against. It listens on VYX_LISTEN (unix:PATH or tcp:ADDRESS:PORT, the
 * address numeric IPv4), forks VYX_WORKERS processes after listening as the
 * library's pool does, reads each request's records up to the empty STDIN
 * record, answers fixed_page.h's page in one write, and keeps the
 * connection for the next request when the server asked for that. The
 * parameters are read and not looked at: the answer never depends on them. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixed_page.h"

enum { BEGIN = 1, END = 3, PARAMS = 4, STDIN = 5, STDOUT = 6, KEEP = 1 };

static const char page[] = FIXED_PAGE_HEAD FIXED_PAGE_BODY;

/* The whole answer, records and all, with the request id patched in. */
static unsigned char answer[8 + sizeof page - 1 + 8 + 16];
static size_t answer_len;

static void put_header(unsigned char *h, int type, size_t len)
{
    h[0] = 1;
    h[1] = (unsigned char)type;
    h[2] = h[3] = 0;
    h[4] = (unsigned char)(len >> 8);
    h[5] = (unsigned char)len;
    h[6] = h[7] = 0;
}

static void make_answer(void)
{
    size_t n = sizeof page - 1;
    put_header(answer, STDOUT, n);
    memcpy(answer + 8, page, n);
    put_header(answer + 8 + n, STDOUT, 0);
    put_header(answer + 16 + n, END, 8);
    memset(answer + 24 + n, 0, 8); /* app status 0, request complete */
    answer_len = 32 + n;
}

static void set_id(unsigned id)
{
    size_t n = sizeof page - 1, at[3] = {0, 8 + n, 16 + n};
    for (int i = 0; i < 3; i++) {
        answer[at[i] + 2] = (unsigned char)(id >> 8);
        answer[at[i] + 3] = (unsigned char)id;
    }
}

/* One connection's input: a record is at most 8 + 65535 + 255 bytes. */
static unsigned char in[1 << 17];
static size_t pos, end;

/* At least n bytes buffered at in + pos; 0 when the peer closed. */
static int need(int fd, size_t n)
{
    if (end - pos >= n)
        return 1;
    memmove(in, in + pos, end - pos);
    end -= pos;
    pos = 0;
    while (end < n) {
        ssize_t r = read(fd, in + end, sizeof in - end);
        if (r <= 0)
            return 0;
        end += (size_t)r;
    }
    return 1;
}

static int write_all(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return 0;
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

/* Serves requests on fd until the server closes it or asks for no more;
 * between requests on a kept connection it gives the connection up when
 * another one waits, as one process serves one connection at a time. */
static void serve(int fd, int lfd)
{
    pos = end = 0;
    for (;;) {
        unsigned id = 0;
        int keep = 0, body_ended = 0;
        while (!body_ended) {
            if (!need(fd, 8))
                return;
            unsigned char *h = in + pos;
            unsigned rid = (unsigned)h[2] << 8 | h[3];
            size_t len = (size_t)h[4] << 8 | h[5], total = 8 + len + h[6];
            if (!need(fd, total))
                return;
            h = in + pos;
            if (h[1] == BEGIN && len >= 8) {
                id = rid;
                keep = h[10] & KEEP;
            } else if (h[1] == STDIN && rid == id && id && len == 0) {
                body_ended = 1;
            }
            pos += total;
        }
        set_id(id);
        if (!write_all(fd, answer, answer_len) || !keep)
            return;
        if (pos == end) {
            struct pollfd p[2] = {{fd, POLLIN, 0}, {lfd, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || !(p[0].revents & (POLLIN | POLLHUP)))
                return;
        }
    }
}

static int listen_on(const char *where)
{
    int fd = -1;
    if (strncmp(where, "unix:", 5) == 0) {
        struct sockaddr_un a = {.sun_family = AF_UNIX};
        if (strlen(where + 5) >= sizeof a.sun_path)
            return -1;
        strcpy(a.sun_path, where + 5);
        unlink(a.sun_path);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0)
            return -1;
    } else if (strncmp(where, "tcp:", 4) == 0) {
        char host[64];
        const char *colon = strrchr(where + 4, ':');
        struct sockaddr_in a = {.sin_family = AF_INET};
        int one = 1;
        if (!colon || (size_t)(colon - where - 4) >= sizeof host)
            return -1;
        memcpy(host, where + 4, (size_t)(colon - where - 4));
        host[colon - where - 4] = '\0';
        a.sin_port = htons((unsigned short)atoi(colon + 1));
        if (inet_pton(AF_INET, host, &a.sin_addr) != 1)
            return -1;
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(fd, (struct sockaddr *)&a, sizeof a) != 0)
            return -1;
    }
    if (fd < 0 || listen(fd, SOMAXCONN) != 0)
        return -1;
    return fd;
}

int main(void)
{
    const char *where = getenv("VYX_LISTEN"), *w = getenv("VYX_WORKERS");
    int workers = w ? atoi(w) : 1, lfd;
    if (!where || (lfd = listen_on(where)) < 0 || workers < 1 ||
        workers > 256) {
        fprintf(stderr,
                "fcgi_floor: VYX_LISTEN=unix:PATH or "
                "tcp:ADDRESS:PORT that can be opened, VYX_WORKERS "
                "1 to 256\n");
        return 1;
    }
    make_answer();
    /* A server that gave a connection up (its client left) costs that
     * connection, not the process. */
    signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < workers; i++)
        if (fork() == 0) {
            /* Workers end with the parent, which a stop ends. */
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() == 1)
                return 0;
            for (;;) {
                int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
                if (fd >= 0) {
                    serve(fd, lfd);
                    close(fd);
                }
            }
        }
    while (wait(NULL) > 0) {
    }
    return 0;
}
