// Uploaded files on disk: the nameless temporary files that large parts are
// spooled to, and storing a file, spooled or in memory, under a name.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/internal.h"

namespace {
// Test seam state: writes left before the one that fails (0 = never).
int write_countdown = 0;
int write_errno = 0;
} // namespace

long vyx_write(int fd, const void *buf, std::size_t n) noexcept
{
    if (write_countdown > 0 && --write_countdown == 0) {
        errno = write_errno;
        return -1;
    }
    return static_cast<long>(::write(fd, buf, n));
}

void vyx_fail_write_at(int n, int err) noexcept
{
    write_countdown = n > 0 ? n : 0;
    write_errno = err;
}

static int write_all(int fd, const char *p, std::size_t n) noexcept
{
    while (n > 0) {
        long w = vyx_write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = ENOSPC;
            return -1;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

int vyx_spool_write(int fd, const char *p, std::size_t n) noexcept
{
    if (write_all(fd, p, n) == 0)
        return 0;
    set_error(Err::System);
    return -1;
}

static const char *spool_dir() noexcept
{
    const char *dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// A new file in dir under a random hidden name, taken only if new; the name
// goes to name (cap bytes). -1 with errno.
static int open_random(const char *dir, char *name, std::size_t cap) noexcept
{
    for (int tries = 0; tries < 16; ++tries) {
        unsigned char r[8];
        if (getrandom(r, sizeof r, 0) != sizeof r)
            return -1;
        int n = std::snprintf(name, cap, "%s/.vyx-", dir);
        if (n < 0 || static_cast<std::size_t>(n) + 2 * sizeof r >= cap) {
            errno = ENAMETOOLONG;
            return -1;
        }
        for (unsigned char c : r)
            n += std::snprintf(name + n, cap - static_cast<std::size_t>(n),
                               "%02x", c);
        int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Where the file system has no nameless files: a random name, removed at
// once, so the file is gone with its last descriptor whichever way the
// process ends.
static int open_unnamed(const char *dir) noexcept
{
    char path[PATH_MAX];
    int fd = open_random(dir, path, sizeof path);
    if (fd >= 0)
        unlink(path);
    return fd;
}

// Whether open(O_TMPFILE) failing so means the file system (or the kernel:
// EISDIR, which sees O_DIRECTORY alone) has no nameless files.
static bool no_tmpfile(int err) noexcept
{
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

int vyx_spool_open() noexcept
{
    const char *dir = spool_dir();
    // Not O_EXCL: that would keep vyx_savefile() from linking it.
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && no_tmpfile(errno))
        fd = open_unnamed(dir);
    if (fd < 0)
        set_error(Err::System);
    return fd;
}

int vyx_spool_done(int fd) noexcept
{
    // A new open of the same file, read-only: the program cannot change the
    // upload by mistake, and the offset starts at 0 of itself.
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    int ro = open(proc, O_RDONLY | O_CLOEXEC);
    if (ro >= 0) {
        close(fd);
        return ro;
    }
    // No /proc: the writing descriptor, rewound.
    if (lseek(fd, 0, SEEK_SET) == 0)
        return fd;
    set_error(Err::System);
    close(fd);
    return -1;
}

// ---- vyx_savefile -----------------------------------------------------------

// Writes n bytes from the file in to out, from in's offset 0 on, leaving
// in's own offset as it is: in the kernel where it can, else through a
// buffer. Returns 0, or -1 with errno.
static int copy_file(int in, int out, std::size_t n) noexcept
{
    off_t at = 0;
    bool kernel = true;
    char buf[65536];
    while (static_cast<std::size_t>(at) < n) {
        std::size_t want = n - static_cast<std::size_t>(at);
        if (kernel) {
            ssize_t c = copy_file_range(in, &at, out, nullptr, want, 0);
            if (c > 0)
                continue;
            if (c == 0) {
                errno = EIO; // the file is shorter than its record says
                return -1;
            }
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL &&
                errno != EOPNOTSUPP)
                return -1;
            kernel = false;
        }
        ssize_t r = pread(in, buf, std::min(want, sizeof buf), at);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            return -1;
        }
        if (write_all(out, buf, static_cast<std::size_t>(r)) != 0)
            return -1;
        at += r;
    }
    return 0;
}

// Gives the file open as fd the name path, never replacing anything there
// (EEXIST): through /proc, or the descriptor itself where the process may.
// A file that had a name once, or a path on another file system, cannot take
// the link. Returns 0, or -1 with errno.
static int link_descriptor(int fd, const char *path) noexcept
{
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno == EEXIST)
        return -1;
    return linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH);
}

// The folder that is to hold path: what comes before its last '/' ("/" for
// a name at the root, "." for a bare name). False when it does not fit.
static bool folder_of(const char *path, char *dir, std::size_t cap) noexcept
{
    const char *slash = std::strrchr(path, '/');
    std::size_t n = !slash        ? 0
                    : slash == path ? 1
                                    : static_cast<std::size_t>(slash - path);
    if (n == 0) {
        dir[0] = '.';
        n = 1;
    } else if (n < cap) {
        std::memcpy(dir, path, n);
    }
    if (n >= cap) {
        errno = ENAMETOOLONG;
        return false;
    }
    dir[n] = '\0';
    return true;
}

// The new file's final name, once it is whole: a nameless file (tmp empty)
// is linked; a named one is linked and its temporary name removed, or, on a
// file system without links, renamed where nothing is. Never replaces
// anything: EEXIST. A failure leaves nothing at path, nor the temporary
// name. Returns 0, or -1 with errno.
static int give_name(int fd, const char *tmp, const char *path) noexcept
{
    if (!*tmp)
        return link_descriptor(fd, path);
    int r = link(tmp, path);
    if (r != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS))
        r = renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_NOREPLACE);
    int saved = errno;
    unlink(tmp); // gone already after a rename
    errno = saved;
    return r;
}

int vyx_savefile(const vyxfile *f, const char *path)
{
    if (!f || !path) {
        set_error(Err::NullArg);
        return -1;
    }
    // A nameless spooled file gets its first name: no byte is copied.
    bool taken = false;
    if (f->fd >= 0) {
        if (link_descriptor(f->fd, path) == 0)
            return 0;
        taken = errno == EEXIST;
    }
    // An existing file, or a link planted at path, is refused before a
    // byte is copied (and, should one appear meanwhile, by the naming).
    struct stat there {};
    if (taken || fstatat(AT_FDCWD, path, &there, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        set_error(Err::System);
        return -1;
    }
    // The copy goes to a new file in the target's own folder, and takes
    // the final name only when whole: a save killed halfway (SIGKILL, the
    // request time limit) leaves no piece under the name, and a retry
    // finds it free. Nameless where the file system allows it, so that
    // nothing at all is left.
    char dir[PATH_MAX], tmp[PATH_MAX] = "";
    if (!folder_of(path, dir, sizeof dir)) {
        set_error(Err::System);
        return -1;
    }
    int out = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (out < 0 && no_tmpfile(errno))
        out = open_random(dir, tmp, sizeof tmp);
    if (out < 0) {
        set_error(Err::System);
        return -1;
    }
    int r = f->fd >= 0 ? copy_file(f->fd, out, f->size)
                       : write_all(out, f->data, f->size);
    if (r == 0)
        r = give_name(out, tmp, path);
    else if (*tmp)
        unlink(tmp);
    int saved = errno;
    if (close(out) != 0 && r == 0) {
        r = -1;
        saved = errno;
        unlink(path);
    }
    if (r != 0) {
        errno = saved;
        set_error(Err::System);
        return -1;
    }
    return 0;
}
