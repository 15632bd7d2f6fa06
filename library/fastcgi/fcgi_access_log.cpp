// The access log: one JSON line per request, appended to the file
// VYX_ACCESS_LOG names once the request's end has gone out, so that
// writing it never delays the answer. Each line leaves in one write() on a
// descriptor opened with O_APPEND and is never longer than PIPE_BUF: the
// workers of a pool share the file, and on a pipe (standard error under a
// service manager) too, lines never interleave. SIGUSR1 opens the path
// afresh, for a rotation.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "fastcgi/fcgi.h"

using namespace fcgi;

namespace {

// A line at most this long, so that one write() of it is never split or
// mixed with another's, whatever the file is.
constexpr std::size_t line_max = PIPE_BUF;
// What the method and the remote address may take of it, escapes and
// quotes included; the URI gets the rest.
constexpr std::size_t method_max = 48;
constexpr std::size_t remote_max = 96;
// The longest head line the Status line is looked for in: longer lines are
// counted, never kept.
constexpr std::size_t head_line_max = 32;
// The descriptor is moved at least this high: the low ones are handed
// over at a reload (a listening socket as 3, a trial's report as 4).
constexpr int log_fd_floor = 10;

struct Log {
    int fd = -1;
    bool own = false; // a file we opened, not standard error
    char path[256] = {};
    bool reopen_failed = false; // said once until a reopen works again
    // A line lost (a full disk, a closed pipe): said once, until a line goes
    // out again or the path is opened afresh, so that a full disk does not
    // fill standard error too.
    bool write_failed = false;
    // The process's CPU time at the last line, or at the first request.
    long long cpu_us = -1;
};

// What the request in progress has said so far.
struct Line {
    timespec wall{}, start{};
    const char *method = nullptr, *uri = nullptr, *remote = nullptr;
    int status = 200;
    bool head_done = false, status_seen = false;
    std::size_t body = 0;
    // The head line being read: its first bytes and its length.
    char head_line[head_line_max] = {};
    std::size_t head_len = 0;
};

// Set when the program starts, with no code run (see fcgi_conn.cpp).
constinit Log log_file;
constinit Line cur;
VYX_LARGE_BUFFER char line[line_max];

long long cpu_now(long *rss_kib) noexcept
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    *rss_kib = ru.ru_maxrss;
    return (static_cast<long long>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) *
               1000000 +
           ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// The path opened for appending, close-on-exec, above the low descriptors;
// -1 with errno.
int open_path(const char *path) noexcept
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 || fd >= log_fd_floor)
        return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, log_fd_floor);
    int err = errno;
    close(fd);
    errno = err;
    return high;
}

} // namespace

bool fcgi::access_log_open(const char *path) noexcept
{
    if (log_file.own)
        close(log_file.fd);
    log_file = Log{};
    if (!path || !*path)
        return true;
    if (std::strcmp(path, "-") == 0) {
        log_file.fd = STDERR_FILENO;
        return true;
    }
    int fd = open_path(path);
    if (fd < 0) {
        bad_setting("VYX_ACCESS_LOG", path, std::strerror(errno), errno);
        return false;
    }
    log_file.fd = fd;
    log_file.own = true;
    std::strcpy(log_file.path, path);
    return true;
}

bool fcgi::access_log_on() noexcept
{
    return log_file.fd >= 0;
}

void fcgi::access_log_reopen() noexcept
{
    log_reopen_requested = 0;
    if (!log_file.own)
        return;
    int fd = open_path(log_file.path);
    if (fd < 0) {
        if (!log_file.reopen_failed)
            std::fprintf(stderr,
                         "vyx: VYX_ACCESS_LOG=%s: cannot open it afresh: %s; "
                         "lines go on to the file open before\n",
                         log_file.path, std::strerror(errno));
        log_file.reopen_failed = true;
        return;
    }
    // The same descriptor number from now on: the old file is closed in the
    // same step.
    dup3(fd, log_file.fd, O_CLOEXEC);
    close(fd);
    log_file.reopen_failed = false;
    log_file.write_failed = false;
}

void fcgi::access_log_began() noexcept
{
    if (!access_log_on())
        return;
    cur.status = 200;
    cur.head_done = cur.status_seen = false;
    cur.body = cur.head_len = 0;
    clock_gettime(CLOCK_REALTIME, &cur.wall);
    clock_gettime(CLOCK_MONOTONIC, &cur.start);
    // Texts of the request's own parameters, which stay where they are
    // until the next request is read, whatever the program does to the
    // environment.
    cur.method = std::getenv("REQUEST_METHOD");
    cur.uri = std::getenv("REQUEST_URI");
    cur.remote = std::getenv("REMOTE_ADDR");
    if (log_file.cpu_us < 0) {
        long rss = 0;
        log_file.cpu_us = cpu_now(&rss);
    }
}

// A head line is complete: a blank one ends the head, the first Status
// line gives the status ("Status: 404 Not Found", any case, blanks after
// the colon), as the server reads it.
static void head_line_done() noexcept
{
    std::size_t len = cur.head_len;
    cur.head_len = 0;
    std::string_view l(cur.head_line,
                       len < head_line_max ? len : head_line_max);
    if (len <= head_line_max && !l.empty() && l.back() == '\r')
        l.remove_suffix(1);
    if (l.empty()) {
        cur.head_done = true;
        return;
    }
    constexpr std::string_view name = "status:";
    if (cur.status_seen || l.size() < name.size() ||
        !equal_nocase(l.substr(0, name.size()), name))
        return;
    cur.status_seen = true;
    l.remove_prefix(name.size());
    while (!l.empty() && (l[0] == ' ' || l[0] == '\t'))
        l.remove_prefix(1);
    if (l.size() >= 3 && l[0] >= '1' && l[0] <= '9' && l[1] >= '0' &&
        l[1] <= '9' && l[2] >= '0' && l[2] <= '9' &&
        (l.size() == 3 || l[3] == ' ' || l[3] == '\t'))
        cur.status = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
}

void fcgi::access_log_bytes(const char *buf, std::size_t n) noexcept
{
    std::size_t i = 0;
    while (!cur.head_done && i < n) {
        char c = buf[i++];
        if (c == '\n') {
            head_line_done();
            continue;
        }
        if (cur.head_len < head_line_max)
            cur.head_line[cur.head_len] = c;
        ++cur.head_len;
    }
    cur.body += n - i;
}

namespace {

// Appends to a line being built; what does not fit is left out, and the
// callers leave room for what must be there.
struct Out {
    char *p;
    std::size_t len, cap;
    void text(std::string_view s) noexcept
    {
        std::size_t n = s.size() < cap - len ? s.size() : cap - len;
        std::memcpy(p + len, s.data(), n);
        len += n;
    }
    // A member whose value is a number: the key as written (",\"k\":").
    // Digits by hand, as the line is on every request's path.
    void number(std::string_view key, long long v) noexcept
    {
        text(key);
        char b[24], *end = b + sizeof b, *d = end;
        unsigned long long u = v < 0 ? 0 : static_cast<unsigned long long>(v);
        do {
            *--d = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        text(std::string_view(d, static_cast<std::size_t>(end - d)));
    }
    // A member whose value is a request's text: null when it has none; at
    // most max bytes, cut as vyx_json_string_into cuts. True when cut.
    bool string(const char *key, const char *v, std::size_t max) noexcept
    {
        text(key);
        if (!v) {
            text("null");
            return false;
        }
        if (max > cap - len)
            max = cap - len;
        if (max < 2) { // never with the room the line keeps for it
            text("null");
            return true;
        }
        bool cut = false;
        len += vyx_json_string_into(p + len, max, v, std::strlen(v), &cut);
        return cut;
    }
};

} // namespace

void fcgi::access_log_line() noexcept
{
    if (!access_log_on())
        return;
    if (log_reopen_requested)
        access_log_reopen();
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    long rss = 0;
    long long cpu = cpu_now(&rss);
    long long cpu_us = cpu - log_file.cpu_us;
    log_file.cpu_us = cpu;
    long long us = (end.tv_sec - cur.start.tv_sec) * 1000000LL +
                   (end.tv_nsec - cur.start.tv_nsec) / 1000;

    // The numbers go last and first into a room of their own: the URI is
    // cut to what they leave.
    char tail[256];
    Out t{tail, 0, sizeof tail};
    t.number(",\"status\":", cur.status);
    t.number(",\"bytes\":", static_cast<long long>(cur.body));
    t.number(",\"duration_us\":", us);
    t.number(",\"cpu_us\":", cpu_us);
    t.number(",\"rss_kib\":", rss);
    t.number(",\"pid\":", own_pid());

    Out o{line, 0, sizeof line};
    // The date and time to the second change once a second at most.
    static time_t second = -1;
    static char when[24];
    static std::size_t when_len = 0;
    if (cur.wall.tv_sec != second) {
        tm utc{};
        gmtime_r(&cur.wall.tv_sec, &utc);
        when_len = std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
        second = cur.wall.tv_sec;
    }
    long ms = cur.wall.tv_nsec / 1000000;
    const char frac[] = {'.',
                         static_cast<char>('0' + ms / 100),
                         static_cast<char>('0' + ms / 10 % 10),
                         static_cast<char>('0' + ms % 10),
                         'Z',
                         '"'};
    o.text("{\"time\":\"");
    o.text(std::string_view(when, when_len));
    o.text(std::string_view(frac, sizeof frac));
    o.string(",\"remote\":", cur.remote, remote_max);
    o.string(",\"method\":", cur.method, method_max);
    constexpr std::string_view cut_mark = ",\"uri_cut\":true";
    std::size_t room = sizeof line - o.len - t.len - cut_mark.size() - 2 -
                       std::strlen(",\"uri\":");
    bool cut = o.string(",\"uri\":", cur.uri, room);
    if (cut)
        o.text(cut_mark);
    o.text(std::string_view(tail, t.len));
    o.text("}\n");
    // One write or none: a line is never continued by a second write that
    // another worker's line could come before.
    ssize_t w;
    do
        w = write(log_file.fd, line, o.len);
    while (w < 0 && errno == EINTR);
    if (w == static_cast<ssize_t>(o.len)) {
        log_file.write_failed = false;
        return;
    }
    // Lines lost on standard error itself have nowhere to be told.
    if (log_file.write_failed || !log_file.own)
        return;
    log_file.write_failed = true;
    std::fprintf(stderr,
                 "vyx: VYX_ACCESS_LOG=%s: a line could not be written: %s; "
                 "said once until one is\n",
                 log_file.path,
                 w < 0 ? std::strerror(errno) : "written in part");
}
