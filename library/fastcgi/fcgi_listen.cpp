// Listening: the socket VYX_LISTEN names, opened here, or the one a service
// manager handed over. A failure names the variable and leaves the system
// error that caused it in vyxsyserr.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fastcgi/fcgi.h"

using namespace fcgi;

// Says why an opener gave up on the value itself, with the system error
// that stands for it. Returns -1.
static int refuse(const char **why, const char *text, int err) noexcept
{
    *why = text;
    errno = err;
    return -1;
}

// What a unix socket's file gets between bind and listen, so that no one
// connects while it is still open to more than it should be.
struct Access {
    const ProcessSettings *s;
    const char *path;
    const char **failed; // the setting whose change failed
};

// Gives the socket's file the owner, group and mode of the settings; false
// with errno and *failed naming the setting.
static bool set_access(const Access &x) noexcept
{
    const ProcessSettings &s = *x.s;
    if ((s.socket_owner >= 0 || s.socket_group >= 0) &&
        lchown(x.path, static_cast<uid_t>(s.socket_owner),
               static_cast<gid_t>(s.socket_group)) != 0) {
        *x.failed =
            s.socket_owner >= 0 ? "VYX_SOCKET_OWNER" : "VYX_SOCKET_GROUP";
        return false;
    }
    if (s.socket_mode >= 0 &&
        chmod(x.path, static_cast<mode_t>(s.socket_mode)) != 0) {
        *x.failed = "VYX_SOCKET_MODE";
        return false;
    }
    return true;
}

// Binds and listens on a new socket of the address; -1 with errno.
static int bind_listen(int family, int type, int protocol, const sockaddr *a,
                       socklen_t len, const Access *x = nullptr) noexcept
{
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return -1;
    if (family != AF_UNIX) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    bool bound = bind(fd, a, len) == 0;
    if (!bound || (x && !set_access(*x)) || listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        close(fd);
        if (bound && x)
            unlink(x->path);
        errno = e;
        return -1;
    }
    return fd;
}

// A socket file nothing listens on any more: connecting is refused. A full
// backlog (EAGAIN), or a socket we may not connect to, belongs to someone.
static bool stale_socket(const sockaddr_un &a) noexcept
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool stale =
        connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 &&
        (errno == ECONNREFUSED || errno == ENOENT);
    close(fd);
    return stale;
}

// Each opener returns the listening socket, or -1 with errno set and *why
// set to what is wrong (nullptr: errno says it).
static int listen_unix(const char *path, const char **why,
                       const Access &x) noexcept
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (!*path)
        return refuse(why, "no socket path after unix:", EINVAL);
    if (std::strlen(path) >= sizeof a.sun_path)
        return refuse(why, "the socket path is longer than 107 bytes",
                      ENAMETOOLONG);
    std::strcpy(a.sun_path, path);
    // A socket left by an earlier run is replaced; any other file is not
    // ours to remove, and neither is a socket something still answers on:
    // a second copy started by mistake would take the running pool's
    // requests and leave it unreachable once it ends.
    struct stat sb = {};
    if (lstat(path, &sb) == 0) {
        if (!S_ISSOCK(sb.st_mode))
            return refuse(why, "a file that is not a socket is in the way",
                          EEXIST);
        if (!stale_socket(a))
            return refuse(why,
                          "another process answers on this socket; it is "
                          "not taken over",
                          EADDRINUSE);
        unlink(path);
    }
    return bind_listen(AF_UNIX, SOCK_STREAM, 0,
                       reinterpret_cast<sockaddr *>(&a), sizeof a, &x);
}

static int listen_tcp(const char *address, const char **why) noexcept
{
    // host:port, the host may be in brackets for IPv6: [::1]:9000.
    const char *colon = std::strrchr(address, ':');
    if (!colon || colon == address)
        return refuse(why, "expected tcp:host:port", EINVAL);
    long port = 0;
    if (!parse_number(colon + 1, 1, 65535, &port))
        return refuse(why, "the port is not a whole number from 1 to 65535",
                      EINVAL);
    char host[256];
    const char *h = address;
    std::size_t hl = static_cast<std::size_t>(colon - address);
    if (hl >= 2 && h[0] == '[' && h[hl - 1] == ']') {
        ++h;
        hl -= 2;
    }
    if (hl >= sizeof host)
        return refuse(why, "the host name is too long", EINVAL);
    std::memcpy(host, h, hl);
    host[hl] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    int found = getaddrinfo(host, colon + 1, &hints, &res);
    if (found != 0 || !res)
        // A name that gives no address is a wrong value, unless the
        // system itself failed.
        return refuse(why, "the host does not resolve",
                      found == EAI_SYSTEM && errno ? errno : EINVAL);
    int fd = -1;
    for (addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next)
        fd = bind_listen(ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                         ai->ai_addr, ai->ai_addrlen);
    int e = errno;
    freeaddrinfo(res);
    errno = e;
    return fd;
}

// The settings that shape a unix socket's file, when one is given for
// another kind of socket: its name, else nullptr.
static const char *access_given(const ProcessSettings &s) noexcept
{
    if (s.socket_mode >= 0)
        return "VYX_SOCKET_MODE";
    if (s.socket_owner >= 0)
        return "VYX_SOCKET_OWNER";
    if (s.socket_group >= 0)
        return "VYX_SOCKET_GROUP";
    return nullptr;
}

int fcgi::open_listen(const ProcessSettings &s) noexcept
{
    const char *address = s.listen;
    const char *why = nullptr;
    const char *failed = nullptr;
    int fd = -1;
    if (std::strncmp(address, "unix:", 5) == 0) {
        fd = listen_unix(address + 5, &why, {&s, address + 5, &failed});
    } else if (const char *name = access_given(s)) {
        return bad_setting(name, std::getenv(name),
                           "only for a unix socket (VYX_LISTEN=unix:/path)",
                           EINVAL);
    } else if (std::strncmp(address, "tcp:", 4) == 0) {
        fd = listen_tcp(address + 4, &why);
    } else {
        fd = refuse(&why, "expected unix:/path or tcp:host:port", EINVAL);
    }
    if (fd >= 0)
        return fd;
    int e = errno;
    if (failed) {
        char text[160];
        std::snprintf(text, sizeof text, "cannot apply it to %s: %s",
                      address + 5, std::strerror(e));
        return bad_setting(failed, std::getenv(failed), text, e);
    }
    char text[160];
    if (!why) {
        std::snprintf(text, sizeof text, "cannot listen there: %s",
                      std::strerror(e));
        why = text;
    }
    return bad_setting("VYX_LISTEN", address, why, e);
}

// False with errno: ENOTSOCK or EBADF from the look, EINVAL for a socket
// that does not listen.
bool fcgi::is_listening_socket(int fd) noexcept
{
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) != 0)
        return false;
    if (!v)
        errno = EINVAL;
    return v != 0;
}

// The listening socket a service manager handed over: LISTEN_PID naming
// this process, LISTEN_FDS counting the descriptors from 3 (the first is
// served). The variables then go, so that a program this one starts never
// takes the socket for its own. A hand-over meant for another process is
// ignored, as the service manager's rule says, but not in silence; one
// naming this process whose descriptors are not there cannot be served.
Handover fcgi::activated_socket() noexcept
{
    const char *pid = std::getenv("LISTEN_PID");
    const char *fds = std::getenv("LISTEN_FDS");
    if (!fds || !*fds)
        return Handover::None;
    long p = 0, n = 0;
    if (!pid || !parse_number(pid, 1, 1L << 30, &p) ||
        p != static_cast<long>(getpid())) {
        std::fprintf(stderr,
                     "vyx: LISTEN_FDS=%s: ignored: LISTEN_PID=%s names "
                     "another process than this one (%ld)\n",
                     fds, pid ? pid : "(unset)", static_cast<long>(getpid()));
        return Handover::None;
    }
    if (!parse_number(fds, 0, 1024, &n)) {
        bad_setting("LISTEN_FDS", fds, "not a whole number from 0 to 1024",
                    EINVAL);
        return Handover::Failed;
    }
    if (n == 0)
        return Handover::None;
    for (long i = 0; i < n; ++i) {
        int fd = activated_fd + static_cast<int>(i);
        if (fcntl(fd, F_GETFD) < 0) {
            char why[64];
            std::snprintf(why, sizeof why, "descriptor %d is not open", fd);
            bad_setting("LISTEN_FDS", fds, why, EBADF);
            return Handover::Failed;
        }
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    int fl = fcntl(activated_fd, F_GETFD);
    if (fl >= 0)
        fcntl(activated_fd, F_SETFD, fl | FD_CLOEXEC);
    return Handover::Socket;
}
