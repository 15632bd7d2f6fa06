// Reload: the program's file started afresh in the same process, which
// keeps its pid and hands the listening socket over to the new program as
// a service manager would. What the process was started as is read at the
// first vyx_accept(), before anything can replace the file.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <csignal>

#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "fastcgi/fcgi.h"

using namespace fcgi;

// A copy of the n bytes at s with a zero byte after; nullptr without
// memory.
static char *copy_of(const char *s, std::size_t n) noexcept
{
    char *out = static_cast<char *>(vyx_malloc(n + 1));
    if (out) {
        std::memcpy(out, s, n);
        out[n] = '\0';
    }
    return out;
}

// The whole of a /proc file, malloc'd; nullptr when it cannot be read.
static char *read_proc(const char *name, std::size_t *len) noexcept
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // One byte stays free: every entry ends in a zero byte, the last too.
    std::size_t cap = 4096, n = 0;
    char *buf = static_cast<char *>(vyx_malloc(cap));
    for (ssize_t k = 1; buf && k > 0;) {
        if (n + 1 == cap) {
            // Through the seam, so a grown buffer is a new allocation.
            char *more = static_cast<char *>(vyx_malloc(cap * 2));
            if (more)
                std::memcpy(more, buf, n);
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
        return copy_of(given, std::strlen(given));
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return nullptr;
    buf[n] = '\0';
    constexpr char gone[] = " (deleted)";
    std::size_t g = sizeof gone - 1;
    if (static_cast<std::size_t>(n) > g && std::strcmp(buf + n - g, gone) == 0)
        buf[n - g] = '\0';
    return copy_of(buf, std::strlen(buf));
}

void fcgi::remember_start(StartedAs *s) noexcept
{
    if (s->path)
        return;
    s->path = program_path();
    s->args = read_proc("/proc/self/cmdline", &s->args_len);
    s->env = read_proc("/proc/self/environ", &s->env_len);
}

// The NUL-separated list as an argv-style array with room for extra
// entries; nullptr without memory.
static char **list_of(char *text, std::size_t len, int extra) noexcept
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i)
        n += text[i] == '\0';
    char **out = static_cast<char **>(
        vyx_calloc(n + static_cast<std::size_t>(extra) + 1, sizeof *out));
    if (!out)
        return nullptr;
    std::size_t k = 0;
    for (std::size_t i = 0; i < len; i += std::strlen(text + i) + 1)
        out[k++] = text + i;
    return out;
}

void fcgi::reload_failed(const StartedAs &s, const char *what,
                         const char *then) noexcept
{
    int e = errno;
    std::fprintf(stderr, "vyx: reload: %s %s: %s; %s\n", what,
                 s.path ? s.path : "the program's file", std::strerror(e),
                 then);
}

bool fcgi::reload_possible(const StartedAs &s, const char *then) noexcept
{
    if (s.path && access(s.path, X_OK) == 0)
        return true;
    if (!s.path)
        errno = ENOENT;
    reload_failed(s, "cannot run", then);
    return false;
}

// What LISTEN_FDNAMES names the handed-over socket when this library
// started the program: a trial reports that it reached vyx_accept() and
// ends; a reload took over from a keeper that held SIGHUP for it.
static constexpr char trial_name[] = "vyx-trial";
static constexpr char reload_name[] = "vyx-reload";

// Descriptors above 3 close on the way (above 4 for a trial, whose fourth
// is the pipe it reports through): the new program opens its own, and
// would otherwise inherit one more copy of each at every reload. SIGHUP
// (and SIGUSR1, see held_through_exec) go blocked through the exec, so
// that one coming while the new program starts waits for it to be ready
// rather than end it. On a failure the
// descriptors and the signal mask are as they were (bar the close-on-exec
// flag above 3).
void fcgi::exec_program(const StartedAs &s, int fd, bool trial) noexcept
{
    if (!s.path || !s.args || !s.env || s.args_len == 0) {
        errno = ENOENT;
        return;
    }
    char **argv = list_of(s.args, s.args_len, 0);
    char **envp = list_of(s.env, s.env_len, 3);
    char fds[] = "LISTEN_FDS=1", pid[40], names[40];
    std::snprintf(pid, sizeof pid, "LISTEN_PID=%ld",
                  static_cast<long>(getpid()));
    std::snprintf(names, sizeof names, "LISTEN_FDNAMES=%s",
                  trial ? trial_name : reload_name);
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
    envp[k++] = names;
    envp[k] = nullptr;

    std::fflush(nullptr);
    sigset_t held = held_through_exec(), mask;
    sigprocmask(SIG_BLOCK, &held, &mask);
    int flags3 = fcntl(3, F_GETFD), saved3 = -1;
    if (fd != 3) {
        if (flags3 >= 0)
            saved3 = fcntl(3, F_DUPFD_CLOEXEC, 5);
        dup2(fd, 3);
    } else {
        fcntl(3, F_SETFD, flags3 & ~FD_CLOEXEC);
    }
    close_range(trial ? 5 : 4, ~0U, CLOSE_RANGE_CLOEXEC);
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
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    std::free(argv);
    std::free(envp);
    errno = e;
}

// LISTEN_FDNAMES as this library set it for this very process.
static bool started_as(const char *name) noexcept
{
    const char *names = std::getenv("LISTEN_FDNAMES");
    if (!names || std::strcmp(names, name) != 0)
        return false;
    const char *pid = std::getenv("LISTEN_PID");
    char own[32];
    std::snprintf(own, sizeof own, "%ld", static_cast<long>(getpid()));
    return pid && std::strcmp(pid, own) == 0;
}

void fcgi::end_if_trial() noexcept
{
    if (!started_as(trial_name))
        return;
    char ready = trial_ready;
    ssize_t n = write(trial_fd, &ready, 1);
    _exit(n == 1 ? 0 : 1);
}

bool fcgi::hup_held() noexcept
{
    return started_as(reload_name);
}

// A process serving alone reloads between requests: an idle kept
// connection goes (the server opens another), and while the new program
// starts, connections wait in the listening socket's queue.
void fcgi::reload_alone(const StartedAs &s, int listen_fd) noexcept
{
    reload_requested = 0;
    if (listen_fd < 0 || !reload_possible(s, "serving on as before"))
        return;
    close_connection();
    exec_program(s, listen_fd, false);
    reload_failed(s, "cannot start", "serving on as before");
}
