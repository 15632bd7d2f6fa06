// Signals: SIGTERM stops a process after its request in progress, SIGHUP
// reloads it, SIGUSR1 opens the access log afresh; the three flags they set
// are the only state here, and all that a handler may touch.
#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "fastcgi/fcgi.h"

using namespace fcgi;

volatile std::sig_atomic_t fcgi::stop_requested = 0;
volatile std::sig_atomic_t fcgi::reload_requested = 0;
volatile std::sig_atomic_t fcgi::log_reopen_requested = 0;

// The wait between requests watches one more descriptor: a pipe that the
// SIGTERM and SIGHUP handlers write a byte to. A signal that comes after
// the look at the flags and before the wait makes the wait return at once,
// with no change of the signal mask around it (two system calls for every
// wait); a signal taken by another thread of the program wakes it too. The
// pipe is the process's own: one inherited from a parent is closed and
// made afresh, so that a signal for one worker never wakes another.
namespace {
volatile std::sig_atomic_t wake_fd = -1; // the pipe's write end
int wake_read = -1;
pid_t wake_pid = 0;
} // namespace

static void wake_up() noexcept
{
    int fd = wake_fd;
    if (fd >= 0) {
        int saved = errno;
        [[maybe_unused]] ssize_t n = write(fd, "", 1); // full: awake already
        errno = saved;
    }
}

void fcgi::forget_wake() noexcept
{
    int fd = wake_fd;
    wake_fd = -1;
    if (fd >= 0) {
        close(fd);
        close(wake_read);
    }
    wake_read = -1;
}

static bool wake_ready() noexcept
{
    if (wake_fd >= 0 && wake_pid == own_pid())
        return true;
    forget_wake();
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    wake_read = fds[0];
    wake_pid = own_pid();
    wake_fd = fds[1];
    return true;
}

// Without the pipe (no descriptor to spare), the signals stay blocked until
// ppoll() lets them in atomically.
static int poll_masked(pollfd *p, nfds_t n, int timeout_ms) noexcept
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

int fcgi::poll_between_requests(pollfd *p, nfds_t n, int timeout_ms) noexcept
{
    if (!wake_ready())
        return poll_masked(p, n, timeout_ms);
    p[n] = {wake_read, POLLIN, 0};
    int r = -1;
    errno = EINTR;
    if (!stop_requested && !reload_requested)
        r = poll(p, n + 1, timeout_ms);
    if (r > 0 && p[n].revents) {
        char buf[64];
        while (read(wake_read, buf, sizeof buf) > 0) {
        }
        r = -1;
        errno = EINTR;
    }
    return r;
}

static void on_term(int)
{
    stop_requested = 1;
    wake_up();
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
// Set before the handler that reads it is installed, and never after.
static struct sigaction program_term_handler;

static void on_term_too(int sig, siginfo_t *info, void *context)
{
    stop_requested = 1;
    wake_up();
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
void fcgi::catch_term() noexcept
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
    wake_up();
}

// A process serving alone takes SIGHUP as a reload only where SIGHUP would
// otherwise end it: a handler of the program's own, or an ignored SIGHUP,
// stays as the program set it.
void fcgi::catch_hup_alone() noexcept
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

static void on_usr1(int)
{
    log_reopen_requested = 1;
}

// Only where the access log is on: SIGUSR1 otherwise stays as the program
// set it. The keeper's handler stays in each worker it forks, so that a
// SIGUSR1 passed on to a worker just started cannot end it. The program's
// calls are not cut short by it.
void fcgi::catch_usr1() noexcept
{
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
}

sigset_t fcgi::held_through_exec() noexcept
{
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGHUP);
    if (access_log_on())
        sigaddset(&held, SIGUSR1);
    return held;
}

// The keeper stops on SIGTERM and reloads on SIGHUP whatever the program
// set up: it never runs the program's code, so a handler of the program's
// would have nothing to act on here (the workers get theirs back). It
// sleeps in sigsuspend() with the three signals blocked in between, so
// that none can come after its look and before its sleep and be missed;
// SIGCHLD needs a handler to end the sleep. SIGUSR1 waits for the sleep
// too: its handler, where the access log is on, is left as it is.
void fcgi::take_keeper_signals(SavedSignals *program, bool hup_held) noexcept
{
    sigaction(SIGTERM, nullptr, &program->term);
    install_term();
    struct sigaction wake = {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    sigaction(SIGCHLD, &wake, &program->chld);
    wake.sa_handler = on_hup;
    sigaction(SIGHUP, &wake, &program->hup);
    sigset_t all;
    sigemptyset(&all);
    for (int sig : {SIGTERM, SIGCHLD, SIGHUP, SIGUSR1})
        sigaddset(&all, sig);
    sigprocmask(SIG_BLOCK, &all, &program->mask);
    if (hup_held) {
        sigset_t held = held_through_exec();
        for (int sig : {SIGHUP, SIGUSR1})
            if (sigismember(&held, sig))
                sigdelset(&program->mask, sig);
    }
    program->sleeping = program->mask;
    for (int sig : {SIGTERM, SIGCHLD, SIGHUP, SIGUSR1})
        sigdelset(&program->sleeping, sig);
}

void fcgi::give_back_signals(const SavedSignals &program,
                             bool hold_hup) noexcept
{
    sigset_t mask = program.mask;
    if (hold_hup) {
        sigset_t held = held_through_exec();
        sigorset(&mask, &mask, &held);
        sigprocmask(SIG_BLOCK, &mask, nullptr);
    }
    sigaction(SIGTERM, &program.term, nullptr);
    sigaction(SIGCHLD, &program.chld, nullptr);
    sigaction(SIGHUP, &program.hup, nullptr);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}
