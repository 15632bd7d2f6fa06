// What lives in a session folder: files named by ids that only the kernel's
// random source chooses, their temporary files while a save is written, and
// the sweep that removes what nobody used for too long; and the folder
// itself, whose descriptor a process keeps across its requests.
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/internal.h"

namespace {

constexpr char b64url[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(sizeof b64url == 65);

constexpr auto is_b64url = byte_table([](int b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
           (b >= '0' && b <= '9') || b == '-' || b == '_';
});

// A sweep looks at no more than look_files
// files: its work is bounded however large the folder grows.
constexpr int look_files = 1000;

constexpr std::size_t id_bytes = 32;
constexpr std::size_t id_chars = session_id_chars;

bool same_file(const struct stat &a, const struct stat &b) noexcept
{
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Local file systems (statfs magic numbers) on which an open file renamed
// over or removed has a link count of 0 at once. Elsewhere, notably on NFS,
// where a client keeps a removed open file under another name, and on
// anything not listed here, the file is looked up by name again.
constexpr unsigned long links_tell_on[] = {
    0x01021994, // tmpfs
    0xEF53,     // ext2, ext3, ext4
    0x58465342, // xfs
    0x9123683E, // btrfs
};

// The folder a process keeps open: a FastCGI worker, or a program serving
// many requests, opens it once instead of at every start. Only an absolute
// name is kept, since a relative one names another folder after a chdir.
struct Kept {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool links_tell = false;
    char path[PATH_MAX] = {};
};

Kept kept;
bool lookup_always = false;

} // namespace

void vyx_session_lookup_always(bool on) noexcept
{
    lookup_always = on;
}

// ---- the folder ------------------------------------------------------------

// Only its owner may write to the folder: anyone else who could would be
// able to plant, read or remove sessions.
static int check_mode(const char *dir, const struct stat &st) noexcept
{
    if (!(st.st_mode & (S_IWGRP | S_IWOTH)))
        return 0;
    errno = EPERM;
    set_error(Err::System);
    vyx_setdetail(
        "session folder %s is writable by group or others: "
        "make it 0700 and owned by the program's user",
        dir);
    return -1;
}

static int folder_error(const char *dir) noexcept
{
    int e = errno;
    set_error(Err::System);
    vyx_setdetail("session folder %s: %s", dir, std::strerror(e));
    errno = e;
    return -1;
}

// The kept descriptor is still the folder it was opened on, and that folder
// is still there. The program may have closed the descriptor and opened
// something else under its number (a daemon closing every descriptor), or
// the folder may have been removed: either way it is opened again by name.
static bool kept_holds(struct stat *st) noexcept
{
    return fstat(kept.fd, st) == 0 && S_ISDIR(st->st_mode) &&
           st->st_dev == kept.dev && st->st_ino == kept.ino && st->st_nlink > 0;
}

// Lets go of the kept folder, closing the descriptor only while it is still
// the library's own.
static void drop_kept() noexcept
{
    struct stat st;
    if (kept.fd >= 0 && fstat(kept.fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_dev == kept.dev && st.st_ino == kept.ino)
        close(kept.fd);
    kept.fd = -1;
    kept.path[0] = '\0';
}

static bool links_tell(int fd) noexcept
{
    struct statfs sf;
    if (fstatfs(fd, &sf) != 0)
        return false;
    for (unsigned long magic : links_tell_on)
        if (static_cast<unsigned long>(sf.f_type) == magic)
            return true;
    return false;
}

int vyx_session_folder(const char *dir, SessionFolder *f) noexcept
{
    *f = SessionFolder{};
    struct stat st;
    bool same = kept.fd >= 0 && std::strcmp(kept.path, dir) == 0;
    if (same && kept_holds(&st)) {
        if (check_mode(dir, st) != 0)
            return -1;
        f->fd = kept.fd;
        f->kept = true;
        f->links_tell = kept.links_tell && !lookup_always;
        return 0;
    }
    bool keep = dir[0] == '/' && std::strlen(dir) < sizeof kept.path;
    if (keep || same)
        drop_kept();
    // O_PATH: the descriptor only names the folder for the *at calls; it
    // reads nothing, so it needs no read permission and has no offset that
    // a fork's child could share.
    int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return folder_error(dir);
    if (fstat(fd, &st) != 0) {
        folder_error(dir);
        close(fd);
        return -1;
    }
    if (check_mode(dir, st) != 0) {
        close(fd);
        return -1;
    }
    f->fd = fd;
    if (keep) {
        kept.fd = fd;
        kept.dev = st.st_dev;
        kept.ino = st.st_ino;
        kept.links_tell = links_tell(fd);
        std::memcpy(kept.path, dir, std::strlen(dir) + 1);
        f->kept = true;
        f->links_tell = kept.links_tell && !lookup_always;
    }
    return 0;
}

void vyx_session_folder_done(SessionFolder *f) noexcept
{
    if (f->fd >= 0 && !f->kept)
        close(f->fd);
    *f = SessionFolder{};
}

bool vyx_session_current(const SessionFolder &f, const char *name,
                         const struct stat &mine) noexcept
{
    if (f.links_tell)
        return mine.st_nlink > 0;
    struct stat there;
    return fstatat(f.fd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(mine, there);
}

int vyx_session_random(unsigned char *p, std::size_t n) noexcept
{
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return 0;
}

int vyx_session_newid(char *id) noexcept
{
    unsigned char r[id_bytes + 1] = {}; // one spare zero for the last group
    if (vyx_session_random(r, id_bytes) != 0)
        return -1;
    std::size_t o = 0;
    for (std::size_t i = 0; i < id_bytes; i += 3) {
        unsigned v = unsigned(r[i]) << 16 | unsigned(r[i + 1]) << 8 |
                     (i + 2 < id_bytes ? r[i + 2] : 0);
        for (int k = 0; k < 4 && o < id_chars; ++k)
            id[o++] = b64url[(v >> (18 - 6 * k)) & 63];
    }
    id[id_chars] = '\0';
    return 0;
}

// Exactly what new_id() makes: 43 characters of base64url whose last one
// carries 4 bits and two zero bits. Nothing else from a cookie is ever
// looked up in the folder, so no value reaches a path unchecked.
bool vyx_session_idok(const char *v) noexcept
{
    if (!v || strnlen(v, id_chars + 1) != id_chars)
        return false;
    for (std::size_t i = 0; i < id_chars; ++i)
        if (!is_b64url[static_cast<unsigned char>(v[i])])
            return false;
    const char *last = std::strchr(b64url, v[id_chars - 1]);
    return ((last - b64url) & 3) == 0;
}

// ---- the sweep
// ---------------------------------------------------------------

bool vyx_session_tempname(const char *name) noexcept
{
    std::string_view n(name);
    return n.size() == 1 + id_chars + session_temp_suffix.size() &&
           n[0] == '.' && n.substr(1 + id_chars) == session_temp_suffix;
}

// Removes name when it has been unused past the idle time. Under the lock,
// so a session that a request holds is left alone, and checked again once
// locked: a save may have renewed it meanwhile.
static void sweep_one(int dir, const char *name, time_t now, long idle) noexcept
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || now - st.st_mtime <= idle)
        return;
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat mine, there;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &mine) == 0 &&
        fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(mine, there) && now - mine.st_mtime > idle)
        unlinkat(dir, name, 0);
    close(fd);
}

void vyx_session_sweep(int folder, unsigned skip, long idle) noexcept
{
    int d = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = d >= 0 ? fdopendir(d) : nullptr;
    if (!dir) {
        if (d >= 0)
            close(d);
        return;
    }
    // The names from the skip to the end, then from the first up to the
    // skip: each once, whatever the skip and however many there are.
    time_t now = std::time(nullptr);
    unsigned index = 0, end = UINT_MAX;
    bool wrapped = false;
    int looked = 0;
    while (looked < look_files) {
        const dirent *e = readdir(dir);
        if (!e) {
            if (wrapped)
                break;
            wrapped = true;
            end = skip;
            index = 0;
            rewinddir(dir);
            continue;
        }
        if (!vyx_session_idok(e->d_name) && !vyx_session_tempname(e->d_name))
            continue;
        unsigned at = index++;
        if (wrapped ? at >= end : at < skip) {
            if (wrapped)
                break;
            continue;
        }
        ++looked;
        sweep_one(folder, e->d_name, now, idle);
    }
    closedir(dir);
}
