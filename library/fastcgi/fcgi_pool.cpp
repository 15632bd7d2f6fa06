// The pool: a keeper process that starts the workers, replaces each that
// dies, ends requests past their time limit, reloads and stops them; and
// the block of figures every process of the pool shares. The keeper never
// serves: run_workers returns only in a worker.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fastcgi/fcgi.h"

using namespace fcgi;

// ---- the shared block
// --------------------------------------------------------

Pool *fcgi::make_pool() noexcept
{
    void *m = mmap(nullptr, sizeof(Pool), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    Pool *pool = new (m) Pool{};
    pool->start_time = static_cast<long>(std::time(nullptr));
    return pool;
}

int fcgi::count_active(const Pool &pool) noexcept
{
    int n = 0;
    for (const Slot &s : pool.slots)
        n += s.pid.load() != 0 && s.started_ms.load() != 0;
    return n;
}

int fcgi::count_workers(const Pool &pool) noexcept
{
    int n = 0;
    for (const Slot &s : pool.slots)
        n += s.pid.load() != 0;
    return n;
}

// What the visitor sent, for the keeper's line on stderr: control bytes,
// spaces and backslashes as \xHH, as in the slow log, so that a URI cannot
// start a line of its own. Cut where the next byte no longer fits.
static void copy_text(char *dst, std::size_t cap, const char *src) noexcept
{
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t n = 0;
    for (; src && *src; ++src) {
        auto c = static_cast<unsigned char>(*src);
        bool plain = c > ' ' && c != 0x7f && c != '\\';
        if (n + (plain ? 1 : 4) >= cap)
            break;
        if (plain) {
            dst[n++] = *src;
            continue;
        }
        dst[n++] = '\\';
        dst[n++] = 'x';
        dst[n++] = hex[c >> 4];
        dst[n++] = hex[c & 15];
    }
    dst[n] = '\0';
}

void fcgi::request_began(Pool &pool, int slot) noexcept
{
    Slot &s = pool.slots[slot];
    // A worker's slot has its pid from the start; a process serving alone
    // fills its own in at its first request.
    if (!s.pid.load())
        s.pid = static_cast<int>(getpid());
    copy_text(s.method, sizeof s.method, std::getenv("REQUEST_METHOD"));
    const char *uri = std::getenv("REQUEST_URI");
    copy_text(s.uri, sizeof s.uri, uri ? uri : std::getenv("SCRIPT_NAME"));
    s.started_ms = now_ms();
    ++pool.accepted;
    long active = count_active(pool);
    long seen = pool.max_active.load();
    while (active > seen &&
           !pool.max_active.compare_exchange_weak(seen, active)) {
    }
}

void fcgi::request_ended(Pool &pool, int slot) noexcept
{
    pool.slots[slot].started_ms = 0;
}

void fcgi::worker_recycled(Pool &pool, int slot) noexcept
{
    pool.slots[slot].recycled = 1;
}

// ---- the keeper
// --------------------------------------------------------------

bool fcgi::forking_own = false;

// fork() for the keeper's own processes; see forking_own.
static pid_t fork_own() noexcept
{
    forking_own = true;
    pid_t p = fork();
    forking_own = false;
    return p;
}

namespace {

// The first process keeps count of the workers and never serves.
struct Keeper {
    Pool *pool;
    PoolPlan plan;
    pid_t pid;
    pid_t workers[max_workers]; // 0: a slot whose worker is gone
    long started_ms[max_workers];
    long ending_ms[max_workers]; // told to end by the time limit; 0: not
    int count;
    SavedSignals program; // the program's own handling, each worker's
};

} // namespace

// Forks a worker into slot (0 there when fork fails); true in the worker.
static bool start_worker(Keeper &k, int index) noexcept
{
    Slot &slot = k.pool->slots[index];
    k.started_ms[index] = now_ms();
    slot.recycled = 0;
    pid_t p = fork_own();
    if (p == 0) {
        // The leader of a group of its own: a worker past the time limit
        // is ended with every child it forked, which would otherwise hold
        // the visitor's connection open.
        setpgid(0, 0);
        slot.started_ms = 0;
        slot.pid = static_cast<int>(getpid());
        reload_requested = 0;
        give_back_signals(k.program, false);
        if (k.plan.request_timeout_ms)
            catch_time_limit();
        // Workers stop, gracefully, when their keeper is gone.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != k.pid)
            stop_requested = 1;
        return true;
    }
    if (p < 0)
        std::fprintf(stderr, "vyx: VYX_WORKERS=%d: cannot start a worker: %s\n",
                     k.count, std::strerror(errno));
    if (p > 0)
        setpgid(p, p);
    k.workers[index] = p > 0 ? p : 0;
    slot.pid = static_cast<int>(k.workers[index]);
    return false;
}

// How long a worker told to end by the time limit has before it is killed:
// its own handler answers and ends it at once, unless the program blocks
// the signal.
constexpr long time_limit_grace_ms = 500;

// Tells each worker whose request has run past the time limit to end
// (its visitor gets 504 when no answer had begun), saying so; kills it,
// with its process group, when it has not ended within the grace.
static void end_overdue(Keeper &k) noexcept
{
    long now = now_ms(), limit = k.plan.request_timeout_ms;
    for (int i = 0; i < max_workers; ++i) {
        Slot &s = k.pool->slots[i];
        int pid = s.pid.load();
        if (pid && k.ending_ms[i] && now - k.ending_ms[i] > time_limit_grace_ms) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
        long started = s.started_ms.load();
        if (!pid || !started || now - started <= limit)
            continue;
        std::fprintf(stderr,
                     "vyx: request ended after %ld ms, past "
                     "VYX_REQUEST_TIMEOUT_MS=%ld: %s %s\n",
                     now - started, limit, s.method, s.uri);
        s.started_ms = 0;
        ++k.pool->timed_out;
        k.ending_ms[i] = now;
        kill(pid, time_limit_signal());
    }
}

// The access log's reopen (SIGUSR1): the keeper opens the file afresh,
// for the workers it starts later, and passes the signal on; each worker
// opens it afresh before its next line.
static void pass_reopen_on(const Keeper &k) noexcept
{
    if (!log_reopen_requested)
        return;
    access_log_reopen();
    for (pid_t w : k.workers)
        if (w > 0)
            kill(w, SIGUSR1);
}

// Sleeps until a worker dies: its pid, or -1 once a stop or reload came or
// no worker is left.
static pid_t next_death(Keeper &k, int *status) noexcept
{
    long limit = k.plan.request_timeout_ms;
    while (!stop_requested && !reload_requested) {
        pass_reopen_on(k);
        pid_t dead = waitpid(-1, status, WNOHANG);
        if (dead > 0)
            return dead;
        if (dead != 0 && errno != EINTR)
            return -1;
        if (dead != 0)
            continue;
        if (!limit) {
            sigsuspend(&k.program.sleeping);
            continue;
        }
        // A tenth of the limit, or 100 ms at most, between looks.
        long step = limit / 10;
        if (step > 100)
            step = 100;
        if (step < 1)
            step = 1;
        timespec ts{0, step * 1000000L};
        ppoll(nullptr, 0, &ts, &k.program.sleeping);
        end_overdue(k);
    }
    return -1;
}

// Takes worker i off the books: its slot is free. What a worker ended by
// the time limit forked ends with it.
static void forget_worker(Keeper &k, int i) noexcept
{
    if (k.ending_ms[i] && k.workers[i] > 0)
        kill(-k.workers[i], SIGKILL);
    k.ending_ms[i] = 0;
    k.workers[i] = 0;
    Slot &slot = k.pool->slots[i];
    slot.pid = 0;
    slot.started_ms = 0;
}

// Starts a worker in the place of the one that died; its slot in the new
// worker, -1 in the keeper.
static int replace_worker(Keeper &k, pid_t dead, int status) noexcept
{
    for (int i = 0; i < max_workers; ++i) {
        if (k.workers[i] != dead)
            continue;
        // A worker that dies at once every time must not turn into a fork
        // storm; one that ended well after a while, or because it served
        // its count of requests, however soon, is replaced at once.
        bool ended_well = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                          (k.pool->slots[i].recycled.load() ||
                           now_ms() - k.started_ms[i] >= 50);
        forget_worker(k, i);
        ++k.pool->replaced;
        if (!ended_well)
            usleep(100000);
        if (!stop_requested && start_worker(k, i))
            return i;
    }
    return -1;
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

// Why the trial did not reach vyx_accept(), in one line.
static void trial_failed(const StartedAs &program, int status,
                         long waited_ms) noexcept
{
    const char *path = program.path ? program.path : "the program's file";
    if (status < 0)
        std::fprintf(stderr,
                     "vyx: reload: %s did not reach vyx_accept() within %ld "
                     "ms (VYX_TIMEOUT_MS); the workers go on\n",
                     path, waited_ms);
    else if (WIFSIGNALED(status))
        std::fprintf(stderr,
                     "vyx: reload: %s ended before its first vyx_accept(), "
                     "killed by signal %d (%s); the workers go on\n",
                     path, WTERMSIG(status), strsignal(WTERMSIG(status)));
    else
        std::fprintf(stderr,
                     "vyx: reload: %s ended before its first vyx_accept(), "
                     "exit status %d; the workers go on\n",
                     path, WEXITSTATUS(status));
}

// Runs the program's file as it is on disk now in a child, up to its first
// vyx_accept(), where it reports and ends (end_if_trial): only a program
// that gets that far takes the workers' place, and one that crashes or
// exits at its start (a file cut short, a script that fails) leaves the
// running workers serving. Reload and stop signals wait meanwhile; a stop
// ends the trial. True when the trial reached vyx_accept().
static bool trial_start(Keeper &k) noexcept
{
    const StartedAs &program = *k.plan.program;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        reload_failed(program, "cannot try", "the workers go on");
        return false;
    }
    pid_t trial = fork_own();
    if (trial == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        give_back_signals(k.program, false);
        int fd = k.plan.listen_fd;
        if (fd == trial_fd)
            fd = fcntl(fd, F_DUPFD_CLOEXEC, trial_fd + 1);
        // dup2 onto itself would leave the pipe closing on exec.
        if (report[1] == trial_fd)
            fcntl(trial_fd, F_SETFD, 0);
        else
            dup2(report[1], trial_fd);
        exec_program(program, fd, true);
        int e = errno;
        char failed[1 + sizeof e] = {'x'};
        std::memcpy(failed + 1, &e, sizeof e);
        ssize_t n = write(trial_fd, failed, sizeof failed);
        _exit(n > 0 ? 127 : 126);
    }
    close(report[1]);
    if (trial < 0) {
        close(report[0]);
        reload_failed(program, "cannot try", "the workers go on");
        return false;
    }
    setpgid(trial, trial);
    long start = now_ms(), limit = k.plan.trial_ms;
    char got[1 + sizeof(int)] = {};
    std::size_t have = 0;
    bool open = true, ready = false, ended = false;
    int status = 0;
    // Its report is read before its end is looked at: a trial that
    // reported has ended by then, often before the keeper wakes.
    while (!stop_requested) {
        if (!ended)
            ended = waitpid(trial, &status, WNOHANG) == trial;
        pollfd p{report[0], POLLIN, 0};
        timespec ts{0, ended ? 0 : 50 * 1000000L};
        if (ppoll(&p, open ? 1 : 0, &ts, &k.program.sleeping) > 0) {
            ssize_t n = read(report[0], got + have, sizeof got - have);
            if (n > 0)
                have += static_cast<std::size_t>(n);
            else
                open = false;
            if (have >= 1 && got[0] == trial_ready) {
                ready = true;
                break;
            }
            if (n > 0 && have < sizeof got)
                continue; // the rest of a failure's report
        }
        if (ended || now_ms() - start > limit)
            break;
    }
    close(report[0]);
    if (!ended) {
        kill(-trial, SIGKILL);
        while (waitpid(trial, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (ready || stop_requested)
        return ready && !stop_requested;
    if (have == sizeof got && got[0] == 'x') {
        std::memcpy(&errno, got + 1, sizeof(int));
        reload_failed(program, "cannot start", "the workers go on");
    } else {
        trial_failed(program, ended ? status : -1, now_ms() - start);
    }
    return false;
}

// Starts the program's file afresh in the keeper's place (see exec_program)
// once a trial showed it reaches vyx_accept(): the workers are told to
// stop, each after its request in progress, and the new keeper, the same
// process, starts workers of the new program; it reaps the old ones as
// they end and starts none in their place. A SIGHUP that comes meanwhile
// is held blocked through the exec and acted on by the new keeper once it
// is ready. When the file cannot run, or its trial fails, nothing changes;
// when it cannot start after all, new workers of the running program take
// the old ones' places: the slot in such a worker, -1 in the keeper.
static int reload(Keeper &k) noexcept
{
    const StartedAs &program = *k.plan.program;
    if (!reload_possible(program, "the workers go on") || !trial_start(k))
        return -1;
    k.pool->reloading = 1;
    for (int i = 0; i < max_workers; ++i) {
        if (k.workers[i] <= 0)
            continue;
        kill(k.workers[i], SIGTERM);
        forget_worker(k, i);
    }
    // A stop that came meanwhile is let in while the keeper's handler
    // still takes it.
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, &k.program.sleeping, &blocked);
    if (stop_requested) {
        k.pool->reloading = 0;
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        return -1;
    }
    // SIGHUP stays blocked from here to the new program's first
    // vyx_accept(); one asked for during the trial goes to it.
    give_back_signals(k.program, true);
    if (reload_requested)
        raise(SIGHUP);
    exec_program(program, k.plan.listen_fd, false);
    reload_failed(program, "cannot start",
                  "new workers run the program as it was");
    k.pool->reloading = 0;
    take_keeper_signals(&k.program, true);
    for (int i = 0; i < k.count; ++i)
        if (start_worker(k, i))
            return i;
    return -1;
}

// The keeper starts a new worker for each that dies, reloads on SIGHUP, and
// on SIGTERM, or with no worker left, stops them all and exits.
int fcgi::run_workers(Pool &pool, const PoolPlan &plan) noexcept
{
    Keeper k{};
    k.pool = &pool;
    k.plan = plan;
    k.pid = getpid();
    k.count = plan.workers < max_workers ? plan.workers : max_workers;
    take_keeper_signals(&k.program, plan.hup_held);
    for (int i = 0; i < k.count; ++i)
        if (start_worker(k, i))
            return i;
    for (;;) {
        int status = 0;
        pid_t dead = next_death(k, &status);
        int slot = -1;
        if (dead > 0)
            slot = replace_worker(k, dead, status);
        else if (stop_requested || !reload_requested)
            break;
        else {
            reload_requested = 0;
            slot = reload(k);
        }
        if (slot >= 0)
            return slot;
    }
    // Without a stop, the keeper only ends when no worker is left and none
    // could be started: a failure, for the service manager to see.
    stop_workers(k, stop_requested ? 0 : 1);
}
