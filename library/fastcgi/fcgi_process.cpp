// The FastCGI process: the choice between CGI and FastCGI at the first
// vyx_accept(), the listening socket, the workers and stopping. Started as
// CGI the loop runs once; started on a listening socket it serves one
// request after another.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fastcgi/fcgi.h"

using namespace fcgi;

namespace {

enum class Mode { Unknown, Cgi, CgiDone, FastCgi };

struct Process {
    Mode mode = Mode::Unknown;
    int listen_fd = -1; // -1: serve the one connection given, then stop
    bool atexit_done = false;
    long max_requests = 0; // VYX_MAX_REQUESTS; 0: no limit
    long served = 0;       // requests this process began
};

Process proc;

} // namespace

volatile std::sig_atomic_t fcgi::stop_requested = 0;

// Set by SIGHUP where it means a reload: the keeper's, or a process's that
// serves alone and left SIGHUP to its default.
static volatile std::sig_atomic_t reload_requested = 0;

// Waits like poll() between requests, but a SIGTERM or SIGHUP can never
// slip in between the look at the flags and the wait and leave the process
// waiting forever: the signals stay blocked until ppoll() lets them in
// atomically. A stop or reload gives -1 with EINTR.
static int poll_between_requests(pollfd *p, nfds_t n, int timeout_ms) noexcept
{
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGHUP);
    sigprocmask(SIG_BLOCK, &term, &old);
    int r = -1;
    errno = EINTR;
    if (!stop_requested && !reload_requested) {
        timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
        r = ppoll(p, n, timeout_ms < 0 ? nullptr : &ts, &old);
    }
    int saved = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return r;
}

static long now_ms() noexcept;

// ---- idle kept connections
// ---------------------------------------------------

namespace {

// A kept connection is the server's to close. Closed here while the server
// may already be sending its next request on it, that request fails, and
// nginx counts the failure against the host (max_fails): with one host
// down, the others could be taken out too. So a process keeps its idle kept
// connections open, serves whichever brings a request, and takes new
// connections in between; one process still serves one request at a time.
struct Parked {
    int fd;
    std::size_t skip; // conn.skip when it was set aside
    long since_ms;    // idle since
};
constexpr int max_parked = 64; // beyond, the longest idle one is closed
Parked parked[max_parked];     // in the order they were set aside
int parked_count = 0;
bool listen_first = false; // takes turns with idle ones, so neither starves

} // namespace

static void drop_parked(int i) noexcept
{
    close(parked[i].fd);
    --parked_count;
    for (int j = i; j < parked_count; ++j)
        parked[j] = parked[j + 1];
}

static void park_connection() noexcept
{
    if (parked_count == max_parked)
        drop_parked(0);
    parked[parked_count++] = {conn.fd, conn.skip, now_ms()};
    conn.fd = -1; // kept open: close_connection() only resets the rest
    close_connection();
}

static void unpark_connection(int i) noexcept
{
    Parked p = parked[i];
    --parked_count;
    for (int j = i; j < parked_count; ++j)
        parked[j] = parked[j + 1];
    open_connection(p.fd);
    conn.kept = true;
    conn.skip = p.skip;
}

// The one connection given (no listening socket): waits on it alone; false
// when it idled past the time limit, or a stop came (it is closed).
static bool wait_given() noexcept
{
    pollfd p{conn.fd, POLLIN, 0};
    if (poll_between_requests(&p, 1, conn.timeout_ms) > 0)
        return true;
    close_connection();
    return false;
}

// Asked once: a unix socket has no use for TCP's options, and a system
// call per connection counts.
static bool listening_on_tcp() noexcept
{
    static int tcp = -1;
    if (tcp < 0) {
        sockaddr_storage a{};
        socklen_t n = sizeof a;
        tcp = getsockname(proc.listen_fd, reinterpret_cast<sockaddr *>(&a),
                          &n) == 0 &&
              (a.ss_family == AF_INET || a.ss_family == AF_INET6);
    }
    return tcp == 1;
}

// Takes a waiting connection; 1 when there was none after all (another
// worker took it), -1 on a failure that ends the loop.
static int accept_next() noexcept
{
    int fd = accept4(proc.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        // An answer goes out in more than one write (the output, then its
        // end): with Nagle's delay on a TCP connection, the end would wait
        // for the server's delayed acknowledgement, some 40 ms per request
        // on a kept connection.
        if (listening_on_tcp()) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        open_connection(fd);
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
        errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
        errno == ENOBUFS || errno == ENOMEM) {
        if (errno == EMFILE || errno == ENFILE)
            usleep(10000); // let descriptors come free
        return 1;
    }
    set_error(Err::System);
    return -1;
}

static bool draining() noexcept;

// How long a worker a reload retired still serves its idle kept
// connections: as long as the server sends requests on them, pausing no
// longer than drain_idle_ms, and for drain_ms at most. A server that sends
// a request on a kept connection its backend has just closed fails it
// (nginx retries only those that can be repeated safely); under load, nginx
// closes the connection itself after a number of requests
// (keepalive_requests).
constexpr int drain_idle_ms = 1000;
constexpr long drain_ms = 5000;

// What is left of drain_ms, counted from the first look.
static long drain_left(long now) noexcept
{
    static long until = 0;
    if (!until)
        until = now + drain_ms;
    return until > now ? until - now : 0;
}

static bool drain_over() noexcept
{
    return parked_count == 0 || drain_left(now_ms()) == 0;
}

// Makes conn the connection to read the next records from: the one in hand
// while it is new or has bytes buffered, else whichever idle kept connection
// brings a request or new connection comes first. -1 when none is to come
// (a stop, or the one given connection is done); idle ones are closed then.
// The listening socket does not block (see choose_mode), so a worker that
// lost the race for a connection goes back to the wait, where a stop still
// reaches it. Under load a connection is usually waiting already: it is
// taken at once, and the wait (three system calls) is only for when none is.
static int connect_next() noexcept
{
    for (;;) {
        if (conn.fd >= 0 && (!conn.kept || conn.in_pos < conn.in_end))
            return 0;
        if (conn.fd >= 0 && proc.listen_fd < 0)
            return wait_given() ? 0 : -1;
        if (conn.fd >= 0)
            park_connection();
        bool drain = draining();
        if ((stop_requested && !drain) || reload_requested ||
            proc.listen_fd < 0 || (drain && drain_over())) {
            while (parked_count > 0)
                drop_parked(parked_count - 1);
            return -1;
        }
        // Under load a connection is usually waiting already: with no idle
        // one to take turns with, it is taken before any wait.
        if (!drain && parked_count == 0) {
            int accepted = accept_next();
            if (accepted <= 0)
                return accepted;
        }
        // Until the longest idle one reaches its limit. A worker that a
        // reload retired takes no new connection and keeps an idle one for
        // a moment only.
        long now = now_ms();
        long limit = drain ? drain_idle_ms : conn.timeout_ms;
        int timeout = drain ? static_cast<int>(drain_left(now)) : -1;
        pollfd p[max_parked + 1];
        for (int i = 0; i < parked_count; ++i) {
            p[i] = {parked[i].fd, POLLIN, 0};
            long left = parked[i].since_ms + limit - now;
            if (timeout < 0 || left < timeout)
                timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        p[parked_count] = {proc.listen_fd, POLLIN, 0};
        nfds_t n = static_cast<nfds_t>(parked_count + (drain ? 0 : 1));
        // A draining worker has its stop already: a plain wait.
        int r = drain ? poll(p, n, timeout)
                      : poll_between_requests(p, n, timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            set_error(Err::System);
            return -1;
        }
        int ready = -1; // an idle connection that brings something
        for (int i = 0; i < parked_count && ready < 0; ++i)
            if (p[i].revents & (POLLIN | POLLHUP | POLLERR))
                ready = i;
        bool waiting = !drain && (p[parked_count].revents & POLLIN);
        if (ready >= 0 && !(waiting && listen_first)) {
            listen_first = true;
            unpark_connection(ready);
            return 0;
        }
        if (waiting) {
            listen_first = false;
            int accepted = accept_next();
            if (accepted <= 0)
                return accepted;
            continue;
        }
        now = now_ms();
        for (int i = parked_count - 1; i >= 0; --i)
            if (now - parked[i].since_ms >= limit)
                drop_parked(i);
    }
}

// ---- the pool's figures
// ------------------------------------------------------

namespace {

constexpr int max_workers = 256;

// What every process of the pool sees: a shared anonymous mapping made
// before the first fork. Each worker writes its own slot; the counters are
// atomic.
struct Slot {
    std::atomic<int> pid;
    std::atomic<long> started_ms; // 0: idle
    char method[16];
    char uri[240];
};
struct Figures {
    long start_time;
    std::atomic<long> accepted, max_active, replaced, timed_out;
    std::atomic<int> reloading;  // the stop the workers get is a reload's
    Slot slots[max_workers + 1]; // the last: a process serving alone
};

Figures *figures = nullptr;
int my_slot = max_workers;
long request_timeout_ms = 0;       // VYX_REQUEST_TIMEOUT_MS; 0: none
const char *status_path = nullptr; // VYX_STATUS, in status_text
char status_text[256];

} // namespace

static long now_ms() noexcept
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L + 1;
}

static bool make_figures() noexcept
{
    void *m = mmap(nullptr, sizeof(Figures), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return false;
    figures = new (m) Figures{};
    figures->start_time = static_cast<long>(std::time(nullptr));
    return true;
}

static int count_active() noexcept
{
    int n = 0;
    for (Slot &s : figures->slots)
        n += s.pid.load() != 0 && s.started_ms.load() != 0;
    return n;
}

static int count_workers() noexcept
{
    int n = 0;
    for (Slot &s : figures->slots)
        n += s.pid.load() != 0;
    return n;
}

// A worker stopped by a reload serves its idle kept connections for a
// while (see drain_ms); a stop ends it at once.
static bool draining() noexcept
{
    return stop_requested && figures && figures->reloading.load();
}

static void copy_text(char *dst, std::size_t cap, const char *src) noexcept
{
    std::size_t i = 0;
    for (; src && src[i] && i + 1 < cap; ++i)
        dst[i] = src[i];
    dst[i] = '\0';
}

static void request_began() noexcept
{
    Slot &s = figures->slots[my_slot];
    // A worker's slot has its pid from the start; a process serving alone
    // fills its own in at its first request.
    if (!s.pid.load())
        s.pid = static_cast<int>(getpid());
    copy_text(s.method, sizeof s.method, std::getenv("REQUEST_METHOD"));
    const char *uri = std::getenv("REQUEST_URI");
    copy_text(s.uri, sizeof s.uri, uri ? uri : std::getenv("SCRIPT_NAME"));
    s.started_ms = now_ms();
    ++figures->accepted;
    long active = count_active();
    long seen = figures->max_active.load();
    while (active > seen &&
           !figures->max_active.compare_exchange_weak(seen, active)) {
    }
}

static void request_ended() noexcept
{
    if (figures)
        figures->slots[my_slot].started_ms = 0;
}

// The library's own answer for the status path: JSON, or the OpenMetrics
// text for ?openmetrics.
static void answer_status() noexcept
{
    const char *q = std::getenv("QUERY_STRING");
    bool om = q && std::strcmp(q, "openmetrics") == 0;
    long active = count_active(), all = count_workers();
    long idle = all - active;
    if (om) {
        std::printf(
            "Content-Type: application/openmetrics-text; "
            "version=1.0.0; charset=utf-8\r\n"
            "Cache-Control: no-store\r\n\r\n");
        std::printf(
            "# TYPE vyx_start_time gauge\n# UNIT vyx_start_time seconds\n"
            "vyx_start_time_seconds %ld\n",
            figures->start_time);
        std::printf("# TYPE vyx_accepted counter\nvyx_accepted_total %ld\n",
                    figures->accepted.load());
        std::printf("# TYPE vyx_active gauge\nvyx_active %ld\n", active);
        std::printf("# TYPE vyx_idle gauge\nvyx_idle %ld\n", idle);
        std::printf("# TYPE vyx_max_active gauge\nvyx_max_active %ld\n",
                    figures->max_active.load());
        std::printf("# TYPE vyx_replaced counter\nvyx_replaced_total %ld\n",
                    figures->replaced.load());
        std::printf("# TYPE vyx_timed_out counter\nvyx_timed_out_total %ld\n",
                    figures->timed_out.load());
        std::printf("# EOF\n");
        return;
    }
    std::printf(
        "Content-Type: application/json\r\nCache-Control: no-store"
        "\r\n\r\n");
    std::printf(
        "{\"start_time\": %ld, \"accepted\": %ld, \"active\": %ld, "
        "\"idle\": %ld, \"max_active\": %ld, \"replaced\": %ld, "
        "\"timed_out\": %ld}\n",
        figures->start_time, figures->accepted.load(), active, idle,
        figures->max_active.load(), figures->replaced.load(),
        figures->timed_out.load());
}

static bool is_status_request() noexcept
{
    const char *name = std::getenv("SCRIPT_NAME");
    return status_path && name && std::strcmp(name, status_path) == 0;
}

static void reload_alone() noexcept;

static int serve_next() noexcept
{
    for (;;) {
        if (stop_requested && !draining())
            return -1;
        // A connection taken and not yet begun is served first.
        if (reload_requested && conn.fd < 0)
            reload_alone();
        if (connect_next() != 0) {
            if (reload_requested && !stop_requested)
                continue;
            return -1;
        }
        if (read_request() != Next::Request)
            continue;
        if (figures)
            request_began();
        if (!is_status_request())
            return 0;
        answer_status();
        request_ended();
        finish_request();
    }
}

// ---- the settings ----------------------------------------------------------

// A wrong setting is said once on stderr, naming it, and the first
// vyx_accept() fails with code 1: a service that cannot start must not look
// as if it ended well.
static int bad_setting(const char *name, const char *value,
                       const char *why) noexcept
{
    std::fprintf(stderr, "vyx: %s=%s: %s\n", name, value, why);
    errno = EINVAL;
    set_error(Err::System);
    return -1;
}

// The decimal number s in [low, high], digits only; false otherwise.
static bool parse_number(const char *s, long low, long high, long *out) noexcept
{
    long v = 0;
    if (!*s)
        return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9')
            return false;
        v = v * 10 + (*s - '0');
        if (v > high)
            return false;
    }
    if (v < low)
        return false;
    *out = v;
    return true;
}

// The number setting name in [low, high], or fallback when unset; -1 after
// saying what is wrong.
static int number_setting(const char *name, long fallback, long low, long high,
                          long *out) noexcept
{
    const char *s = std::getenv(name);
    if (!s || !*s) {
        *out = fallback;
        return 0;
    }
    if (parse_number(s, low, high, out))
        return 0;
    char why[64];
    std::snprintf(why, sizeof why, "not a whole number from %ld to %ld", low,
                  high);
    return bad_setting(name, s, why);
}

// ---- opening the socket ----------------------------------------------------

// Each opener returns the listening socket, or -1 with *why set to what is
// wrong (nullptr: errno says it).
static int listen_unix(const char *path, const char **why) noexcept
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (!*path) {
        *why = "no socket path after unix:";
        return -1;
    }
    if (std::strlen(path) >= sizeof a.sun_path) {
        *why = "the socket path is longer than 107 bytes";
        return -1;
    }
    std::strcpy(a.sun_path, path);
    // A socket left by an earlier run is replaced; any other file is not
    // ours to remove.
    struct stat sb = {};
    if (lstat(path, &sb) == 0) {
        if (!S_ISSOCK(sb.st_mode)) {
            *why = "a file that is not a socket is in the way";
            return -1;
        }
        unlink(path);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

static int listen_tcp(const char *address, const char **why) noexcept
{
    // host:port, the host may be in brackets for IPv6: [::1]:9000.
    const char *colon = std::strrchr(address, ':');
    if (!colon || colon == address) {
        *why = "expected tcp:host:port";
        return -1;
    }
    long port = 0;
    if (!parse_number(colon + 1, 1, 65535, &port)) {
        *why = "the port is not a whole number from 1 to 65535";
        return -1;
    }
    char host[256];
    const char *h = address;
    std::size_t hl = static_cast<std::size_t>(colon - address);
    if (hl >= 2 && h[0] == '[' && h[hl - 1] == ']') {
        ++h;
        hl -= 2;
    }
    if (hl >= sizeof host) {
        *why = "the host name is too long";
        return -1;
    }
    std::memcpy(host, h, hl);
    host[hl] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, colon + 1, &hints, &res) != 0 || !res) {
        *why = "the host does not resolve";
        return -1;
    }
    int fd = -1;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
                    ai->ai_protocol);
        if (fd < 0)
            continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
            listen(fd, SOMAXCONN) == 0)
            break;
        int e = errno;
        close(fd);
        errno = e;
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// The socket VYX_LISTEN names, or -1 after saying why not.
static int open_listen(const char *address) noexcept
{
    const char *why = nullptr;
    int fd = -1;
    if (std::strncmp(address, "unix:", 5) == 0)
        fd = listen_unix(address + 5, &why);
    else if (std::strncmp(address, "tcp:", 4) == 0)
        fd = listen_tcp(address + 4, &why);
    else
        why = "expected unix:/path or tcp:host:port";
    if (fd >= 0)
        return fd;
    char text[160];
    if (!why) {
        int e = errno;
        std::snprintf(text, sizeof text, "cannot listen there: %s",
                      std::strerror(e));
        why = text;
    }
    bad_setting("VYX_LISTEN", address, why);
    return -1;
}

static bool is_listening_socket(int fd) noexcept
{
    int v = 0;
    socklen_t len = sizeof v;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) == 0 && v;
}

// ---- reloading -------------------------------------------------------------

namespace {

// How the program was started, read before anything can replace its file:
// a reload starts that file again as it is on disk then, with the same
// arguments and the environment it was started with.
struct StartedAs {
    char *path = nullptr;
    char *args = nullptr, *env = nullptr; // NUL-separated lists
    std::size_t args_len = 0, env_len = 0;
};
StartedAs started_as;

} // namespace

// The whole of a /proc file, malloc'd; nullptr when it cannot be read.
static char *read_proc(const char *name, std::size_t *len) noexcept
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // One byte stays free: every entry ends in a zero byte, the last too.
    std::size_t cap = 4096, n = 0;
    char *buf = static_cast<char *>(std::malloc(cap));
    for (ssize_t k = 1; buf && k > 0;) {
        if (n + 1 == cap) {
            char *more = static_cast<char *>(std::realloc(buf, cap * 2));
            if (!more)
                std::free(buf);
            buf = more;
            cap *= 2;
            continue;
        }
        k = read(fd, buf + n, cap - n - 1);
        if (k < 0 && errno == EINTR)
            k = 1;
        else if (k < 0) {
            std::free(buf);
            buf = nullptr;
        } else
            n += static_cast<std::size_t>(k);
    }
    close(fd);
    if (buf && n > 0 && buf[n - 1] != '\0')
        buf[n++] = '\0';
    *len = n;
    return buf;
}

// The path the program was started by, when absolute: a symbolic link
// stays one, so that a release deployed by turning a link is the one a
// reload starts. Otherwise the file the kernel ran, without the mark it
// gets once replaced.
static char *program_path() noexcept
{
    const char *given = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    if (given && given[0] == '/')
        return strdup(given);
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return nullptr;
    buf[n] = '\0';
    constexpr char gone[] = " (deleted)";
    std::size_t g = sizeof gone - 1;
    if (static_cast<std::size_t>(n) > g && std::strcmp(buf + n - g, gone) == 0)
        buf[n - g] = '\0';
    return strdup(buf);
}

static void remember_start() noexcept
{
    if (started_as.path)
        return;
    started_as.path = program_path();
    started_as.args = read_proc("/proc/self/cmdline", &started_as.args_len);
    started_as.env = read_proc("/proc/self/environ", &started_as.env_len);
}

// The NUL-separated list as an argv-style array with room for extra
// entries; nullptr without memory.
static char **list_of(char *text, std::size_t len, int extra) noexcept
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i)
        n += text[i] == '\0';
    char **out = static_cast<char **>(
        std::calloc(n + static_cast<std::size_t>(extra) + 1, sizeof *out));
    if (!out)
        return nullptr;
    std::size_t k = 0;
    for (std::size_t i = 0; i < len; i += std::strlen(text + i) + 1)
        out[k++] = text + i;
    return out;
}

// Starts the program's file afresh in this process, which keeps its pid,
// serving the listening socket fd as a service manager hands one over
// (descriptor 3, LISTEN_FDS and LISTEN_PID). Descriptors above it close on
// the way: the new program opens its own, and would otherwise inherit one
// more copy of each at every reload. Returns only when the start failed,
// with errno saying why and the descriptors as they were (bar the
// close-on-exec flag above 3).
static void exec_program(int fd) noexcept
{
    const StartedAs &s = started_as;
    if (!s.path || !s.args || !s.env || s.args_len == 0) {
        errno = ENOENT;
        return;
    }
    char **argv = list_of(s.args, s.args_len, 0);
    char **envp = list_of(s.env, s.env_len, 2);
    char fds[] = "LISTEN_FDS=1", pid[40];
    std::snprintf(pid, sizeof pid, "LISTEN_PID=%ld",
                  static_cast<long>(getpid()));
    if (!argv || !envp) {
        std::free(argv);
        std::free(envp);
        errno = ENOMEM;
        return;
    }
    auto handed_over = [](const char *e) {
        for (const char *name :
             {"LISTEN_PID=", "LISTEN_FDS=", "LISTEN_FDNAMES="})
            if (std::strncmp(e, name, std::strlen(name)) == 0)
                return true;
        return false;
    };
    std::size_t k = 0;
    for (char **e = envp; *e; ++e)
        if (!handed_over(*e))
            envp[k++] = *e;
    envp[k++] = fds;
    envp[k++] = pid;
    envp[k] = nullptr;

    std::fflush(nullptr);
    int flags3 = fcntl(3, F_GETFD), saved3 = -1;
    if (fd != 3) {
        if (flags3 >= 0)
            saved3 = fcntl(3, F_DUPFD_CLOEXEC, 4);
        dup2(fd, 3);
    } else {
        fcntl(3, F_SETFD, flags3 & ~FD_CLOEXEC);
    }
    close_range(4, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(s.path, argv, envp);
    int e = errno;
    if (fd != 3) {
        if (saved3 >= 0) {
            dup2(saved3, 3);
            close(saved3);
            fcntl(3, F_SETFD, flags3);
        } else {
            close(3);
        }
    } else {
        fcntl(3, F_SETFD, flags3);
    }
    std::free(argv);
    std::free(envp);
    errno = e;
}

// The one line a reload that did not happen leaves on stderr.
static void reload_failed(const char *what, const char *then) noexcept
{
    int e = errno;
    std::fprintf(stderr, "vyx: reload: %s %s: %s; %s\n", what,
                 started_as.path ? started_as.path : "the program's file",
                 std::strerror(e), then);
}

// A process serving alone reloads between requests: an idle kept
// connection goes (the server opens another), and while the new program
// starts, connections wait in the listening socket's queue.
static void reload_alone() noexcept
{
    reload_requested = 0;
    if (proc.listen_fd < 0)
        return;
    if (!started_as.path || access(started_as.path, X_OK) != 0) {
        if (!started_as.path)
            errno = ENOENT;
        reload_failed("cannot run", "serving on as before");
        return;
    }
    close_connection();
    exec_program(proc.listen_fd);
    reload_failed("cannot start", "serving on as before");
}

// ---- workers and stopping --------------------------------------------------

static void on_term(int)
{
    stop_requested = 1;
}

static void install_term() noexcept
{
    struct sigaction sa = {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a waiting accept() must see the stop
    sigaction(SIGTERM, &sa, nullptr);
}

// The program's own SIGTERM handler, which ours calls after noting the stop.
static struct sigaction program_term_handler;

static void on_term_too(int sig, siginfo_t *info, void *context)
{
    stop_requested = 1;
    const struct sigaction &p = program_term_handler;
    if (p.sa_flags & SA_SIGINFO)
        p.sa_sigaction(sig, info, context);
    else if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN)
        p.sa_handler(sig);
}

// SIGTERM lets the request in progress finish, then vyx_accept() returns -1.
// A handler the program installed itself still runs, and the stop is
// noted too: a process waiting between requests would otherwise never see
// the signal and wait until killed. An ignored SIGTERM stays ignored.
static void catch_term() noexcept
{
    struct sigaction old = {};
    if (sigaction(SIGTERM, nullptr, &old) != 0)
        return;
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
        install_term();
        return;
    }
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
        return;
    if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction == on_term_too)
        return;
    program_term_handler = old;
    struct sigaction sa = old;
    sa.sa_sigaction = on_term_too;
    // No SA_RESTART and no reset: a waiting accept() must see the stop,
    // each time.
    sa.sa_flags = (old.sa_flags | SA_SIGINFO) & ~(SA_RESTART | SA_RESETHAND);
    sigaction(SIGTERM, &sa, nullptr);
}

static void on_hup(int)
{
    reload_requested = 1;
}

// A process serving alone takes SIGHUP as a reload only where SIGHUP would
// otherwise end it: a handler of the program's own, or an ignored SIGHUP,
// stays as the program set it.
static void catch_hup_alone() noexcept
{
    struct sigaction old = {};
    if (sigaction(SIGHUP, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
        old.sa_handler != SIG_DFL)
        return;
    struct sigaction sa = {};
    sa.sa_handler = on_hup;
    sigemptyset(&sa.sa_mask);
    // The program's own calls are not cut short by it; the wait between
    // requests is, as ppoll() never restarts.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
}

namespace {

// The first process keeps count of the workers and never serves.
struct Keeper {
    pid_t pid;
    pid_t workers[max_workers]; // 0: a slot whose worker is gone
    timespec started[max_workers];
    int count;
    // The program's own handling, which each worker gets back.
    struct sigaction program_term, program_chld, program_hup;
    sigset_t program_mask;
    // What the keeper waits with: SIGTERM, SIGCHLD and SIGHUP let in.
    sigset_t sleeping;
};

} // namespace

// The keeper stops on SIGTERM and reloads on SIGHUP whatever the program
// set up: it never runs the program's code, so a handler of the program's
// would have nothing to act on here (the workers get theirs back). It
// sleeps in sigsuspend() with the three signals blocked in between, so
// that none can come after its look and before its sleep and be missed;
// SIGCHLD needs a handler to end the sleep.
static void become_keeper(Keeper &k) noexcept
{
    k.pid = getpid();
    sigaction(SIGTERM, nullptr, &k.program_term);
    install_term();
    struct sigaction wake = {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    sigaction(SIGCHLD, &wake, &k.program_chld);
    wake.sa_handler = on_hup;
    sigaction(SIGHUP, &wake, &k.program_hup);
    sigset_t all;
    sigemptyset(&all);
    for (int sig : {SIGTERM, SIGCHLD, SIGHUP})
        sigaddset(&all, sig);
    sigprocmask(SIG_BLOCK, &all, &k.program_mask);
    k.sleeping = k.program_mask;
    for (int sig : {SIGTERM, SIGCHLD, SIGHUP})
        sigdelset(&k.sleeping, sig);
}

// Gives the process back the program's own signal handling.
static void leave_keeper(const Keeper &k) noexcept
{
    sigaction(SIGTERM, &k.program_term, nullptr);
    sigaction(SIGCHLD, &k.program_chld, nullptr);
    sigaction(SIGHUP, &k.program_hup, nullptr);
    sigprocmask(SIG_SETMASK, &k.program_mask, nullptr);
}

// Forks a worker into slot (0 there when fork fails); true in the worker.
static bool start_worker(Keeper &k, pid_t *slot) noexcept
{
    int index = static_cast<int>(slot - k.workers);
    clock_gettime(CLOCK_MONOTONIC, &k.started[index]);
    pid_t p = fork();
    if (p == 0) {
        my_slot = index;
        figures->slots[index].started_ms = 0;
        figures->slots[index].pid = static_cast<int>(getpid());
        reload_requested = 0;
        leave_keeper(k);
        // Workers stop, gracefully, when their keeper is gone.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != k.pid)
            stop_requested = 1;
        return true;
    }
    if (p < 0)
        std::fprintf(stderr, "vyx: VYX_WORKERS=%d: cannot start a worker: %s\n",
                     k.count, std::strerror(errno));
    *slot = p > 0 ? p : 0;
    figures->slots[index].pid = static_cast<int>(*slot);
    return false;
}

// Ends each worker whose request has run past the time limit, saying so.
static void end_overdue() noexcept
{
    long now = now_ms();
    for (int i = 0; i < max_workers; ++i) {
        Slot &s = figures->slots[i];
        long started = s.started_ms.load();
        int pid = s.pid.load();
        if (!pid || !started || now - started <= request_timeout_ms)
            continue;
        std::fprintf(stderr,
                     "vyx: request ended after %ld ms, past "
                     "VYX_REQUEST_TIMEOUT_MS=%ld: %s %s\n",
                     now - started, request_timeout_ms, s.method, s.uri);
        s.started_ms = 0;
        ++figures->timed_out;
        kill(pid, SIGKILL);
    }
}

// Sleeps until a worker dies: its pid, or -1 once a stop or reload came or
// no worker is left.
static pid_t next_death(const Keeper &k, int *status) noexcept
{
    while (!stop_requested && !reload_requested) {
        pid_t dead = waitpid(-1, status, WNOHANG);
        if (dead > 0)
            return dead;
        if (dead != 0 && errno != EINTR)
            return -1;
        if (dead != 0)
            continue;
        if (!request_timeout_ms) {
            sigsuspend(&k.sleeping);
            continue;
        }
        // A tenth of the limit, or 100 ms at most, between looks.
        long step = request_timeout_ms / 10;
        if (step > 100)
            step = 100;
        if (step < 1)
            step = 1;
        timespec ts{0, step * 1000000L};
        ppoll(nullptr, 0, &ts, &k.sleeping);
        end_overdue();
    }
    return -1;
}

// Starts a worker in the place of the one that died; true in the new
// worker.
static bool replace_worker(Keeper &k, pid_t dead, int status) noexcept
{
    for (pid_t &w : k.workers) {
        if (w != dead)
            continue;
        w = 0;
        Slot &slot = figures->slots[&w - k.workers];
        slot.pid = 0;
        slot.started_ms = 0;
        ++figures->replaced;
        // A worker that dies at once every time must not turn into a fork
        // storm; one that ended well after a while (recycled) is replaced
        // at once.
        bool recycled = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        elapsed_ms(k.started[&w - k.workers]) >= 50;
        if (!recycled)
            usleep(100000);
        if (!stop_requested && start_worker(k, &w))
            return true;
    }
    return false;
}

// Passes the stop on, waits for every worker and ends the keeper with
// status.
[[noreturn]] static void stop_workers(const Keeper &k, int status) noexcept
{
    for (pid_t w : k.workers)
        if (w > 0)
            kill(w, SIGTERM);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    std::_Exit(status);
}

// Starts the program's file afresh in the keeper's place (see exec_program):
// the workers are told to stop, each after its request in progress, and
// the new keeper, the same process, starts workers of the new program; it
// reaps the old ones as they end and starts none in their place. When the
// file cannot run, nothing changes; when it cannot start, new workers of
// the running program take the old ones' places. True in such a worker.
static bool reload(Keeper &k) noexcept
{
    if (!started_as.path || access(started_as.path, X_OK) != 0) {
        if (!started_as.path)
            errno = ENOENT;
        reload_failed("cannot run", "the workers go on");
        return false;
    }
    figures->reloading = 1;
    for (pid_t &w : k.workers) {
        if (w <= 0)
            continue;
        kill(w, SIGTERM);
        Slot &slot = figures->slots[&w - k.workers];
        slot.pid = 0;
        slot.started_ms = 0;
        w = 0;
    }
    // A stop that came meanwhile is let in while the keeper's handler
    // still takes it.
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, &k.sleeping, &blocked);
    if (stop_requested) {
        figures->reloading = 0;
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        return false;
    }
    leave_keeper(k);
    exec_program(proc.listen_fd);
    reload_failed("cannot start", "new workers run the program as it was");
    figures->reloading = 0;
    become_keeper(k);
    for (int i = 0; i < k.count; ++i)
        if (start_worker(k, &k.workers[i]))
            return true;
    return false;
}

// Starts n workers and returns in each of them. The keeper never returns:
// it starts a new worker for each that dies, reloads on SIGHUP, and on
// SIGTERM, or with no worker left, stops them all and exits.
static void run_workers(int n) noexcept
{
    Keeper k{};
    k.count = n < max_workers ? n : max_workers;
    become_keeper(k);
    for (int i = 0; i < k.count; ++i)
        if (start_worker(k, &k.workers[i]))
            return;
    for (;;) {
        int status = 0;
        pid_t dead = next_death(k, &status);
        if (dead > 0) {
            if (replace_worker(k, dead, status))
                return;
            continue;
        }
        if (stop_requested || !reload_requested)
            break;
        reload_requested = 0;
        if (reload(k))
            return;
    }
    // Without a stop, the keeper only ends when no worker is left and none
    // could be started: a failure, for the service manager to see.
    stop_workers(k, stop_requested ? 0 : 1);
}

// Never in a child the program forked: the request is its parent's.
static void finish_at_exit() noexcept
{
    if (request_owner())
        finish_request();
}

// First call in a process: CGI or FastCGI, and the snapshot of what every
// request starts from.
// The listening socket a service manager handed over (LISTEN_PID naming
// this process, LISTEN_FDS counting from descriptor 3), or -1 when none
// was. The variables go, so that a program this one starts never takes the
// socket for its own.
static int activated_socket() noexcept
{
    const char *pid = std::getenv("LISTEN_PID");
    const char *fds = std::getenv("LISTEN_FDS");
    long p = 0, n = 0;
    if (!pid || !fds || !parse_number(pid, 1, 1L << 30, &p) ||
        p != static_cast<long>(getpid()) || !parse_number(fds, 1, 1024, &n))
        return -1;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    constexpr int first = 3;
    int fl = fcntl(first, F_GETFD);
    if (fl >= 0)
        fcntl(first, F_SETFD, fl | FD_CLOEXEC);
    return first;
}

// First call in a process: CGI or FastCGI, and the snapshot of what every
// request starts from.
static int choose_mode() noexcept
{
    const char *address = std::getenv("VYX_LISTEN");
    int activated = activated_socket();
    bool listening = activated >= 0 || (address && *address) ||
                     is_listening_socket(0);
    if (!listening) {
        proc.mode = Mode::Cgi;
        return 0;
    }
    long timeout = 0, workers = 0;
    if (number_setting("VYX_TIMEOUT_MS", default_timeout_ms, 1,
                       24L * 3600 * 1000, &timeout) != 0 ||
        number_setting("VYX_WORKERS", 0, 1, max_workers, &workers) != 0 ||
        number_setting("VYX_MAX_REQUESTS", 0, 1, 1000000000,
                       &proc.max_requests) != 0)
        return -1;
    long timeout_limit = 0;
    if (number_setting("VYX_REQUEST_TIMEOUT_MS", 0, 1, 24L * 3600 * 1000,
                       &timeout_limit) != 0)
        return -1;
    request_timeout_ms = timeout_limit;
    const char *status = std::getenv("VYX_STATUS");
    if (status && *status) {
        if (status[0] != '/' || std::strlen(status) >= sizeof status_text)
            return bad_setting("VYX_STATUS", status,
                               "not a path starting with / (255 bytes at "
                               "most)");
        std::strcpy(status_text, status);
        status_path = status_text;
    }
    // A recycled or timed-out process needs a keeper to start the next.
    if ((proc.max_requests || request_timeout_ms) && !workers)
        workers = 1;
    if (activated >= 0) {
        if (!is_listening_socket(activated))
            return bad_setting("LISTEN_FDS", "(handed over)",
                               "descriptor 3 is not a listening socket");
        proc.listen_fd = activated;
    } else if (address && *address) {
        int fd = open_listen(address);
        if (fd < 0)
            return -1;
        proc.listen_fd = fd;
    } else {
        proc.listen_fd = 0;
    }
    int fl = fcntl(proc.listen_fd, F_GETFL);
    if (fl >= 0)
        fcntl(proc.listen_fd, F_SETFL, fl | O_NONBLOCK);
    conn.timeout_ms = static_cast<int>(timeout);
    if (!figures && !make_figures()) {
        set_error(Err::System);
        return -1;
    }
    if (!save_environment()) {
        set_error(Err::System);
        return -1;
    }
    remember_program();
    remember_start();
    catch_term();
    if (!workers)
        catch_hup_alone();
    if (!proc.atexit_done && std::atexit(finish_at_exit) == 0)
        proc.atexit_done = true;
    proc.mode = Mode::FastCgi;
    if (workers >= 1)
        run_workers(static_cast<int>(workers));
    return 0;
}

int vyx_accept(void)
{
    if (proc.mode == Mode::Unknown && choose_mode() != 0)
        return -1;
    switch (proc.mode) {
    case Mode::Cgi:
        proc.mode = Mode::CgiDone;
        return 0;
    case Mode::CgiDone:
        // The one request is over: its code no longer stands, so that the
        // loop's end tells a stop from a failure alike in both modes.
        vyxerrno = 0;
        vyxsyserr = 0;
        return -1;
    case Mode::FastCgi: {
        finish_request();
        request_ended();
        // A recycled worker ends its loop; its keeper starts a fresh one.
        if (proc.max_requests && proc.served >= proc.max_requests) {
            close_connection();
            return -1;
        }
        int r = serve_next();
        if (r == 0)
            ++proc.served;
        return r;
    }
    default:
        return -1;
    }
}

// Tests and the fuzz target: serve the requests of one connected socket,
// then vyx_accept() returns -1. The mode is chosen afresh afterwards.
void vyx_fcgi_serve(int fd, int timeout_ms) noexcept
{
    if (!environment_saved() && !save_environment())
        return;
    remember_program();
    proc.listen_fd = -1;
    proc.max_requests = proc.served = 0;
    open_connection(fd);
    conn.kept = false;
    conn.timeout_ms = timeout_ms;
    proc.mode = Mode::FastCgi;
}

void vyx_fcgi_reset() noexcept
{
    finish_request();
    close_connection();
    proc.mode = Mode::Unknown;
}
