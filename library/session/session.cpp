// Sessions: a visitor remembered across requests, one file per session in a
// folder the program names.
//
// The file is locked (flock) from start to save, so two requests of one
// session run one after the other. A save writes a new file and renames it
// over the old one: a crash leaves the old data or the new, never half. A
// waiter may thus hold the lock of a file that was replaced while it waited;
// it checks that its descriptor is still the file under the id's name, and
// opens the new one when not.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/internal.h"

vyxlist *vyx_Session = nullptr;

namespace {

constexpr std::size_t id_chars = session_id_chars;

constexpr long default_idle = 1800; // vyx_def_session_idle 0
constexpr long default_max = 86400; // vyx_def_session_max 0
constexpr long default_wait_ms = 30000;

// A sweep runs once in this many starts (as often as PHP's), after a random
// number of names below skip_range, so every part of a large folder gets
// its turn.
constexpr unsigned sweep_one_in = 100;
constexpr unsigned skip_range = 65536;

// A session file is at most the cap plus its lines of lengths; anything far
// larger is no file of ours and is not read into memory.
constexpr off_t max_file = 4 * static_cast<off_t>(session_max_bytes);

constexpr std::string_view temp_suffix = session_temp_suffix;

struct Session {
    SessionFolder dir; // the folder: the process's kept one, or open till save
    int fd = -1;       // the session's file, locked; -1 once saved
    // Cleared in a forked child, which never saves its parent's session:
    // the parent still holds it.
    bool owner = false;
    char id[id_chars + 1] = {};
    long long created = 0;
    std::size_t bytes = 0; // names and values, against the cap
    bool dirty = false;
    bool secure = false; // over HTTPS: __Host- cookie, Secure
};

Session s;
long wait_override = -1;

} // namespace

void vyx_session_wait_ms(long ms) noexcept
{
    wait_override = ms;
}

// ---- ids -------------------------------------------------------------------

// ---- time and settings -----------------------------------------------------

static long now_ms() noexcept
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// 30 s, or the FastCGI request time limit when it is shorter: a worker the
// keeper kills for running too long could never answer anyway.
static long lock_wait_ms() noexcept
{
    if (wait_override >= 0)
        return wait_override;
    long wait = default_wait_ms;
    const char *limit = std::getenv("VYX_REQUEST_TIMEOUT_MS");
    if (limit && *limit &&
        std::strspn(limit, "0123456789") == std::strlen(limit)) {
        long v = std::strtol(limit, nullptr, 10);
        if (v > 0 && v < wait)
            wait = v;
    }
    return wait;
}

static bool bad_setting(const char *name, int value) noexcept
{
    if (value >= 0)
        return false;
    errno = EINVAL;
    set_error(Err::System);
    vyx_setdetail("%s is %d: a number of seconds or days, 0 for the default",
                  name, value);
    return true;
}

static long idle_limit() noexcept
{
    return vyx_def_session_idle ? vyx_def_session_idle : default_idle;
}

static long max_age_limit() noexcept
{
    return vyx_def_session_max ? vyx_def_session_max : default_max;
}

// ---- files
// -------------------------------------------------------------------

static int system_error(const char *what) noexcept
{
    int e = errno;
    set_error(Err::System);
    vyx_setdetail("session: %s: %s", what, std::strerror(e));
    return -1;
}

// Takes fd's lock, waiting until the deadline (monotonic ms). flock has no
// time limit of its own, so a busy lock is polled at growing intervals.
static int lock_until(int fd, long deadline) noexcept
{
    long pause_us = 200;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        long left = deadline - now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        long us = pause_us < left * 1000 ? pause_us : left * 1000;
        usleep(static_cast<useconds_t>(us));
        if (pause_us < 20000)
            pause_us *= 2;
    }
}

enum class Opened { Locked, Absent, Failed };

// Opens and locks the session file name, the one under that name once the
// lock is held. Absent: no such file (any more).
static Opened open_locked(const char *name, int *out, struct stat *st) noexcept
{
    long deadline = now_ms() + lock_wait_ms();
    for (;;) {
        int fd = openat(s.dir.fd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT || errno == ELOOP ? Opened::Absent
                                                     : Opened::Failed;
        if (lock_until(fd, deadline) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return Opened::Failed;
        }
        struct stat mine;
        if (fstat(fd, &mine) != 0) {
            close(fd);
            return Opened::Failed;
        }
        if (vyx_session_current(s.dir, name, mine)) {
            if (!S_ISREG(mine.st_mode)) {
                close(fd);
                return Opened::Absent;
            }
            *out = fd;
            *st = mine;
            return Opened::Locked;
        }
        close(fd); // saved over, renewed or ended while we waited
    }
}

// Reads the locked file into vyx_Session. false: the file is no session
// (cut short, spoilt, empty) or has expired; the list is then empty.
static bool read_session(int fd, const struct stat &st) noexcept
{
    if (st.st_size <= 0 || st.st_size > max_file)
        return false;
    time_t now = std::time(nullptr);
    if (now - st.st_mtime > idle_limit())
        return false;
    auto n = static_cast<std::size_t>(st.st_size);
    char *buf = static_cast<char *>(vyx_malloc(n));
    if (!buf)
        return false;
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    bool ok = got == n &&
              vyx_session_parse(buf, n, vyx_Session, &s.created, &s.bytes) ==
                  0 &&
              now - s.created <= max_age_limit();
    std::free(buf);
    if (!ok) {
        vyx_session_clear(vyx_Session);
        s.bytes = 0;
    }
    return ok;
}

static int write_all(int fd, const char *p, std::size_t n) noexcept
{
    while (n > 0) {
        long w = vyx_write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// Makes a new, empty, locked file under a new id. Another file under the
// same id is beyond chance; a try or two more settle it.
static int create_file(char *id, int *out) noexcept
{
    for (int tries = 0; tries < 3; ++tries) {
        if (vyx_session_newid(id) != 0)
            return system_error("getrandom");
        int fd = openat(s.dir.fd, id,
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return system_error("cannot create the session's file");
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            unlinkat(s.dir.fd, id, 0);
            close(fd);
            errno = e;
            return system_error("cannot lock the session's file");
        }
        *out = fd;
        return 0;
    }
    errno = EEXIST;
    return system_error("no free id");
}

// ---- cookies
// -----------------------------------------------------------------

static const char *cookie_name(bool secure) noexcept
{
    // __Host-: a browser takes the cookie only from a secure origin, for the
    // whole host and no domain, so no neighbour can plant an id.
    return secure ? "__Host-vyxsid" : "vyxsid";
}

static void put_cookie(const char *value, long max_age) noexcept
{
    vyx_set_cookie(cookie_name(s.secure), value, max_age, "/", nullptr,
                   VYX_HTTPONLY | VYX_SAMESITE_LAX |
                       (s.secure ? VYX_SECURE : 0));
}

static void put_id_cookie() noexcept
{
    put_cookie(s.id, vyx_def_session_days > 0
                         ? static_cast<long>(vyx_def_session_days) * 86400L
                         : -1);
}

// ---- the sweep
// -----------------------------------------------------------------

// ---- the session's life
// ----------------------------------------------------------

static void close_files() noexcept
{
    if (s.fd >= 0)
        close(s.fd);
    vyx_session_folder_done(&s.dir);
    s.fd = -1;
}

static void release() noexcept
{
    if (s.fd >= 0 && s.owner)
        vyx_session_save();
    close_files();
    if (vyx_Session) {
        vyx_session_clear(vyx_Session);
        std::free(vyx_Session);
        vyx_Session = nullptr;
    }
    s = Session{};
}

// The id the visitor's cookie names, if it has the form of one and its file
// is there: that file, locked, read and not expired, becomes the session.
// Returns 1 when it did, 0 when a new session is due, -1 with code 1 when
// the lock was not had in time (a busy session is not a new one).
static int resume(const char *name) noexcept
{
    int count = 0;
    // No Cookie header leaves no list, and asking it would set a code.
    const char **values =
        vyx_Cookies ? vyx_getcookies(&count, name) : nullptr;
    int resumed = 0;
    for (int i = 0; values && i < count && resumed == 0; ++i) {
        if (!vyx_session_idok(values[i]))
            continue;
        int fd;
        struct stat st;
        Opened o = open_locked(values[i], &fd, &st);
        if (o == Opened::Failed) {
            resumed = errno == ETIMEDOUT
                          ? system_error(
                                "the session is busy: its lock was "
                                "not had in time")
                          : system_error("cannot open the session's file");
        } else if (o == Opened::Absent) {
            continue;
        } else if (read_session(fd, st)) {
            s.fd = fd;
            std::memcpy(s.id, values[i], id_chars + 1);
            resumed = 1;
        } else {
            unlinkat(s.dir.fd, values[i], 0); // expired or spoilt: never again
            close(fd);
        }
    }
    std::free(values);
    return resumed;
}

int vyx_session_start(const char *dir)
{
    if (!dir) {
        set_error(Err::NullArg);
        return -1;
    }
    if (s.fd >= 0) {
        set_error(Err::InitTwice);
        vyx_setdetail("the session is already started");
        return -1;
    }
    if (bad_setting("vyx_def_session_days", vyx_def_session_days) ||
        bad_setting("vyx_def_session_idle", vyx_def_session_idle) ||
        bad_setting("vyx_def_session_max", vyx_def_session_max))
        return -1;
    release(); // a session saved earlier in this request
    session_release_hook = release;
    if (!vyx_Env && vyx_initenv() != 0)
        return -1;
    if (!vyx_Cookies && vyx_initcookies() != 0)
        return -1;
    const char *https = vyx_getenv("HTTPS");
    s.secure = equal_nocase(https, "on");
    // Known at fork rather than asked at every start and release.
    static bool watching_forks = pthread_atfork(nullptr, nullptr,
                                                [] { s.owner = false; }) == 0;
    (void)watching_forks;
    s.owner = true;
    if (vyx_session_folder(dir, &s.dir) != 0) {
        release();
        return -1;
    }
    if (!(vyx_Session = vyx_newlist())) {
        release();
        return system_error("out of memory");
    }
    vyx_Session->maxcount = 0; // the byte cap bounds it
    // Which start sweeps needs no secret, only spread: the clock's
    // nanoseconds spare a system call on every start.
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    auto roll = static_cast<unsigned>(t.tv_nsec / 7 + t.tv_sec * 131);
    if (roll % sweep_one_in == 0)
        vyx_session_sweep(s.dir.fd, roll / sweep_one_in % skip_range,
                          idle_limit());
    switch (resume(cookie_name(s.secure))) {
    case 1:
        return 0;
    case -1:
        release();
        return -1;
    }
    if (create_file(s.id, &s.fd) != 0) {
        release();
        return -1;
    }
    s.created = std::time(nullptr);
    s.dirty = true;
    put_id_cookie();
    return 0;
}

// ---- data
// ------------------------------------------------------------------------

const char *vyx_session_get(const char *name)
{
    if (!vyx_Session) {
        set_error(Err::NotInit);
        return nullptr;
    }
    return static_cast<const char *>(vyx_getnodevalue(vyx_Session, name));
}

// The session is open for change: started, and neither saved nor ended.
static bool open_for_change() noexcept
{
    if (s.fd >= 0)
        return true;
    set_error(Err::NotInit);
    vyx_setdetail(vyx_Session ? "the session was saved: start it again to "
                                "change it"
                              : "no session: call vyx_session_start() first");
    return false;
}

int vyx_session_set(const char *name, const char *value)
{
    if (!name) {
        set_error(Err::NullArg);
        return -1;
    }
    if (!open_for_change())
        return -1;
    std::size_t nlen = std::strlen(name);
    std::size_t old = 0;
    vyxnode *had = vyx_fetchnode(vyx_Session, name);
    if (had)
        old = nlen + std::strlen(static_cast<const char *>(had->value));
    if (value) {
        std::size_t vlen = std::strlen(value);
        // Each term is checked on its own, so no sum can wrap.
        std::size_t room = session_max_bytes - (s.bytes - old);
        if (nlen > room || vlen > room - nlen) {
            set_error(Err::MaxData);
            vyx_setdetail(
                "session data would exceed %zu bytes (names and "
                "values counted)",
                session_max_bytes);
            return -1;
        }
        if (vyx_session_put(vyx_Session, name, nlen, value, vlen) != 0)
            return -1;
        s.bytes += nlen + vlen;
        if (had) {
            vyx_fetchnode(vyx_Session, name);
            vyx_session_drop(vyx_Session);
        }
    } else if (had) {
        vyx_session_drop(vyx_Session);
    } else {
        return 0;
    }
    s.bytes -= old;
    s.dirty = true;
    return 0;
}

// ---- save, renew, end
// --------------------------------------------------------------

// Writes the data to ".<id>.tmp" and renames it over the session's file.
// The lock keeps every other writer of this id away from the temporary name.
static int write_file() noexcept
{
    char temp[1 + id_chars + temp_suffix.size() + 1];
    temp[0] = '.';
    std::memcpy(temp + 1, s.id, id_chars);
    std::memcpy(temp + 1 + id_chars, temp_suffix.data(), temp_suffix.size());
    temp[sizeof temp - 1] = '\0';
    std::size_t n = 0;
    char *data = vyx_session_format(vyx_Session, s.created, &n);
    if (!data)
        return -1;
    int fd = openat(s.dir.fd, temp,
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    int rc = fd < 0 ? system_error("cannot create the temporary file") : 0;
    if (rc == 0 && write_all(fd, data, n) != 0)
        rc = system_error("cannot write the session's file");
    std::free(data);
    if (fd >= 0 && close(fd) != 0 && rc == 0)
        rc = system_error("cannot write the session's file");
    if (rc == 0 && renameat(s.dir.fd, temp, s.dir.fd, s.id) != 0)
        rc = system_error("cannot rename the session's file");
    if (rc != 0 && fd >= 0)
        unlinkat(s.dir.fd, temp, 0);
    return rc;
}

int vyx_session_save(void)
{
    if (s.fd < 0) {
        if (vyx_Session)
            return 0; // saved already
        set_error(Err::NotInit);
        vyx_setdetail("no session: call vyx_session_start() first");
        return -1;
    }
    // The file's time is its last use, for the idle time: a written file
    // gets it from the write, an unchanged one here.
    int rc = 0;
    if (s.dirty)
        rc = write_file();
    else
        futimens(s.fd, nullptr);
    s.dirty = false;
    close_files(); // the lock goes with the descriptor
    return rc;
}

int vyx_session_renew(void)
{
    if (!open_for_change())
        return -1;
    char id[id_chars + 1];
    int fd;
    if (create_file(id, &fd) != 0)
        return -1;
    // The old id dies now: whoever learnt it (a planted cookie, a page
    // seen before sign-in) holds nothing.
    unlinkat(s.dir.fd, s.id, 0);
    close(s.fd);
    s.fd = fd;
    std::memcpy(s.id, id, sizeof id);
    s.dirty = true;
    put_id_cookie();
    return 0;
}

int vyx_session_end(void)
{
    if (!open_for_change())
        return -1;
    int rc = unlinkat(s.dir.fd, s.id, 0) == 0 || errno == ENOENT
                 ? 0
                 : system_error("cannot remove the session's file");
    put_cookie("", 0);
    s.dirty = false;
    close_files();
    release();
    return rc;
}
