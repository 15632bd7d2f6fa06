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

// Where the file system has no nameless files: a random name, taken only if
// new, and removed at once, so the file is gone with its last descriptor
// whichever way the process ends.
static int open_unnamed(const char *dir) noexcept
{
    for (int tries = 0; tries < 16; ++tries) {
        unsigned char r[8];
        if (getrandom(r, sizeof r, 0) != sizeof r)
            return -1;
        char path[PATH_MAX];
        int n = std::snprintf(path, sizeof path, "%s/.vyx-", dir);
        if (n < 0 ||
            static_cast<std::size_t>(n) + 2 * sizeof r >= sizeof path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        for (unsigned char c : r)
            n += std::snprintf(path + n, sizeof path - n, "%02x", c);
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            unlink(path);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

int vyx_spool_open() noexcept
{
    const char *dir = spool_dir();
    // Not O_EXCL: that would keep vyx_savefile() from linking it.
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Kernels before O_TMPFILE see O_DIRECTORY alone: EISDIR.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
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

int vyx_savefile(const vyxfile *f, const char *path)
{
    if (!f || !path) {
        set_error(Err::NullArg);
        return -1;
    }
    if (f->fd >= 0) {
        // A nameless file gets its first name: no byte is copied. A file
        // that had a name once (the fallback) cannot be linked, and a path
        // on another file system cannot take a link: both are copied.
        char proc[32];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", f->fd);
        if (linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0)
            return 0;
        // Without /proc: the descriptor itself, where the process may.
        if (errno != EEXIST &&
            linkat(f->fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno == EEXIST) {
            set_error(Err::System);
            return -1;
        }
    }
    // O_EXCL: an existing file, or a link planted at path, is never written
    // through.
    int out = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        set_error(Err::System);
        return -1;
    }
    int r = f->fd >= 0 ? copy_file(f->fd, out, f->size)
                       : write_all(out, f->data, f->size);
    int saved = errno;
    if (close(out) != 0 && r == 0) {
        r = -1;
        saved = errno;
    }
    if (r != 0) {
        unlink(path);
        errno = saved;
        set_error(Err::System);
        return -1;
    }
    return 0;
}
