// The slow log: a request that has run VYX_SLOW_MS is named in one line,
// followed by the call stack of the thread serving it, and goes on. The
// serving thread's own timer interrupts it, so the stack is the one it is
// in at that moment, taken with no tracer: this works where a container
// forbids ptrace. Everything the signal handler needs is made beforehand,
// and the handler makes system calls only.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include "fastcgi/fcgi.h"

using namespace fcgi;

// The C library names the target thread's field only from 2.37 on.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace {

constexpr int max_frames = 64;
// The first frames of a stack taken in the handler: the handler itself and
// the kernel's way back from it, of no use to the reader.
constexpr int own_frames = 2;
// The bytes of a URI the line shows at most; escaped, each may take four.
constexpr std::size_t uri_shown = 1024;

long slow_ms = 0; // 0: no slow log
int log_fd = -1;

// Made in the process that serves, at its first request: a keeper's
// workers are forked after the start, and a timer is not inherited.
bool made = false;
timer_t timer;
// backtrace_symbols_fd() writes a line per frame, each in a write of its
// own: through this pipe they are gathered and go out with the request's
// line in one write, which the lines of other workers cannot split.
int frames_in = -1, frames_out = -1;
char pid_text[24];

// What the handler reads. armed is set once the rest is in place.
volatile std::sig_atomic_t armed = 0;
timespec started{};
VYX_LARGE_BUFFER char named[uri_shown * 4 + 256]; // " METHOD URI pid N\n"
std::size_t named_len = 0;
VYX_LARGE_BUFFER char frames_text[16384];
VYX_LARGE_BUFFER char
    line[sizeof named + sizeof frames_text + 4 * max_frames + 64];

// ---- building text without the C library's formatting (signal-safe) ------

struct Text {
    char *buf;
    std::size_t cap, len = 0;
    void add(const char *s, std::size_t n) noexcept
    {
        if (n > cap - len)
            n = cap - len;
        std::memcpy(buf + len, s, n);
        len += n;
    }
    void add(const char *s) noexcept { add(s, std::strlen(s)); }
    void number(long v) noexcept
    {
        char digits[24];
        std::size_t i = sizeof digits;
        do {
            digits[--i] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0 && i > 0);
        add(digits + i, sizeof digits - i);
    }
    // A visitor's bytes: control bytes, spaces and backslashes as \xHH, so
    // that the text is one field of one line whatever was sent (a visitor
    // cannot start a line of their own, nor add a field such as a pid).
    void escaped(const char *s, std::size_t limit) noexcept
    {
        static constexpr char hex[] = "0123456789abcdef";
        std::size_t i = 0;
        for (; s[i] && i < limit; ++i) {
            auto c = static_cast<unsigned char>(s[i]);
            if (c > ' ' && c != 0x7f && c != '\\') {
                add(s + i, 1);
                continue;
            }
            char e[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            add(e, sizeof e);
        }
        if (s[i])
            add("...");
    }
};

void write_all(int fd, const char *p, std::size_t n) noexcept
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

long ms_since(const timespec &t) noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - t.tv_sec) * 1000L +
           (now.tv_nsec - t.tv_nsec) / 1000000L;
}

// The request's line and the frames, one write. System calls only: the
// program may be anywhere, in malloc or in stdio.
void on_slow(int) noexcept
{
    if (!armed)
        return;
    int saved = errno;
    long ms = ms_since(started);
    // A signal held back (blocked by the program) past its request's end
    // comes in a later request, long before that one's time.
    if (ms < slow_ms) {
        errno = saved;
        return;
    }
    armed = 0;
    Text t{line, sizeof line};
    t.add("vyx slow: ");
    t.number(ms);
    t.add(" ms");
    t.add(named, named_len);
    void *frames[max_frames];
    int count = backtrace(frames, max_frames);
    if (count > own_frames && frames_in >= 0) {
        while (read(frames_in, frames_text, sizeof frames_text) > 0) {
        }
        backtrace_symbols_fd(frames + own_frames, count - own_frames,
                             frames_out);
        ssize_t got = read(frames_in, frames_text, sizeof frames_text);
        for (ssize_t at = 0; at < got;) {
            const char *s = frames_text + at;
            auto *nl = static_cast<const char *>(
                std::memchr(s, '\n', static_cast<std::size_t>(got - at)));
            std::size_t n = nl ? static_cast<std::size_t>(nl - s) + 1
                               : static_cast<std::size_t>(got - at);
            t.add("    ");
            t.add(s, n);
            at += static_cast<ssize_t>(n);
        }
        if (t.len > 0 && t.buf[t.len - 1] != '\n')
            t.add("\n");
    } else if (count > own_frames) {
        write_all(log_fd, t.buf, t.len);
        t.len = 0;
        backtrace_symbols_fd(frames + own_frames, count - own_frames, log_fd);
    }
    write_all(log_fd, t.buf, t.len);
    errno = saved;
}

// The timer that signals this thread, and the frames' pipe; false after a
// line on the log saying why there is no slow log in this process.
bool make_timer() noexcept
{
    made = true;
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = slow_log_signal();
    ev.sigev_notify_thread_id = gettid();
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) {
        char why[160];
        int n = std::snprintf(why, sizeof why,
                              "vyx slow: no timer in process %ld, no slow "
                              "log there: %s\n",
                              static_cast<long>(getpid()),
                              std::strerror(errno));
        write_all(log_fd, why, static_cast<std::size_t>(n));
        slow_ms = 0;
        return false;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
        frames_in = p[0];
        frames_out = p[1];
    }
    Text pid{pid_text, sizeof pid_text - 1};
    pid.number(static_cast<long>(getpid()));
    pid_text[pid.len] = '\0';
    return true;
}

// The variable, or "" when absent.
const char *var(const char *name) noexcept
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

} // namespace

int fcgi::start_slow_log(long ms, const char *path) noexcept
{
    if (!ms)
        return 0;
    int fd = STDERR_FILENO;
    if (path) {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY,
                  0640);
        if (fd < 0)
            return errno;
    }
    if (log_fd > STDERR_FILENO && log_fd != fd)
        close(log_fd);
    log_fd = fd;
    // The first stack taken loads the unwinder's library, which a signal
    // handler must not do: it is taken here, once.
    void *frame[1];
    backtrace(frame, 1);
    struct sigaction sa = {};
    sa.sa_handler = on_slow;
    sigfillset(&sa.sa_mask);
    // The program's reads and writes go on; a wait with a time limit of its
    // own (poll, nanosleep) returns early with EINTR, as for any signal.
    sa.sa_flags = SA_RESTART;
    sigaction(slow_log_signal(), &sa, nullptr);
    slow_ms = ms;
    return 0;
}

void fcgi::slow_log_begin() noexcept
{
    if (!slow_ms || (!made && !make_timer()))
        return;
    armed = 0;
    Text t{named, sizeof named};
    const char *method = var("REQUEST_METHOD");
    t.add(" ");
    t.escaped(*method ? method : "-", 32);
    t.add(" ");
    const char *uri = var("REQUEST_URI");
    if (*uri) {
        t.escaped(uri, uri_shown);
    } else {
        // A server that sends no REQUEST_URI: the path and query it gave.
        std::size_t before = t.len;
        const char *query = var("QUERY_STRING");
        t.escaped(var("SCRIPT_NAME"), uri_shown);
        t.escaped(var("PATH_INFO"), uri_shown);
        if (*query) {
            t.add("?");
            t.escaped(query, uri_shown);
        }
        if (t.len == before)
            t.add("-");
    }
    t.add(" pid ");
    t.add(pid_text);
    t.add("\n");
    named_len = t.len;
    clock_gettime(CLOCK_MONOTONIC, &started);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    armed = 1;
    itimerspec when{};
    when.it_value.tv_sec = slow_ms / 1000;
    when.it_value.tv_nsec = (slow_ms % 1000) * 1000000L;
    timer_settime(timer, 0, &when, nullptr);
}

void fcgi::slow_log_end() noexcept
{
    // Not armed: no slow log, or its signal has come and the timer is spent.
    if (!armed)
        return;
    armed = 0;
    itimerspec none{};
    timer_settime(timer, 0, &none, nullptr);
}
