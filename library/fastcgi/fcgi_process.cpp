// The accept loop: the choice between CGI and FastCGI at the first
// vyx_accept(), then one request after another. Started as CGI the loop
// runs once; started on a listening socket it serves until a stop. The
// process's state is the one Process here; the other rooms get the part
// they need as arguments.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fastcgi/fcgi.h"

using namespace fcgi;

namespace {

enum class Mode { Unknown, Cgi, CgiDone, FastCgi };

// A kept connection is the server's to close. Closed here while the server
// may already be sending its next request on it, that request fails, and
// nginx counts the failure against the host (max_fails): with one host
// down, the others could be taken out too. So a process keeps its idle kept
// connections open, serves whichever brings a request, and takes new
// connections in between; one process still serves one request at a time.
struct IdleConnection {
    Parked conn;
    long since_ms; // idle since
};
constexpr int max_parked = 64; // beyond, the longest idle one is closed

struct Process {
    Mode mode = Mode::Unknown;
    int listen_fd = -1; // -1: serve the one connection given, then stop
    int tcp = -1;       // listen_fd is TCP: 1, a unix socket: 0, not asked: -1
    ProcessSettings settings;
    long served = 0; // requests this process began
    // Idle kept connections, in the order they were set aside.
    IdleConnection parked[max_parked] = {};
    int parked_count = 0;
    bool listen_first = false; // takes turns with idle ones: neither starves
    long drain_until = 0;      // 0: not draining yet
    // Kept over vyx_fcgi_reset: made once per process.
    Pool *pool = nullptr;
    int slot = alone_slot; // this process's place in the pool's figures
    StartedAs started;
    bool atexit_done = false;
};

// Set when the program starts, with no code run (see fcgi_conn.cpp).
constinit Process proc;

// What taking a waiting connection gave: one (it is the connection now),
// none after all (another worker took it), or a failure that ends the loop.
enum class Accepted { Taken, NoneWaiting, Failed };

} // namespace

// ---- idle kept connections
// ---------------------------------------------------

static void drop_parked(int i) noexcept
{
    close(proc.parked[i].conn.fd);
    --proc.parked_count;
    for (int j = i; j < proc.parked_count; ++j)
        proc.parked[j] = proc.parked[j + 1];
}

static void drop_all_parked() noexcept
{
    while (proc.parked_count > 0)
        drop_parked(proc.parked_count - 1);
}

static void park_connection() noexcept
{
    if (proc.parked_count == max_parked)
        drop_parked(0);
    proc.parked[proc.parked_count++] = {park(), now_ms()};
}

static void unpark_connection(int i) noexcept
{
    Parked p = proc.parked[i].conn;
    --proc.parked_count;
    for (int j = i; j < proc.parked_count; ++j)
        proc.parked[j] = proc.parked[j + 1];
    resume(p);
}

// The one connection given (no listening socket): waits on it alone; false
// when it idled past the time limit, or a stop came (it is closed).
static bool wait_given() noexcept
{
    pollfd p[2] = {{connection_fd(), POLLIN, 0}, {}};
    if (poll_between_requests(p, 1, timeout_ms()) > 0)
        return true;
    close_connection();
    return false;
}

// Asked once: a unix socket has no use for TCP's options, and a system
// call per connection counts.
static bool listening_on_tcp() noexcept
{
    if (proc.tcp < 0) {
        sockaddr_storage a{};
        socklen_t n = sizeof a;
        proc.tcp = getsockname(proc.listen_fd, reinterpret_cast<sockaddr *>(&a),
                               &n) == 0 &&
                   (a.ss_family == AF_INET || a.ss_family == AF_INET6);
    }
    return proc.tcp == 1;
}

static Accepted accept_next() noexcept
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
        return Accepted::Taken;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
        errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
        errno == ENOBUFS || errno == ENOMEM) {
        if (errno == EMFILE || errno == ENFILE)
            usleep(10000); // let descriptors come free
        return Accepted::NoneWaiting;
    }
    set_error(Err::System);
    return Accepted::Failed;
}

// A worker stopped by a reload serves its idle kept connections for a
// while (see drain_ms); a stop ends it at once.
static bool draining() noexcept
{
    return stop_requested && proc.pool && proc.pool->reloading.load();
}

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
    if (!proc.drain_until)
        proc.drain_until = now + drain_ms;
    return proc.drain_until > now ? proc.drain_until - now : 0;
}

static bool drain_over() noexcept
{
    return proc.parked_count == 0 || drain_left(now_ms()) == 0;
}

// Makes the connection to read the next records from: the one in hand
// while it is new or has bytes buffered, else whichever idle kept connection
// brings a request or new connection comes first. False when none is to come
// (a stop, or the one given connection is done); idle ones are closed then.
// The listening socket does not block (see choose_mode), so a worker that
// lost the race for a connection goes back to the wait, where a stop still
// reaches it. Under load a connection is usually waiting already: it is
// taken at once, and the wait is only for when none is.
static bool connect_next() noexcept
{
    for (;;) {
        if (connected() && (!kept() || buffered()))
            return true;
        if (connected() && proc.listen_fd < 0)
            return wait_given();
        if (connected())
            park_connection();
        bool drain = draining();
        if ((stop_requested && !drain) || reload_requested ||
            proc.listen_fd < 0 || (drain && drain_over())) {
            drop_all_parked();
            return false;
        }
        // Under load a connection is usually waiting already: with no idle
        // one to take turns with, it is taken before any wait.
        if (!drain && proc.parked_count == 0) {
            Accepted a = accept_next();
            if (a != Accepted::NoneWaiting)
                return a == Accepted::Taken;
        }
        // Until the longest idle one reaches its limit. A worker that a
        // reload retired takes no new connection and keeps an idle one for
        // a moment only.
        long now = now_ms();
        long limit = drain ? drain_idle_ms : timeout_ms();
        int timeout = drain ? static_cast<int>(drain_left(now)) : -1;
        int count = proc.parked_count;
        pollfd p[max_parked + 2]; // the wait's own last
        for (int i = 0; i < count; ++i) {
            p[i] = {proc.parked[i].conn.fd, POLLIN, 0};
            long left = proc.parked[i].since_ms + limit - now;
            if (timeout < 0 || left < timeout)
                timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        p[count] = {proc.listen_fd, POLLIN, 0};
        nfds_t n = static_cast<nfds_t>(count + (drain ? 0 : 1));
        // A draining worker has its stop already: a plain wait.
        int r = drain ? poll(p, n, timeout)
                      : poll_between_requests(p, n, timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            set_error(Err::System);
            return false;
        }
        int ready = -1; // an idle connection that brings something
        for (int i = 0; i < count && ready < 0; ++i)
            if (p[i].revents & (POLLIN | POLLHUP | POLLERR))
                ready = i;
        bool waiting = !drain && (p[count].revents & POLLIN);
        if (ready >= 0 && !(waiting && proc.listen_first)) {
            proc.listen_first = true;
            unpark_connection(ready);
            return true;
        }
        if (waiting) {
            proc.listen_first = false;
            Accepted a = accept_next();
            if (a != Accepted::NoneWaiting)
                return a == Accepted::Taken;
            continue;
        }
        now = now_ms();
        for (int i = proc.parked_count - 1; i >= 0; --i)
            if (now - proc.parked[i].since_ms >= limit)
                drop_parked(i);
    }
}

// ---- one request after another
// -----------------------------------------------

static void request_done() noexcept
{
    slow_log_end();
    if (proc.pool)
        request_ended(*proc.pool, proc.slot);
}

// Puts the next request in place; false when none is to come. A request
// for the status path is answered here and never reaches the program.
static bool serve_next() noexcept
{
    for (;;) {
        if (stop_requested && !draining())
            return false;
        // A connection taken and not yet begun is served first.
        if (reload_requested && !connected())
            reload_alone(proc.started, proc.listen_fd);
        if (!connect_next()) {
            if (reload_requested && !stop_requested)
                continue;
            return false;
        }
        if (read_request(&stop_requested) != Next::Request)
            continue;
        access_log_began();
        slow_log_begin();
        if (proc.pool)
            request_began(*proc.pool, proc.slot);
        if (!is_status_request(proc.settings.status))
            return true;
        answer_status(*proc.pool);
        finish_request();
        request_done();
    }
}

// A child the program forks holds none of the process's sockets: left
// open there, the listening socket would keep a restart of the service
// from binding, and the connection would keep the visitor waiting, for as
// long as the child lives (one that leaves the worker's process group
// outlives its worker). The child's own stdio and exit() leave the
// request alone already (request_owner). A child that execs closes them
// anyway (close-on-exec), also after posix_spawn() or system(), which run
// no fork handler.
static void child_closes_sockets() noexcept
{
    forget_wake(); // a worker makes its own
    if (forking_own)
        return;
    if (proc.listen_fd >= 0)
        close(proc.listen_fd);
    proc.listen_fd = -1;
    close_connection();
    drop_all_parked();
}

// Never in a child the program forked: the request is its parent's.
static void finish_at_exit() noexcept
{
    if (request_owner())
        finish_request();
}

// The socket to serve: the one handed over, the one VYX_LISTEN names, or
// standard input. Does not block: see connect_next.
static bool take_listening_socket(Handover handed) noexcept
{
    if (handed == Handover::Socket) {
        if (!is_listening_socket(activated_fd)) {
            bad_setting("LISTEN_FDS", "(handed over)",
                        "descriptor 3 is not a listening socket", errno);
            return false;
        }
        proc.listen_fd = activated_fd;
    } else if (proc.settings.listen) {
        int fd = open_listen(proc.settings);
        if (fd < 0)
            return false;
        proc.listen_fd = fd;
    } else {
        proc.listen_fd = 0;
    }
    int fl = fcntl(proc.listen_fd, F_GETFL);
    if (fl >= 0)
        fcntl(proc.listen_fd, F_SETFL, fl | O_NONBLOCK);
    fl = fcntl(proc.listen_fd, F_GETFD);
    if (fl >= 0)
        fcntl(proc.listen_fd, F_SETFD, fl | FD_CLOEXEC);
    return true;
}

// The slow log the settings ask for, before the socket is made: a start
// that fails leaves no socket file behind. False after the one line.
static bool open_slow_log(const ProcessSettings &s) noexcept
{
    if (s.slow_log && !s.slow_ms)
        return bad_setting("VYX_SLOW_LOG", s.slow_log,
                           "needs VYX_SLOW_MS, which says what is slow",
                           EINVAL) == 0;
    int err = start_slow_log(s.slow_ms, s.slow_log);
    if (err) {
        char why[160];
        std::snprintf(why, sizeof why, "cannot be opened to append to: %s",
                      std::strerror(err));
        return bad_setting("VYX_SLOW_LOG", s.slow_log, why, err) == 0;
    }
    return true;
}

// First call in a process: CGI or FastCGI; then the settings, the socket,
// the snapshot of what every request starts from, and the workers.
static bool choose_mode() noexcept
{
    end_if_trial();
    bool held = hup_held();
    Handover handed = activated_socket();
    const char *address = std::getenv("VYX_LISTEN");
    bool listening = handed != Handover::None || (address && *address) ||
                     is_listening_socket(0);
    warn_unused_settings(listening);
    if (handed == Handover::Failed)
        return false;
    if (!listening) {
        proc.mode = Mode::Cgi;
        return true;
    }
    ProcessSettings &s = proc.settings;
    if (!read_settings(&s) || !access_log_open(s.access_log))
        return false;
    // A recycled or timed-out process needs a keeper to start the next.
    long workers = s.workers;
    if ((s.max_requests || s.request_timeout_ms) && !workers)
        workers = 1;
    if (!open_slow_log(s))
        return false;
    if (!take_listening_socket(handed))
        return false;
    set_timeout(static_cast<int>(s.timeout_ms));
    if (!proc.pool && !(proc.pool = make_pool())) {
        set_error(Err::System);
        return false;
    }
    if (!save_environment()) {
        set_error(Err::System);
        return false;
    }
    remember_program();
    on_answer_end(request_done);
    if (access_log_on()) {
        catch_usr1();
        on_request_end(access_log_line, access_log_bytes);
    }
    remember_start(&proc.started);
    catch_term();
    if (!workers) {
        catch_hup_alone();
        if (held) {
            sigset_t signals = held_through_exec();
            sigprocmask(SIG_UNBLOCK, &signals, nullptr);
        }
    }
    if (!proc.atexit_done && std::atexit(finish_at_exit) == 0 &&
        pthread_atfork(nullptr, nullptr, child_closes_sockets) == 0)
        proc.atexit_done = true;
    proc.mode = Mode::FastCgi;
    if (workers >= 1)
        proc.slot = run_workers(*proc.pool,
                                {static_cast<int>(workers), proc.listen_fd,
                                 s.request_timeout_ms, &proc.started,
                                 s.timeout_ms, held});
    return true;
}

int vyx_accept(void)
{
    if (proc.mode == Mode::Unknown && !choose_mode())
        return -1;
    switch (proc.mode) {
    case Mode::Cgi:
        proc.mode = Mode::CgiDone;
        return 0;
    case Mode::CgiDone:
        // The one request is over: its code no longer stands, so that the
        // loop's end tells a stop from a failure alike in both modes.
        set_error(Err::None);
        return -1;
    case Mode::FastCgi: {
        finish_request();
        request_done();
        // A recycled worker ends its loop; its keeper starts a fresh one.
        long max = proc.settings.max_requests;
        if (max && proc.served >= max) {
            if (proc.pool)
                worker_recycled(*proc.pool, proc.slot);
            close_connection();
            return -1;
        }
        if (!serve_next())
            return -1;
        ++proc.served;
        return 0;
    }
    default:
        return -1;
    }
}

void vyx_answer_failed(void)
{
    if (proc.mode == Mode::FastCgi)
        cut_request();
}

// ---- tests and the fuzz target
// -----------------------------------------------

// Serves the requests of one connected socket, then vyx_accept() returns
// -1. The mode is chosen afresh afterwards.
void vyx_fcgi_serve(int fd, int timeout_ms) noexcept
{
    if (!environment_saved() && !save_environment())
        return;
    remember_program();
    proc.listen_fd = -1;
    proc.settings.max_requests = 0;
    proc.served = 0;
    open_connection(fd);
    set_timeout(timeout_ms);
    proc.mode = Mode::FastCgi;
}

// Everything of the process's serving goes; what is made once per process
// (the shared block, the start snapshot, the exit hook) stays.
void vyx_fcgi_reset() noexcept
{
    finish_request();
    close_connection();
    drop_all_parked();
    on_request_end(nullptr, nullptr);
    access_log_open(nullptr);
    Process fresh;
    fresh.pool = proc.pool;
    fresh.started = proc.started;
    fresh.atexit_done = proc.atexit_done;
    proc = fresh;
}
