// The FastCGI responder behind vyx_accept(): the echo program fcgi_echo run
// on a listening unix socket as a spawner would start it, driven by a small
// client written here, its answers compared byte for byte with the same
// program's answers as CGI.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support.h"

using vyxtest::ProcessOptions;
using vyxtest::run_process;
using vyxtest::TempDir;

namespace {

const std::string echo_program = VYX_BINARY_DIR "/tests/fcgi_echo";
const char form_type[] = "application/x-www-form-urlencoded";

// ---- records ---------------------------------------------------------------

enum : std::uint8_t {
    Begin = 1,
    Abort = 2,
    End = 3,
    Params = 4,
    Stdin = 5,
    Stdout = 6,
    GetValues = 9,
    GetValuesResult = 10,
    UnknownType = 11,
};

std::string record(std::uint8_t type, int id, const std::string &content,
                   int pad = 0)
{
    std::string r{char(1),
                  char(type),
                  char(id >> 8),
                  char(id & 0xff),
                  char(content.size() >> 8),
                  char(content.size() & 0xff),
                  char(pad),
                  char(0)};
    return r + content + std::string(static_cast<std::size_t>(pad), '\x55');
}

std::string begin(int id, int role = 1, bool keep = true, int pad = 0)
{
    return record(Begin, id,
                  std::string{char(0), char(role), char(keep ? 1 : 0), 0, 0, 0,
                              0, 0},
                  pad);
}

std::string pair_length(std::size_t n)
{
    if (n < 128)
        return std::string(1, char(n));
    return {char(0x80 | (n >> 24)), char((n >> 16) & 0xff),
            char((n >> 8) & 0xff), char(n & 0xff)};
}

using Vars = std::vector<std::pair<std::string, std::string>>;

std::string pairs(const Vars &vars)
{
    std::string s;
    for (const auto &[n, v] : vars)
        s += pair_length(n.size()) + pair_length(v.size()) + n + v;
    return s;
}

// Content cut into records of at most chunk bytes, then the empty record.
std::string stream(std::uint8_t type, int id, const std::string &content,
                   std::size_t chunk = 65535, int pad = 0)
{
    std::string s;
    for (std::size_t i = 0; i < content.size(); i += chunk)
        s += record(type, id, content.substr(i, chunk), pad);
    return s + record(type, id, "");
}

struct Request {
    Vars params;
    std::string body;
};

// A whole request on id: begin, parameters, body.
std::string request(int id, const Request &r, bool keep = true,
                    std::size_t chunk = 65535, int pad = 0)
{
    return begin(id, 1, keep, pad) +
           stream(Params, id, pairs(r.params), chunk, pad) +
           stream(Stdin, id, r.body, chunk, pad);
}

struct Record {
    int type = 0, id = 0;
    std::string content;
};

// ---- a connection to the responder -----------------------------------------

class Client {
public:
    explicit Client(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        // The file appears at bind(), a moment before listen(): on a busy
        // machine a connection in between is refused, so try for a while.
        for (int i = 0; i < 500; ++i) {
            if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                return;
            if (errno != ECONNREFUSED && errno != ENOENT)
                break;
            usleep(10000);
        }
        ADD_FAILURE() << "cannot connect to " << path << ": "
                      << std::strerror(errno);
    }
    // A TCP connection to 127.0.0.1:port.
    explicit Client(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 500; ++i) { // until the program listens
            if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                return;
            usleep(10000);
        }
        ADD_FAILURE() << "nothing listens on port " << port;
    }
    ~Client() { close(fd_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void send(const std::string &bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done,
                               MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(done, bytes.size());
    }

    // The next record; nullopt when the responder closed the connection
    // (or nothing came for thirty seconds: a fault the test reports).
    std::optional<Record> next()
    {
        std::string h;
        if (!read(8, &h))
            return std::nullopt;
        Record r;
        r.type = static_cast<unsigned char>(h[1]);
        r.id = static_cast<unsigned char>(h[2]) << 8 |
               static_cast<unsigned char>(h[3]);
        std::size_t len = static_cast<unsigned char>(h[4]) << 8 |
                          static_cast<unsigned char>(h[5]);
        std::string pad;
        EXPECT_TRUE(read(len, &r.content) &&
                    read(static_cast<unsigned char>(h[6]), &pad));
        return r;
    }

    // Every record up to and with the END_REQUEST of id.
    std::vector<Record> until_end(int id)
    {
        std::vector<Record> out;
        while (auto r = next()) {
            out.push_back(*r);
            if (r->type == End && r->id == id)
                return out;
        }
        ADD_FAILURE() << "no end of request " << id;
        return out;
    }

    // The response text of id, checking that the request ended normally.
    std::string answer(int id)
    {
        std::string out;
        bool closed_stdout = false;
        for (const Record &r : until_end(id)) {
            if (r.type == Stdout && r.id == id) {
                EXPECT_FALSE(closed_stdout) << "output after its end";
                closed_stdout = r.content.empty();
                out += r.content;
            }
            if (r.type == End) {
                EXPECT_EQ(r.content, std::string(8, '\0')) << "complete";
            }
        }
        EXPECT_TRUE(closed_stdout);
        return out;
    }

    // True when the responder closed the connection (all it sent before is
    // skipped).
    bool closed()
    {
        while (next()) {
        }
        return eof_;
    }

    int fd() const { return fd_; }

private:
    bool read(std::size_t n, std::string *out)
    {
        out->clear();
        while (out->size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0)
                return false;
            char buf[65536];
            std::size_t want = std::min(sizeof buf, n - out->size());
            ssize_t k = recv(fd_, buf, want, 0);
            if (k <= 0) {
                eof_ = true;
                return false;
            }
            out->append(buf, static_cast<std::size_t>(k));
        }
        return true;
    }
    int fd_ = -1;
    bool eof_ = false;
};

// ---- the program on its socket ---------------------------------------------

using Env = std::map<std::string, std::string>;

// fcgi_echo started as a spawner starts it: the listening socket on standard
// input. The stall limit is long enough for a test client run under
// valgrind; the stall tests shorten it.
class Responder {
public:
    explicit Responder(Env env = {}, std::vector<std::string> wrapper = {},
                       const std::string &program = echo_program)
    {
        path_ = dir_.file("s");
        int ls = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(ls, 16), 0);
        env.emplace("VYX_TIMEOUT_MS", "5000");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(ls, 0);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            for (const auto &[k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            wrapper.push_back(program);
            std::vector<char *> argv;
            for (auto &w : wrapper)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(ls);
    }
    ~Responder()
    {
        for (pid_t w : workers())
            kill(w, SIGKILL);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

    const std::string &path() const { return path_; }

    // The processes the responder forked, as the kernel lists them.
    std::vector<pid_t> workers() const
    {
        std::vector<pid_t> out;
        if (pid_ <= 0)
            return out;
        std::string list = vyxtest::read_file("/proc/" + std::to_string(pid_) +
                                              "/task/" + std::to_string(pid_) +
                                              "/children");
        std::size_t pos = 0;
        while (pos < list.size()) {
            std::size_t end = list.find(' ', pos);
            if (end == std::string::npos)
                end = list.size();
            if (end > pos)
                out.push_back(std::stoi(list.substr(pos, end - pos)));
            pos = end + 1;
        }
        return out;
    }
    pid_t pid() const { return pid_; }

    // Waits for the process to end; its exit status, or 128 + signal. With
    // a limit in milliseconds, -1 when it still runs by then.
    int wait_exit(int limit_ms = -1)
    {
        int status = 0;
        for (int waited = 0; limit_ms >= 0; waited += 10) {
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                break;
            if (waited >= limit_ms)
                return -1;
            usleep(10000);
        }
        if (limit_ms < 0)
            waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    TempDir dir_;
    std::string path_;
    pid_t pid_ = -1;
};

// The same request answered by the program started as CGI.
std::string as_cgi(const Request &r, const std::string &program = echo_program)
{
    ProcessOptions o;
    o.argv = {program};
    for (const auto &[n, v] : r.params)
        o.env[n] = v;
    o.stdin_data = r.body;
    vyxtest::ProcessResult res = run_process(o);
    EXPECT_EQ(res.exit_status, 0);
    return res.out;
}

Request get(const std::string &query, const std::string &cookie = "")
{
    Request r{{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}}, ""};
    if (!cookie.empty())
        r.params.push_back({"HTTP_COOKIE", cookie});
    return r;
}

Request post(const std::string &body, std::string length = "",
             const std::string &type = form_type)
{
    if (length.empty())
        length = std::to_string(body.size());
    return {{{"REQUEST_METHOD", "POST"},
             {"CONTENT_TYPE", type},
             {"CONTENT_LENGTH", length}},
            body};
}

std::string big_form(std::size_t size)
{
    std::string s = "a=";
    while (s.size() < size)
        s += "x%21+";
    s.resize(size);
    return s;
}

// ---- tests -----------------------------------------------------------------

TEST(FastCgi, CgiModeServesOneRequestThenStops)
{
    // As CGI the loop body runs once: the answer is that of one request and
    // the program ends by itself.
    std::string out = as_cgi(get("a=1&b=2", "c=3"));
    EXPECT_EQ(out,
              "Content-type: text/plain\n\nstate errno=0 maxdata=1048576\n"
              "form a=1\nform b=2\ncookie c=3\n");
}

TEST(FastCgi, AnswersAsCgiDoesOnOneKeptConnection)
{
    struct Case {
        const char *what;
        Request req;
        std::size_t chunk; // records of at most this many bytes
        int pad;           // padding of every record, the begin one included
    };
    const Case cases[] = {
        {"get with cookies", get("a=1&a=2&b=%41+c", "s=1; t=x%20y"), 65535, 0},
        {"get without query", {{{"REQUEST_METHOD", "GET"}}, ""}, 65535, 0},
        {"post", post("a=1&b=2"), 65535, 0},
        {"post in small padded records", post("name=va+lue&x=%3D"), 3, 7},
        {"post of 1 MiB", post(big_form(1 << 20)), 65535, 0},
        {"post over the limit", post("a=1", "1048577"), 65535, 0},
        {"post of another type", post("a=1", "", "text/plain"), 65535, 0},
        {"post with a short body", post("a=1", "9"), 65535, 0},
        {"head", {{{"REQUEST_METHOD", "HEAD"}}, ""}, 65535, 0},
        {"long parameter (4-byte lengths)", get(std::string(300, 'q') + "=1"),
         65535, 0},
    };
    Responder resp;
    Client c(resp.path());
    int id = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        c.send(request(id, k.req, true, k.chunk, k.pad));
        EXPECT_EQ(c.answer(id), as_cgi(k.req));
        ++id;
    }
}

// A free loopback port: bound by the kernel's choice, then let go.
static int free_loopback_port()
{
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
    close(probe);
    return ntohs(a.sin_port);
}

// The echo program serving VYX_LISTEN=address, standard input and output
// on /dev/null; its pid.
static pid_t start_echo(const std::string &address)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        setenv("VYX_LISTEN", address.c_str(), 1);
        execl(echo_program.c_str(), echo_program.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

TEST(FastCgi, OpensTheSocketItIsToldTo)
{
    int port = free_loopback_port();
    std::string address = "tcp:127.0.0.1:" + std::to_string(port);
    pid_t pid = start_echo(address);
    {
        Client c(port);
        c.send(request(1, get("a=1")));
        EXPECT_EQ(c.answer(1), as_cgi(get("a=1")));
    }
    kill(pid, SIGTERM);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A place it must not take: a file that is not a socket stays, and the
    // loop ends at once with a failure, as it does for a spelling it does
    // not know.
    TempDir dir;
    dir.write("data", "keep me");
    for (const std::string &address :
         {"unix:" + dir.file("data"), std::string("udp:1.2.3.4:5")}) {
        ProcessOptions bad;
        bad.argv = {echo_program};
        bad.env["VYX_LISTEN"] = address;
        vyxtest::ProcessResult r = run_process(bad);
        EXPECT_NE(r.exit_status, 0) << address;
        EXPECT_EQ(r.out, "") << address;
    }
    EXPECT_EQ(vyxtest::read_file(dir.file("data")), "keep me");
}

// A unix socket is taken over only when it is stale (connecting is
// refused); one a running copy answers on stays that copy's, and the
// second copy ends with one line naming the setting.
TEST(FastCgi, LiveSocketIsNeverTakenOver)
{
    TempDir dir;
    const std::string path = dir.file("s");
    const std::string address = "unix:" + path;
    auto second_copy = [&] {
        ProcessOptions o;
        o.argv = {echo_program};
        o.env["VYX_LISTEN"] = address;
        return run_process(o);
    };

    // Stale: a socket file whose listener has gone is replaced.
    {
        int ls = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(ls, 4), 0);
        close(ls);
    }
    pid_t first = start_echo(address);
    for (int i = 0; i < 500; ++i) { // until the file is the new listener's
        int probe = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        bool up =
            connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(probe);
        if (up)
            break;
        usleep(10000);
    }

    // Live: refused, twice in a row, and the first copy serves on.
    for (int attempt = 0; attempt < 2; ++attempt) {
        vyxtest::ProcessResult r = second_copy();
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("vyx: VYX_LISTEN=" + address + ": "), 0u)
            << r.err;
        Client c(path);
        c.send(request(1, get("a=1"), false));
        EXPECT_EQ(c.answer(1), as_cgi(get("a=1")));
    }
    kill(first, SIGTERM);
    int status = -1;
    waitpid(first, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Started as root, the program gives its socket the owner, group and mode
// the settings name before it takes connections: nginx's workers (www-data)
// connect when the socket is theirs to reach, and only then.
TEST(FastCgi, SocketAccessSettingsDecideWhoConnects)
{
    passwd *web = getpwnam("www-data");
    if (geteuid() != 0 || !web)
        GTEST_SKIP() << "needs root and the user www-data";
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string path = dir.file("s");
    const uid_t web_uid = web->pw_uid;
    const gid_t web_gid = web->pw_gid;
    struct Case {
        Env env;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool web_connects;
    };
    const Case cases[] = {
        {{{"VYX_SOCKET_GROUP", "www-data"}, {"VYX_SOCKET_MODE", "0660"}},
         0, web_gid, 0660, true},
        {{{"VYX_SOCKET_OWNER", "www-data"}, {"VYX_SOCKET_MODE", "600"}},
         web_uid, 0, 0600, true},
        {{{"VYX_SOCKET_OWNER", std::to_string(web_uid)},
          {"VYX_SOCKET_GROUP", std::to_string(web_gid)},
          {"VYX_SOCKET_MODE", "0"}},
         web_uid, web_gid, 0, false},
        {{{"VYX_SOCKET_MODE", "0600"}}, 0, 0, 0600, false},
    };
    for (const Case &k : cases) {
        std::string what;
        for (const auto &[n, v] : k.env)
            what += n + "=" + v + " ";
        SCOPED_TRACE(what);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            umask(022);
            for (const auto &[n, v] : k.env)
                setenv(n.c_str(), v.c_str(), 1);
            setenv("VYX_LISTEN", ("unix:" + path).c_str(), 1);
            execl(echo_program.c_str(), echo_program.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        // Root connects once the socket listens, its access set by then.
        bool up = false;
        for (int i = 0; i < 500 && !up; ++i) {
            int probe = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            up = connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
                 0;
            close(probe);
            if (!up)
                usleep(10000);
        }
        // And is answered: the program is in its loop, its SIGTERM handler
        // in place (the socket listens a little before that).
        if (up) {
            Client root(path);
            root.send(request(1, get("a=1"), false));
            EXPECT_NE(root.answer(1), "");
        }
        struct stat sb = {};
        EXPECT_EQ(lstat(path.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_uid, k.owner);
        EXPECT_EQ(sb.st_gid, k.group);
        EXPECT_EQ(sb.st_mode & 07777, k.mode);
        // A child as the web server's user: connects, and is answered.
        pid_t web_pid = fork();
        if (web_pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(web_gid) != 0 ||
                setuid(web_uid) != 0)
                _exit(3);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                _exit(errno == EACCES ? 1 : 2);
            std::string r = request(1, get("a=1"), false);
            if (write(fd, r.data(), r.size()) != ssize_t(r.size()))
                _exit(4);
            char buf[64];
            _exit(read(fd, buf, sizeof buf) > 8 ? 0 : 5);
        }
        int status = -1;
        waitpid(web_pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), k.web_connects ? 0 : 1);
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        unlink(path.c_str());
    }
}

// An answer leaves in more than one write; on a kept TCP connection each
// write after the first would wait for the server's delayed acknowledgement
// (some 40 ms a request) unless the connection sends at once. Seen on the
// program's own socket, taken from it with pidfd_getfd.
TEST(FastCgi, SendsOnTcpWithoutDelay)
{
    int port = free_loopback_port();
    pid_t pid = start_echo("tcp:127.0.0.1:" + std::to_string(port));
    Client c(port);
    c.send(request(1, get("a=1"), true));
    EXPECT_EQ(c.answer(1), as_cgi(get("a=1")));
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    std::vector<int> nodelay; // one value for each connected TCP socket
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = pidfd >= 0 ? opendir(fds.c_str()) : nullptr;
    for (dirent *e; d && (e = readdir(d)) != nullptr;) {
        int fd = static_cast<int>(
            syscall(SYS_pidfd_getfd, pidfd, std::atoi(e->d_name), 0));
        int domain = 0, listening = 1, value = 0;
        socklen_t len = sizeof(int);
        if (fd >= 0 &&
            getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 &&
            domain == AF_INET &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 &&
            !listening &&
            getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len) == 0)
            nodelay.push_back(value);
        if (fd >= 0)
            close(fd);
    }
    int looked = errno;
    if (d)
        closedir(d);
    if (pidfd >= 0)
        close(pidfd);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (nodelay.empty())
        GTEST_SKIP() << "the program's sockets cannot be looked at here: "
                     << std::strerror(looked);
    EXPECT_EQ(nodelay, std::vector<int>{1});
}

// Spooled uploads read from the request's body stream as from a CGI
// program's stdin: the same answers, files past the setting on disk.
TEST(FastCgi, SpooledUploadsAnswerAsUnderCgi)
{
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 % 251);
    std::string body =
        "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n"
        "--b\r\nContent-Disposition: form-data; name=s; filename=s\r\n\r\n"
        "small\r\n--b\r\nContent-Disposition: form-data; name=l; "
        "filename=l.bin\r\n\r\n" +
        big + "\r\n--b--\r\n";
    auto upload = [&](const std::string &length) {
        Request r = post(body, length, "multipart/form-data; boundary=b");
        r.params.push_back({"ECHO_SPOOL", "1000"});
        return r;
    };
    Responder resp;
    Client c(resp.path());
    Request whole = upload("");
    c.send(request(1, whole, true, 4096));
    std::string answer = c.answer(1);
    EXPECT_EQ(answer, as_cgi(whole));
    EXPECT_NE(answer.find("file s=s|5|memory|"), std::string::npos) << answer;
    EXPECT_NE(answer.find("file l=l.bin|300000|spooled|"), std::string::npos)
        << answer;
    // A body that ends before its length: the parts that came stay.
    Request cut = upload(std::to_string(body.size() + 5));
    c.send(request(2, cut));
    answer = c.answer(2);
    EXPECT_EQ(answer, as_cgi(cut));
    EXPECT_NE(answer.find("the body ended after " +
                          std::to_string(body.size()) + " of " +
                          std::to_string(body.size() + 5) + " bytes"),
              std::string::npos)
        << answer;
    // The next request has the settings the program started with.
    c.send(request(3, post(body, "", "multipart/form-data; boundary=b")));
    EXPECT_NE(c.answer(3).find("Unknown content-type encoding"),
              std::string::npos);
}

// A relaxed body sent without CONTENT_LENGTH (a chunked PUT that the server
// passes on as it comes) is read to the empty stdin record, within the
// body's limit, and decided as one with that length. As CGI, where the
// length is mandatory, such a request still has no body.
TEST(FastCgi, ARelaxedBodyWithoutLengthIsReadToItsEnd)
{
    const std::string upload =
        "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n"
        "--b\r\nContent-Disposition: form-data; name=f; filename=f.bin"
        "\r\n\r\n" +
        std::string(5000, 'u') + "\r\n--b--\r\n";
    auto unannounced = [](const std::string &body, const std::string &type) {
        return Request{{{"REQUEST_METHOD", "PUT"},
                        {"CONTENT_TYPE", type},
                        {"ECHO_SPOOL", "1000"}},
                       body};
    };
    struct Case {
        const char *what;
        Request req;
        std::vector<std::string> says; // under FastCGI
    };
    const Case cases[] = {
        {"a form", unannounced("a=1&b=2", form_type), {"form a=1", "form b=2"}},
        {"a form of 1 MiB",
         unannounced(big_form(1 << 20), form_type),
         {"form a=x!"}},
        {"an upload",
         unannounced(upload, "multipart/form-data; boundary=b"),
         {"form a=1", "file f=f.bin|5000|memory|"}},
        {"no body", unannounced("", "application/json"), {"state errno=0"}},
        {"a form of 1 MiB and a byte",
         unannounced(big_form((1 << 20) + 1), form_type),
         {"sent without CONTENT_LENGTH, is over the limit of 1048576 bytes "
          "set by vyx_def_maxdata"}},
    };
    Responder resp;
    Client c(resp.path());
    int id = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        c.send(request(id, k.req, true, 4000));
        std::string answer = c.answer(id++);
        for (const std::string &piece : k.says)
            EXPECT_NE(answer.find(piece), std::string::npos)
                << piece << " in " << answer.substr(0, 300);
        std::string cgi = as_cgi(k.req);
        EXPECT_EQ(cgi.find("form "), std::string::npos) << cgi;
        EXPECT_EQ(cgi.find("CONTENT_LENGTH"), std::string::npos) << cgi;
    }
}

// A pool whose workers cannot be started (here: a user allowed one process)
// says so, naming the setting, and ends with a failure, for the service
// manager to restart it.
TEST(FastCgi, PoolWithoutWorkersFailsLoudly)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 ||
        access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "needs root, setpriv and prlimit to run as a "
                        "limited user";
    // The user must reach the program and the socket's folder: both in a
    // folder of the test's own, open to all.
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    const std::string program = dir.file("echo");
    std::filesystem::copy_file(echo_program, program);
    chmod(program.c_str(), 0755);
    ProcessOptions o;
    o.argv = {
        "/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups",
        "/usr/bin/prlimit", "--nproc=1",     program};
    o.env = {{"VYX_LISTEN", "unix:" + dir.file("s")}, {"VYX_WORKERS", "2"}};
    vyxtest::ProcessResult r = run_process(o);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("vyx: VYX_WORKERS=2: cannot start a worker: "),
              std::string::npos)
        << r.err;
}

TEST(FastCgi, WrongSettingsFailLoudly)
{
    // Each case: the settings, and the variable the one line on stderr must
    // name; an empty name means the settings are good and a request is
    // answered.
    TempDir dir;
    const std::string sock = "unix:" + dir.file("s");
    struct Case {
        Env env;
        const char *named;
    };
    const Case cases[] = {
        {{{"VYX_LISTEN", "tcp:127.0.0.1:99999"}}, "VYX_LISTEN"},
        {{{"VYX_LISTEN", "tcp:127.0.0.1:70000"}}, "VYX_LISTEN"},
        {{{"VYX_LISTEN", "tcp:127.0.0.1:0"}}, "VYX_LISTEN"},
        {{{"VYX_LISTEN", "tcp:127.0.0.1:+80"}}, "VYX_LISTEN"},
        {{{"VYX_LISTEN", "tcp:127.0.0.1:"}}, "VYX_LISTEN"},
        {{{"VYX_LISTEN", "tcp:no-such-host.invalid:9000"}}, "VYX_LISTEN"},
        {{{"VYX_LISTEN", "tcp:192.0.2.1:9000"}}, "VYX_LISTEN"}, // not ours
        {{{"VYX_LISTEN", "bogus"}}, "VYX_LISTEN"},
        {{{"VYX_LISTEN", "unix:"}}, "VYX_LISTEN"},
        {{{"VYX_LISTEN", "unix:/nonexistent/dir/app.sock"}}, "VYX_LISTEN"},
        {{{"VYX_LISTEN", "unix:/" + std::string(120, 'p')}}, "VYX_LISTEN"},
        {{{"VYX_LISTEN", sock}, {"VYX_WORKERS", "0"}}, "VYX_WORKERS"},
        {{{"VYX_LISTEN", sock}, {"VYX_WORKERS", "257"}}, "VYX_WORKERS"},
        {{{"VYX_LISTEN", sock}, {"VYX_WORKERS", "abc"}}, "VYX_WORKERS"},
        {{{"VYX_LISTEN", sock}, {"VYX_WORKERS", "2x"}}, "VYX_WORKERS"},
        {{{"VYX_LISTEN", sock}, {"VYX_WORKERS", "-1"}}, "VYX_WORKERS"},
        {{{"VYX_LISTEN", sock}, {"VYX_TIMEOUT_MS", "0"}}, "VYX_TIMEOUT_MS"},
        {{{"VYX_LISTEN", sock}, {"VYX_TIMEOUT_MS", "86400001"}},
         "VYX_TIMEOUT_MS"},
        {{{"VYX_LISTEN", sock}, {"VYX_TIMEOUT_MS", "1e3"}}, "VYX_TIMEOUT_MS"},
        {{{"VYX_LISTEN", sock}, {"VYX_MAX_REQUESTS", "0"}}, "VYX_MAX_REQUESTS"},
        {{{"VYX_LISTEN", sock}, {"VYX_REQUEST_TIMEOUT_MS", "-5"}},
         "VYX_REQUEST_TIMEOUT_MS"},
        {{{"VYX_LISTEN", sock}, {"VYX_STATUS", "status"}}, "VYX_STATUS"},
        {{{"VYX_LISTEN", sock}, {"VYX_ACCESS_LOG", "access.log"}},
         "VYX_ACCESS_LOG"},
        {{{"VYX_LISTEN", sock}, {"VYX_ACCESS_LOG", "/nonexistent/dir/a.log"}},
         "VYX_ACCESS_LOG"},
        {{{"VYX_LISTEN", sock}, {"VYX_ACCESS_LOG", dir.path()}},
         "VYX_ACCESS_LOG"}, // a directory
        {{{"VYX_LISTEN", sock}, {"VYX_MAX_REQUESTS", "1000000001"}},
         "VYX_MAX_REQUESTS"},
        {{{"VYX_LISTEN", sock}, {"VYX_SOCKET_MODE", "0680"}},
         "VYX_SOCKET_MODE"},
        {{{"VYX_LISTEN", sock}, {"VYX_SOCKET_MODE", "1777"}},
         "VYX_SOCKET_MODE"},
        {{{"VYX_LISTEN", sock}, {"VYX_SOCKET_MODE", "00660"}},
         "VYX_SOCKET_MODE"},
        {{{"VYX_LISTEN", sock}, {"VYX_SOCKET_MODE", "rw-rw----"}},
         "VYX_SOCKET_MODE"},
        {{{"VYX_LISTEN", sock}, {"VYX_SOCKET_OWNER", "no-such-user-vyx"}},
         "VYX_SOCKET_OWNER"},
        {{{"VYX_LISTEN", sock}, {"VYX_SOCKET_GROUP", "no-such-group-vyx"}},
         "VYX_SOCKET_GROUP"},
        {{{"VYX_LISTEN", "tcp:127.0.0.1:9"}, {"VYX_SOCKET_MODE", "0660"}},
         "VYX_SOCKET_MODE"},
        {{{"VYX_LISTEN", sock}, {"VYX_SLOW_MS", "0"}}, "VYX_SLOW_MS"},
        {{{"VYX_LISTEN", sock}, {"VYX_SLOW_MS", "1s"}}, "VYX_SLOW_MS"},
        {{{"VYX_LISTEN", sock},
          {"VYX_SLOW_MS", "500"},
          {"VYX_SLOW_LOG", "/nonexistent/dir/slow.log"}},
         "VYX_SLOW_LOG"},
        {{{"VYX_LISTEN", sock},
          {"VYX_SLOW_MS", "500"},
          {"VYX_SLOW_LOG", dir.path()}},
         "VYX_SLOW_LOG"},
        {{{"VYX_LISTEN", sock}, {"VYX_SLOW_LOG", dir.file("slow.log")}},
         "VYX_SLOW_LOG"},
        {{{"VYX_LISTEN", sock}}, ""},
        {{{"VYX_LISTEN", sock}, {"VYX_WORKERS", "1"}}, ""},
        {{{"VYX_LISTEN", sock},
          {"VYX_SOCKET_MODE", "0600"},
          {"VYX_SOCKET_OWNER", std::to_string(geteuid())},
          {"VYX_SOCKET_GROUP", std::to_string(getegid())}},
         ""},
        {{{"VYX_LISTEN", sock}, {"VYX_MAX_REQUESTS", "1"}}, ""},
        {{{"VYX_LISTEN", sock},
          {"VYX_REQUEST_TIMEOUT_MS", "1000"},
          {"VYX_STATUS", "/status"}},
         ""},
        {{{"VYX_LISTEN", sock}, {"VYX_ACCESS_LOG", "-"}}, ""},
        {{{"VYX_LISTEN", sock}, {"VYX_ACCESS_LOG", dir.file("a.log")}}, ""},
        {{{"VYX_LISTEN", sock},
          {"VYX_SLOW_MS", "86400000"},
          {"VYX_SLOW_LOG", dir.file("slow.log")}},
         ""},
        {{{"VYX_LISTEN", sock},
          {"VYX_WORKERS", "256"},
          {"VYX_TIMEOUT_MS", "86400000"}},
         ""},
    };
    for (const Case &k : cases) {
        std::string what;
        for (const auto &[n, v] : k.env)
            what += n + "=" + v + " ";
        SCOPED_TRACE(what);
        if (*k.named) {
            ProcessOptions o;
            o.argv = {echo_program};
            o.env = k.env;
            vyxtest::ProcessResult r = run_process(o);
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find(std::string(k.named) + "="), std::string::npos)
                << r.err;
            EXPECT_NE(access(dir.file("s").c_str(), F_OK), 0)
                << "a failed start leaves no socket behind";
            continue;
        }
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            for (const auto &[n, v] : k.env)
                setenv(n.c_str(), v.c_str(), 1);
            execl(echo_program.c_str(), echo_program.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && access(dir.file("s").c_str(), F_OK) != 0;
             ++i)
            usleep(10000);
        {
            Client c(dir.file("s"));
            c.send(request(1, get("a=1"), false));
            EXPECT_EQ(c.answer(1), as_cgi(get("a=1")));
        }
        kill(pid, SIGTERM);
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        unlink(dir.file("s").c_str());
    }
}

// What the environment holds that vyx will not use is said, one line each,
// and the CGI answer stays what it is without it.
TEST(FastCgi, UnusedSettingsAreSaidAndCgiAnswersStay)
{
    const Request req = get("a=1");
    const std::string plain = as_cgi(req);
    struct Case {
        Env env;
        const char *line; // the one line on stderr
    };
    const Case cases[] = {
        {{{"VYX_LISTN", "unix:/tmp/app.sock"}},
         "vyx: VYX_LISTN is not a vyx setting (did you mean VYX_LISTEN?): "
         "ignored\n"},
        {{{"VYX_WORKER", "2"}},
         "vyx: VYX_WORKER is not a vyx setting (did you mean VYX_WORKERS?): "
         "ignored\n"},
        {{{"VYX_REQUEST_TIMEOUT", "9"}},
         "vyx: VYX_REQUEST_TIMEOUT is not a vyx setting: ignored\n"},
        {{{"VYX_COLOUR", "red"}},
         "vyx: VYX_COLOUR is not a vyx setting: ignored\n"},
        {{{"VYX_WORKERS", "2"}},
         "vyx: VYX_WORKERS=2: ignored: no socket to serve (VYX_LISTEN unset), "
         "the program runs as CGI\n"},
        {{{"VYX_LISTEN", ""}, {"VYX_STATUS", "/status"}},
         "vyx: VYX_STATUS=/status: ignored: no socket to serve (VYX_LISTEN "
         "unset), the program runs as CGI\n"},
        {{{"VYX_ACCESS_LOG", "-"}},
         "vyx: VYX_ACCESS_LOG=-: ignored: no socket to serve (VYX_LISTEN "
         "unset), the program runs as CGI\n"},
        {{{"VYX_SLOW_MS", "100"}},
         "vyx: VYX_SLOW_MS=100: ignored: no socket to serve (VYX_LISTEN "
         "unset), the program runs as CGI\n"},
        {{{"LISTEN_FDS", "1"}, {"LISTEN_PID", "1"}},
         "LISTEN_FDS=1: ignored: LISTEN_PID=1 names another process"},
        {{{"LISTEN_FDS", "1"}}, "LISTEN_FDS=1: ignored: LISTEN_PID=(unset)"},
        {{{"VYX_TIMEOUT_MS", ""}, {"LISTEN_PID", "1"}}, ""},
    };
    for (const Case &k : cases) {
        std::string what;
        for (const auto &[n, v] : k.env)
            what += n + "=" + v + " ";
        SCOPED_TRACE(what);
        ProcessOptions o;
        o.argv = {echo_program};
        o.env = k.env;
        for (const auto &[n, v] : req.params)
            o.env[n] = v;
        vyxtest::ProcessResult r = run_process(o);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, plain);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), *k.line ? 1 : 0)
            << r.err;
        EXPECT_NE(r.err.find(k.line), std::string::npos) << r.err;
    }
}

// A socket handed over to this process that is not there cannot be served:
// one line naming LISTEN_FDS, and a failed start rather than a CGI run.
TEST(FastCgi, HandedOverSocketThatIsNotThereFailsLoudly)
{
    struct Case {
        const char *fds;
        const char *shell; // run before the program, LISTEN_PID its own
        const char *line;
    };
    const Case cases[] = {
        {"1", "", "vyx: LISTEN_FDS=1: descriptor 3 is not open\n"},
        {"2", "exec 3</dev/null",
         "vyx: LISTEN_FDS=2: descriptor 4 is not open\n"},
        {"x", "", "vyx: LISTEN_FDS=x: not a whole number from 0 to 1024\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        ProcessOptions o;
        o.argv = {"/bin/sh", "-c",
                  std::string(k.shell) + "\nexport LISTEN_PID=$$\nexec \"$0\"",
                  echo_program};
        o.env = {{"LISTEN_FDS", k.fds}, {"REQUEST_METHOD", "GET"}};
        vyxtest::ProcessResult r = run_process(o);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, k.line);
    }
}

// A start that fails leaves code 1 and the system error that caused it,
// not one error for every cause.
TEST(FastCgi, FailedStartLeavesTheRealSystemError)
{
    TempDir dir;
    dir.write("file", "not a socket");
    // A port something listens on already.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    getsockname(taken, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string busy = "tcp:127.0.0.1:" +
                             std::to_string(ntohs(a.sin_port));
    struct Case {
        std::string listen;
        const char *workers;
        int error;
    };
    const Case cases[] = {
        {"unix:/nonexistent/dir/app.sock", nullptr, ENOENT},
        {busy, nullptr, EADDRINUSE},
        {"tcp:192.0.2.1:9000", nullptr, EADDRNOTAVAIL},
        {"unix:" + dir.file("file"), nullptr, EEXIST},
        {"unix:/" + std::string(120, 'p'), nullptr, ENAMETOOLONG},
        {"tcp:127.0.0.1:0", nullptr, EINVAL},
        {"tcp:127.0.0.1:99999", nullptr, EINVAL},
        {"bogus", nullptr, EINVAL},
        {"unix:" + dir.file("s"), "abc", EINVAL},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.listen + (k.workers ? " workers" : ""));
        vyxtest::ScopedEnv env(
            {{"VYX_LISTEN", k.listen},
             {"VYX_WORKERS", k.workers ? std::optional<std::string>(k.workers)
                                       : std::nullopt}});
        EXPECT_EQ(vyx_accept(), -1);
        EXPECT_EQ(vyxerrno, 1);
        EXPECT_EQ(vyxsyserr, k.error) << std::strerror(vyxsyserr);
        vyx_fcgi_reset();
    }
    close(taken);
    EXPECT_NE(access(dir.file("s").c_str(), F_OK), 0);
}

TEST(FastCgi, NextRequestStartsFresh)
{
    Responder resp;
    Client c(resp.path());
    // The first visitor sends a cookie, changes the environment and a
    // setting, and the program forgets vyx_freeall().
    c.send(request(1, get("_setenv=LEAK&_maxdata=5&_relaxed=1&_keep=1",
                          "secret=1")));
    EXPECT_NE(c.answer(1).find("cookie secret=1"), std::string::npos);
    c.send(request(2, get("_env=LEAK")));
    EXPECT_EQ(c.answer(2),
              "Content-type: text/plain\n\nstate errno=0 "
              "maxdata=1048576\nform _env=LEAK\nenv LEAK unset\n");
    // The opt-in settings went back too: an empty POST is refused again.
    c.send(request(5, post("", "0")));
    EXPECT_NE(c.answer(5).find("Bad content-length"), std::string::npos);
    // A refused request leaves its code behind; the next one starts at 0.
    c.send(request(3, post("a=1", "", "text/plain")));
    EXPECT_NE(c.answer(3).find("state errno=0"), std::string::npos);
    c.send(request(4, get("")));
    EXPECT_NE(c.answer(4).find("state errno=0"), std::string::npos);
}

// The session id a Set-Cookie line of answer gives, or "" when none does.
std::string set_session(const std::string &answer)
{
    const std::string line = "Set-Cookie: vyxsid=";
    std::size_t at = answer.find(line);
    if (at == std::string::npos)
        return "";
    at += line.size();
    return answer.substr(at, answer.find(';', at) - at);
}

TEST(FastCgi, SessionIsNotLeftForTheNextRequest)
{
    // One worker, one kept connection: every request meets the same
    // process, and the first leaves its session unsaved (no vyx_freeall()).
    TempDir sessions;
    chmod(sessions.path().c_str(), 0700);
    Responder resp({{"COUNTER_SESSIONS", sessions.path()}}, {},
                   VYX_BINARY_DIR "/tests/session_counter");
    Client c(resp.path());
    c.send(request(1, get("mark=first&forget=1")));
    std::string first = c.answer(1);
    std::string id = set_session(first);
    ASSERT_EQ(id.size(), 43u) << first;
    EXPECT_NE(first.find("n=1 mark=first host=-"), std::string::npos) << first;

    // A visitor without the cookie gets a session of their own: a new id,
    // none of the first one's data.
    c.send(request(2, get("")));
    std::string second = c.answer(2);
    std::string other = set_session(second);
    EXPECT_EQ(other.size(), 43u) << second;
    EXPECT_NE(other, id);
    EXPECT_NE(second.find("n=1 mark=- host=-"), std::string::npos) << second;

    // The first visitor's session was saved between the requests and its
    // lock let go: it comes back whole, at once, under its old id.
    c.send(request(3, get("", "vyxsid=" + id)));
    std::string again = c.answer(3);
    EXPECT_EQ(set_session(again), "") << again;
    EXPECT_NE(again.find("n=2 mark=first host=-"), std::string::npos) << again;
}

// In this process, through the serve seam: the test reaches every setting
// of the registry, so one added later is covered without a word here.
class FastCgiSettings : public vyxtest::FreshLibrary {};

TEST_F(FastCgiSettings, EverySettingComesBackForTheNextRequest)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string in = request(1, get("a=1")) + request(2, get("b=2"));
    ASSERT_EQ(write(sv[0], in.data(), in.size()),
              static_cast<ssize_t>(in.size()));
    shutdown(sv[0], SHUT_WR);

    // The program's own values differ from the defaults, so that a reset
    // to the defaults would show.
#define VYX_PROGRAM_VALUE(type, name, value) vyx_def_##name = value + 2;
    VYX_SETTINGS(VYX_PROGRAM_VALUE)
#undef VYX_PROGRAM_VALUE
    vyx_fcgi_serve(sv[1], 5000);
    ASSERT_EQ(vyx_accept(), 0);
#define VYX_REQUEST_VALUE(type, name, value) vyx_def_##name = value + 3;
    VYX_SETTINGS(VYX_REQUEST_VALUE)
#undef VYX_REQUEST_VALUE
    ASSERT_EQ(vyx_accept(), 0);
#define VYX_EXPECT_PROGRAM_VALUE(type, name, value)                            \
    EXPECT_EQ(vyx_def_##name, value + 2) << "vyx_def_" #name;
    VYX_SETTINGS(VYX_EXPECT_PROGRAM_VALUE)
#undef VYX_EXPECT_PROGRAM_VALUE
    EXPECT_EQ(vyx_accept(), -1);
    vyx_fcgi_reset();
    close(sv[0]);
}

TEST(FastCgi, EnvironmentIsTheRequestsPlusTheProcesssOwn)
{
    // The process's own QUERY_STRING must not stand in for a request that
    // sent none; its other variables stay visible.
    Responder resp(Env{{"QUERY_STRING", "leaked=1"},
                       {"APP_SETTING", "on"},
                       {"HTTP_PROXY", "http://own.example:1"}});
    Client c(resp.path());
    Request r{{{"REQUEST_METHOD", "GET"}}, ""};
    c.send(request(1, r));
    EXPECT_EQ(c.answer(1), as_cgi(r));
    c.send(request(2, get("_env=APP_SETTING")));
    EXPECT_NE(c.answer(2).find("env APP_SETTING=on\n"), std::string::npos);
    // Parameters getenv could not find as sent are dropped, and a zero byte
    // in a value never starts another variable.
    c.send(request(3, {{{"REQUEST_METHOD", "GET"},
                        {"QUERY_STRING", "_env=APP_SETTING"},
                        {"A=B", "x"},
                        {"", "y"},
                        {"Z", std::string("v\0APP_SETTING=evil", 18)}},
                       ""}));
    EXPECT_NE(c.answer(3).find("env APP_SETTING=on\n"), std::string::npos);
    // A visitor's "Proxy:" header never becomes the proxy of the program's
    // own outgoing requests.
    Request proxied = get("_env=HTTP_PROXY");
    proxied.params.push_back({"HTTP_PROXY", "http://visitor.example:8"});
    c.send(request(4, proxied));
    EXPECT_NE(c.answer(4).find("env HTTP_PROXY unset\n"), std::string::npos);
}

TEST(FastCgi, ManagementRecordsAndRefusals)
{
    Responder resp;
    Client c(resp.path());
    c.send(record(GetValues, 0,
                  pairs({{"FCGI_MPXS_CONNS", ""},
                         {"OTHER", ""},
                         {"FCGI_MAX_REQS", ""}})));
    auto r = c.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, GetValuesResult);
    EXPECT_EQ(r->content,
              pairs({{"FCGI_MPXS_CONNS", "0"}, {"FCGI_MAX_REQS", "1"}}));

    c.send(record(99, 0, "abc", 5));
    r = c.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, UnknownType);
    EXPECT_EQ(r->content, std::string("\x63\0\0\0\0\0\0\0", 8));

    c.send(begin(7, 2 /* authorizer */));
    r = c.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, End);
    EXPECT_EQ(r->id, 7);
    EXPECT_EQ(r->content, std::string("\0\0\0\0\3\0\0\0", 8));

    // A second request while the first reads its body is refused; the
    // first is answered as usual.
    Request p = post("a=1");
    c.send(begin(1) + stream(Params, 1, pairs(p.params)) + begin(2) +
           stream(Stdin, 1, p.body));
    bool refused = false;
    std::string out;
    for (const Record &k : c.until_end(1)) {
        if (k.type == End && k.id == 2) {
            refused = true;
            EXPECT_EQ(k.content, std::string("\0\0\0\0\1\0\0\0", 8));
        }
        if (k.type == Stdout)
            out += k.content;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(out, as_cgi(p));
}

TEST(FastCgi, AbortMidBodyEndsTheRequestOnly)
{
    Responder resp;
    Client c(resp.path());
    Request p = post(big_form(100));
    c.send(begin(1) + stream(Params, 1, pairs(p.params)) +
           record(Stdin, 1, p.body.substr(0, 10)) + record(Abort, 1, ""));
    auto recs = c.until_end(1);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().content, std::string(8, '\0'));
    // Body records still in flight are skipped; the connection goes on.
    c.send(record(Stdin, 1, "zzz") + request(2, get("a=1")));
    EXPECT_EQ(c.answer(2), as_cgi(get("a=1")));
    // Aborted before its parameters were complete: answered, never run.
    c.send(begin(3) + record(Params, 3, pairs(get("_exit=1").params)) +
           record(Abort, 3, ""));
    auto end = c.next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type, End);
    EXPECT_EQ(end->id, 3);
    c.send(request(4, get("b=2")));
    EXPECT_EQ(c.answer(4), as_cgi(get("b=2")));
}

TEST(FastCgi, UnreadBodyIsSkipped)
{
    Responder resp;
    Client c(resp.path());
    // A GET with a body, and a POST whose body goes on past its length:
    // the program reads neither rest, and the next request is intact.
    Request g = get("a=1");
    g.body = std::string(200000, 'B');
    c.send(request(1, g, true, 1000));
    EXPECT_EQ(c.answer(1), as_cgi(get("a=1")));
    Request p = post("a=1&rest-of-record", "3");
    c.send(request(2, p));
    EXPECT_EQ(c.answer(2), as_cgi(post("a=1")));
    c.send(request(3, get("b=2")));
    EXPECT_EQ(c.answer(3), as_cgi(get("b=2")));
}

TEST(FastCgi, HostileStreamCostsOneConnection)
{
    const std::string params = pairs({{"REQUEST_METHOD", "GET"}});
    std::string version2 = record(Begin, 1, std::string(8, '\0'));
    version2[0] = 2;
    struct Case {
        const char *what;
        std::string bytes;
    };
    const Case cases[] = {
        {"another version", version2},
        {"short begin body", record(Begin, 1, std::string(4, '\0'))},
        {"begin on id 0", record(Begin, 0, std::string(8, '\0'))},
        {"parameters over the limit",
         begin(1) + record(Params, 1, std::string(65535, 'p')) +
             record(Params, 1, std::string(10, 'p'))},
        {"a length past the end", begin(1) +
                                      record(Params, 1,
                                             "\x05\x01"
                                             "AB") +
                                      record(Params, 1, "")},
        {"a huge length", begin(1) +
                              record(Params, 1,
                                     "\xff\xff\xff\xff\x01"
                                     "A") +
                              record(Params, 1, "")},
        {"stall mid-header", begin(1) + std::string("\x01\x04", 2)},
        {"stall mid-record",
         begin(1) + record(Params, 1, params).substr(0, 12)},
        {"stall for the body",
         begin(1) + stream(Params, 1, pairs(post("a=1").params))},
        {"kept connection that idles", request(1, get("a=1"))},
    };
    Responder resp(Env{{"VYX_TIMEOUT_MS", "300"}});
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        {
            Client bad(resp.path());
            bad.send(k.bytes);
            // The stall and idle cases wait out the 300 ms limit; the rest
            // close at once. Either way the connection ends.
            EXPECT_TRUE(bad.closed());
        }
        Client good(resp.path());
        good.send(request(1, get("a=1"), false));
        EXPECT_EQ(good.answer(1), as_cgi(get("a=1")));
    }
}

TEST(FastCgi, PeerThatNeverStopsSendingIsCutOff)
{
    // A connection that is to close is read up to the end of the request's
    // body first, so that its answer is not lost to a reset; a body that
    // never ends is cut off after the stall limit, not read forever.
    Responder resp(Env{{"VYX_TIMEOUT_MS", "300"}});
    Client bad(resp.path());
    bad.send(begin(1, 1, false) + stream(Params, 1, pairs(get("a=1").params)));
    const std::string junk = record(Stdin, 1, std::string(4096, 'j'));
    bool cut = false;
    for (int i = 0; i < 20000 && !cut; ++i) { // some 80 MiB at most
        cut = ::send(bad.fd(), junk.data(), junk.size(), MSG_NOSIGNAL) < 0;
        if (i % 64 == 0)
            usleep(10000);
    }
    EXPECT_TRUE(cut);
    Client good(resp.path());
    good.send(request(1, get("b=2"), false));
    EXPECT_EQ(good.answer(1), as_cgi(get("b=2")));
}

TEST(FastCgi, ClientGoneDoesNotKillTheProcess)
{
    Responder resp;
    {
        Client c(resp.path());
        // Eight MiB of answer: far more than the socket holds, and nobody
        // reads it.
        c.send(request(1, get("_big=8388608")));
    }
    Client c(resp.path());
    c.send(request(1, get("a=1"), false));
    EXPECT_EQ(c.answer(1), as_cgi(get("a=1")));
    EXPECT_TRUE(c.closed()) << "no keep-alive asked: the connection ends";
}

TEST(FastCgi, ExitFinishesTheRequest)
{
    Responder resp;
    Client c(resp.path());
    c.send(request(1, get("_exit=3")));
    EXPECT_EQ(c.answer(1),
              "Content-type: text/plain\n\nstate errno=0 "
              "maxdata=1048576\nform _exit=3\nexiting\n");
    EXPECT_EQ(resp.wait_exit(), 3);
}

TEST(FastCgi, SigtermLetsTheRequestFinish)
{
    Responder resp;
    Client c(resp.path());
    // A first answer on the kept connection shows the program is serving
    // it, its handler in place: a signal any sooner would test start-up.
    c.send(request(1, get("a=0")));
    ASSERT_EQ(c.answer(1), as_cgi(get("a=0")));
    Request p = post("a=1&b=2");
    // The body is held back until the signal is in.
    c.send(begin(1) + stream(Params, 1, pairs(p.params)));
    usleep(50000);
    kill(resp.pid(), SIGTERM);
    usleep(50000);
    c.send(stream(Stdin, 1, p.body));
    EXPECT_EQ(c.answer(1), as_cgi(p));
    EXPECT_EQ(resp.wait_exit(), 0);
}

TEST(FastCgi, SigtermRightAfterAcceptStillAnswers)
{
    // Accepted, then the stop, then the begin record: the connection the
    // process already took is served, not dropped.
    Responder resp;
    {
        Client first(resp.path()); // the process is in its loop
        first.send(request(1, get("a=0"), false));
        EXPECT_EQ(first.answer(1), as_cgi(get("a=0")));
    }
    Client c(resp.path());
    usleep(100000);
    kill(resp.pid(), SIGTERM);
    usleep(50000);
    c.send(request(1, get("a=1")));
    EXPECT_EQ(c.answer(1), as_cgi(get("a=1")));
    EXPECT_EQ(resp.wait_exit(), 0);
}

TEST(FastCgi, KeptConnectionNeverBlindsItsProcess)
{
    // A GET never reads its body, so the server's empty body record is left
    // queued on the kept connection. A new connection is answered at once,
    // not after the stall limit.
    Responder resp(Env{{"VYX_TIMEOUT_MS", "20000"}});
    Client kept(resp.path());
    kept.send(request(1, get("a=1")));
    EXPECT_EQ(kept.answer(1), as_cgi(get("a=1")));
    // An abort before the parameters' end leaves nothing behind either.
    kept.send(begin(2) + record(Abort, 2, ""));
    auto end = kept.next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type, End);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    Client fresh(resp.path());
    fresh.send(request(1, get("b=2"), false));
    EXPECT_EQ(fresh.answer(1), as_cgi(get("b=2")));
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    EXPECT_LT(now.tv_sec - start.tv_sec, 5) << "waited for the stall limit";
    // The kept connection stayed open meanwhile: it is the server's to
    // close, and one closed under a request the server is sending fails
    // that request. It and a second kept one, each sending as soon as the
    // other does, are both served, again and again.
    Client second(resp.path());
    for (int id = 3; id < 6; ++id) {
        SCOPED_TRACE(id);
        Request r = get("c=" + std::to_string(id));
        second.send(request(id, r));
        kept.send(request(id, r));
        EXPECT_EQ(kept.answer(id), as_cgi(r));
        EXPECT_EQ(second.answer(id), as_cgi(r));
    }
}

TEST(FastCgi, ForkedChildThatExitsLeavesTheAnswerWhole)
{
    Responder resp;
    Client c(resp.path());
    c.send(request(1, get("_fork=1")));
    EXPECT_EQ(c.answer(1), as_cgi(get("_fork=1")));
    c.send(request(2, get("a=1")));
    EXPECT_EQ(c.answer(2), as_cgi(get("a=1")));
}

// A child forked past the C library (the clone system call) runs no fork
// handler, yet knows it is not the process the request belongs to: what
// it writes and its exit() leave the answer alone.
TEST(FastCgi, ChildForkedWithoutForkHandlersLeavesTheAnswerWhole)
{
    Responder resp;
    Client c(resp.path());
    c.send(request(1, get("_fork=raw")));
    std::string answer = c.answer(1);
    EXPECT_EQ(answer.find("the child wrote this"), std::string::npos) << answer;
    EXPECT_NE(answer.find("forking\nforked\n"), std::string::npos) << answer;
    c.send(request(2, get("a=1")));
    EXPECT_EQ(c.answer(2), as_cgi(get("a=1")));
}

TEST(FastCgi, ProgramsOwnSigtermHandlerStillStopsIt)
{
    // The program's handler runs and the idle process, or pool, ends.
    for (const char *workers : {"", "2"}) {
        SCOPED_TRACE(*workers ? "a pool" : "one process");
        Env env{{"FCGI_ECHO_OWN_TERM", "1"}};
        if (*workers)
            env.emplace("VYX_WORKERS", workers);
        Responder resp(env);
        {
            Client c(resp.path());
            c.send(request(1, get("a=1"), false));
            EXPECT_EQ(c.answer(1), as_cgi(get("a=1")));
        }
        usleep(50000);
        kill(resp.pid(), SIGTERM);
        EXPECT_EQ(resp.wait_exit(5000), 0);
    }
}

// Waits up to two seconds for the responder to have n workers.
std::vector<pid_t> wait_workers(const Responder &r, std::size_t n)
{
    std::vector<pid_t> w;
    for (int i = 0; i < 200 && (w = r.workers()).size() != n; ++i)
        usleep(10000);
    return w;
}

TEST(FastCgi, WorkersAreReplacedAndStopTogether)
{
    Responder resp(Env{{"VYX_WORKERS", "3"}});
    std::vector<pid_t> first = wait_workers(resp, 3);
    ASSERT_EQ(first.size(), 3u);
    // Three connections held open at once: each has a worker of its own.
    Client a(resp.path()), b(resp.path()), c(resp.path());
    for (Client *k : {&a, &b, &c})
        k->send(request(1, get("a=1")));
    for (Client *k : {&a, &b, &c})
        EXPECT_EQ(k->answer(1), as_cgi(get("a=1")));

    kill(first[0], SIGKILL);
    for (int i = 0; i < 5; ++i) {
        Client k(resp.path());
        k.send(request(1, get("b=2"), false));
        EXPECT_EQ(k.answer(1), as_cgi(get("b=2")));
    }
    std::vector<pid_t> now = wait_workers(resp, 3);
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(std::count(now.begin(), now.end(), first[0]), 0);

    // The kept connections hold their workers until the stop: each worker
    // drops its idle connection and ends; the keeper has reaped them all
    // when it exits.
    kill(resp.pid(), SIGTERM);
    EXPECT_EQ(resp.wait_exit(), 0);
    for (pid_t w : now)
        EXPECT_NE(kill(w, 0), 0) << "worker " << w << " still runs";
}

TEST(FastCgi, WorkersAreRecycledAfterTheirRequests)
{
    // Without VYX_WORKERS a recycled process gets a keeper of its own.
    for (const char *workers : {"", "2"}) {
        SCOPED_TRACE(*workers ? "two workers" : "no VYX_WORKERS");
        std::size_t n = *workers ? 2 : 1;
        Env env{{"VYX_MAX_REQUESTS", "3"}};
        if (*workers)
            env.emplace("VYX_WORKERS", workers);
        Responder resp(env);
        std::vector<pid_t> first = wait_workers(resp, n);
        ASSERT_EQ(first.size(), n);
        for (int i = 0; i < 12; ++i) {
            Client c(resp.path());
            c.send(request(1, get("i=" + std::to_string(i)), false));
            EXPECT_EQ(c.answer(1), as_cgi(get("i=" + std::to_string(i))));
        }
        std::vector<pid_t> now = wait_workers(resp, n);
        for (pid_t w : first)
            EXPECT_EQ(std::count(now.begin(), now.end(), w), 0)
                << "worker " << w << " served more than 3 requests";
        kill(resp.pid(), SIGTERM);
        EXPECT_EQ(resp.wait_exit(5000), 0);
    }
}

TEST(FastCgi, OverdueRequestEndsItsWorkerAndStatusTellsIt)
{
    Responder resp(Env{{"VYX_WORKERS", "2"},
                       {"VYX_REQUEST_TIMEOUT_MS", "300"},
                       {"VYX_STATUS", "/status"}});
    ASSERT_EQ(wait_workers(resp, 2).size(), 2u);
    Client hung(resp.path());
    hung.send(request(1, get("_sleep=5000")));
    usleep(50000);
    // The other worker keeps answering meanwhile.
    Client other(resp.path());
    other.send(request(1, get("a=1"), false));
    EXPECT_EQ(other.answer(1), as_cgi(get("a=1")));
    EXPECT_TRUE(hung.closed()) << "the overdue request's worker was ended";
    ASSERT_EQ(wait_workers(resp, 2).size(), 2u);

    // The status path is answered by the library, never by the program.
    auto status = [&](const std::string &query) {
        Client c(resp.path());
        c.send(request(1,
                       {{{"REQUEST_METHOD", "GET"},
                         {"SCRIPT_NAME", "/status"},
                         {"QUERY_STRING", query}},
                        ""},
                       false));
        return c.answer(1);
    };
    // The figures settle once the replacement has started and counts as
    // idle; a loaded machine may take a while to get there.
    const char *const figures[] = {"\"active\": 1,", "\"idle\": 1,",
                                   "\"replaced\": 1,", "\"timed_out\": 1}"};
    auto settled = [&](const std::string &j) {
        for (const char *figure : figures)
            if (j.find(figure) == std::string::npos)
                return false;
        return true;
    };
    std::string json;
    for (int i = 0; i < 100; ++i) {
        json = status("");
        if (settled(json))
            break;
        usleep(50000);
    }
    EXPECT_NE(json.find("Content-Type: application/json"), std::string::npos);
    for (const char *figure : figures)
        EXPECT_NE(json.find(figure), std::string::npos) << figure << json;
    EXPECT_NE(json.find("\"start_time\": 1"), std::string::npos) << json;
    // Accepted: the hung one, a=1, the status requests so far, this one.
    std::string om = status("openmetrics");
    EXPECT_NE(om.find("vyx_accepted_total "), std::string::npos) << om;
    long accepted = std::atol(om.c_str() + om.find("vyx_accepted_total ") + 19);
    long asked = std::atol(json.c_str() + json.find("\"accepted\": ") + 12);
    EXPECT_GE(asked, 3);
    EXPECT_EQ(accepted, asked + 1);
    EXPECT_NE(om.find("vyx_timed_out_total 1\n"), std::string::npos) << om;
    EXPECT_EQ(om.substr(om.size() - 6), "# EOF\n");
    EXPECT_EQ(status("x").find("state errno"), std::string::npos);
}

// The head that vyx_content_header ends waits for the body: a short answer
// is one record and its end, not a record for the head first. A request cut
// by the time limit after its head still sends that head before the cut,
// as the head's flush did; what followed it in the buffer is dropped.
TEST(FastCgi, HeadGoesOutWithTheBodyAndStillBeforeACut)
{
    Responder resp(Env{{"VYX_WORKERS", "1"}, {"VYX_REQUEST_TIMEOUT_MS", "300"}});
    Client c(resp.path());
    c.send(request(1, get("a=1")));
    std::vector<Record> records = c.until_end(1);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, Stdout);
    EXPECT_EQ(records[0].content, as_cgi(get("a=1")));
    EXPECT_EQ(records[1].type, Stdout);
    EXPECT_EQ(records[1].content, "");

    Client hung(resp.path());
    hung.send(request(1, get("_sleep=5000")));
    auto head = hung.next();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->type, Stdout);
    EXPECT_EQ(head->content, "Content-type: text/plain\n\n");
    auto cut = hung.next();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->type, 0) << "the record the server cannot read";
    EXPECT_TRUE(hung.closed());
}

// ---- the slow log ----------------------------------------------------------

const std::string slow_program = VYX_BINARY_DIR "/tests/fcgi_slow";

// A request for fcgi_slow as a server sends it: uri as REQUEST_URI, and
// the handler sleeps ms milliseconds.
Request slow_get(const std::string &uri, int ms)
{
    return {{{"REQUEST_METHOD", "GET"},
             {"REQUEST_URI", uri},
             {"QUERY_STRING", "ms=" + std::to_string(ms)}},
            ""};
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// What the slow log says about one request: its line and the frames after it.
struct SlowEntry {
    long ms = -1;
    std::string named; // between "ms " and " pid "
    long pid = -1;
    std::vector<std::string> frames;
};

// Every line of the log is a request's line ("vyx slow: N ms METHOD URI pid
// P") or a frame under it, indented.
std::vector<SlowEntry> slow_entries(const std::string &log)
{
    std::vector<SlowEntry> out;
    const std::string head = "vyx slow: ";
    for (const std::string &l : lines_of(log)) {
        if (l.rfind("    ", 0) == 0 && !out.empty()) {
            out.back().frames.push_back(l.substr(4));
            continue;
        }
        std::size_t ms = l.find(" ms "), pid = l.rfind(" pid ");
        EXPECT_TRUE(l.rfind(head, 0) == 0 && ms != std::string::npos &&
                    pid != std::string::npos && pid > ms)
            << "a line of no request: " << l;
        if (l.rfind(head, 0) != 0 || ms == std::string::npos ||
            pid == std::string::npos || pid < ms)
            continue;
        SlowEntry e;
        e.ms = std::atol(l.c_str() + head.size());
        e.named = l.substr(ms + 4, pid - ms - 4);
        e.pid = std::atol(l.c_str() + pid + 5);
        out.push_back(e);
    }
    return out;
}

// A request that has run VYX_SLOW_MS is named in one line, with its URI and
// its process, followed by the call stack it is in, and is answered whole;
// a request under the limit writes nothing, also after it ended (its timer
// is disarmed). A URI that holds a line of its own stays in its one line.
// Served alone with the lines in VYX_SLOW_LOG, and by workers with the
// lines on stderr.
TEST(FastCgi, SlowRequestIsNamedWithItsCallStack)
{
    TempDir dir;
    const std::string log = dir.file("slow.log");
    const std::string hostile =
        "/x\nvyx slow: 1 ms GET /forged pid 1\r\n \\x0a";
    struct Setup {
        const char *what;
        Env env;
        bool to_stderr;
    };
    const Setup setups[] = {
        {"alone, to a file",
         {{"VYX_SLOW_MS", "200"}, {"VYX_SLOW_LOG", log}},
         false},
        {"two workers, to stderr",
         {{"VYX_SLOW_MS", "200"}, {"VYX_WORKERS", "2"}},
         true},
    };
    for (const Setup &s : setups) {
        SCOPED_TRACE(s.what);
        unlink(log.c_str());
        std::vector<std::string> wrapper;
        if (s.to_stderr)
            wrapper = {"sh", "-c", "exec \"$0\" 2>>'" + log + "'"};
        Responder resp(s.env, wrapper, slow_program);
        Client c(resp.path());
        auto answered = [&](int id, const std::string &uri, int ms) {
            c.send(request(id, slow_get(uri, ms)));
            EXPECT_EQ(c.answer(id), "Content-type: text/plain\n\nslept " +
                                        std::to_string(ms) + "\n");
        };
        // Well under the limit, for a loaded machine; then past the limit,
        // as counted from that request's start.
        answered(1, "/fast?ms=50", 50);
        usleep(300000);
        EXPECT_EQ(vyxtest::read_file(log), "") << "a request under the limit";
        answered(2, "/slow/page?ms=600&a=%0A", 600);
        answered(3, hostile, 600);
        answered(4, "/fast", 0);
        usleep(300000);
        std::string text = vyxtest::read_file(log);
        std::vector<SlowEntry> e = slow_entries(text);
        ASSERT_EQ(e.size(), 2u) << text;
        EXPECT_EQ(e[0].named, "GET /slow/page?ms=600&a=%0A");
        EXPECT_EQ(e[1].named,
                  "GET /x\\x0avyx\\x20slow:\\x201\\x20ms\\x20GET"
                  "\\x20/forged\\x20pid\\x201\\x0d\\x0a\\x20"
                  "\\x5cx0a");
        std::vector<pid_t> workers = resp.workers();
        for (const SlowEntry &one : e) {
            EXPECT_GE(one.ms, 200);
            if (s.to_stderr)
                EXPECT_EQ(std::count(workers.begin(), workers.end(), one.pid),
                          1);
            else
                EXPECT_EQ(one.pid, resp.pid());
            auto in_named = [](const std::string &frame) {
                return frame.find("(slow_named_function+") != std::string::npos;
            };
            EXPECT_EQ(std::count_if(one.frames.begin(), one.frames.end(),
                                    in_named),
                      1)
                << text;
        }
        if (!s.to_stderr) {
            struct stat st {};
            ASSERT_EQ(stat(log.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u) << "at most rw-r-----";
        }
        kill(resp.pid(), SIGTERM);
        EXPECT_EQ(resp.wait_exit(5000), 0);
    }
}

// The keeper's line for a request past VYX_REQUEST_TIMEOUT_MS gives its URI
// the way the slow log does: one that holds a line of its own stays in its
// one line.
TEST(FastCgi, TimeLimitLineKeepsAHostileUriInIt)
{
    TempDir dir;
    const std::string log = dir.file("err.log");
    Responder resp(Env{{"VYX_REQUEST_TIMEOUT_MS", "300"}},
                   {"sh", "-c", "exec \"$0\" 2>>'" + log + "'"});
    Request r = get("_hang=5000");
    r.params.push_back({"REQUEST_URI", "/x\nvyx: forged line"});
    Client c(resp.path());
    c.send(request(1, r));
    EXPECT_TRUE(c.closed());
    std::vector<std::string> lines = lines_of(vyxtest::read_file(log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("past VYX_REQUEST_TIMEOUT_MS=300: GET "
                            "/x\\x0avyx:\\x20forged\\x20line"),
              std::string::npos)
        << lines[0];
    kill(resp.pid(), SIGTERM);
    EXPECT_EQ(resp.wait_exit(5000), 0);
}

// The status path is answered only for a request whose whole path,
// SCRIPT_NAME then PATH_INFO, is that path: a server that splits
// /vyx-status/x after /vyx-status passes it to the program's location,
// past the one that keeps the figures private. And the figures count the
// requests being served exactly: a worker has stopped counting before the
// server can send the next request, so strictly sequential requests (each
// on a connection of its own, whichever worker takes it) never overlap.
TEST(FastCgi, StatusAnswersItsWholePathOnlyAndCountsExactly)
{
    Responder resp(Env{{"VYX_WORKERS", "2"}, {"VYX_STATUS", "/vyx-status"}});
    ASSERT_EQ(wait_workers(resp, 2).size(), 2u);
    auto ask = [&](const std::string &script, const std::string &info,
                   const std::string &query = "") {
        Vars v{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}};
        if (!script.empty())
            v.push_back({"SCRIPT_NAME", script});
        if (!info.empty())
            v.push_back({"PATH_INFO", info});
        Client c(resp.path());
        c.send(request(1, {v, ""}, false));
        return c.answer(1);
    };
    struct Case {
        const char *script, *info;
        bool figures;
    };
    const Case cases[] = {
        {"/vyx-status", "", true},
        {"", "/vyx-status", true}, // a server serving the program at /
        {"/vyx-status", "/x", false},
        {"/vyx-status", "/", false},
        {"/vyx-status", "/.", false},
        {"/vyx-status", "/vyx-status", false},
        {"/vyx-status/", "", false},
        {"/vyx-status/x", "", false},
        {"", "/vyx-status/", false},
        {"/vyx-statu", "", false},
        {"/vyx-statusx", "", false},
        {"/VYX-STATUS", "", false},
        {"", "", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.script) + " + " + k.info);
        std::string a = ask(k.script, k.info, "openmetrics");
        EXPECT_EQ(a.find("vyx_accepted_total") != std::string::npos,
                  k.figures)
            << a;
        EXPECT_EQ(a.find("state errno") == std::string::npos, k.figures) << a;
    }
    for (int i = 0; i < 200; ++i) {
        Client c(resp.path());
        c.send(request(1, get("n=" + std::to_string(i)), false));
        c.answer(1);
    }
    std::string json = ask("/vyx-status", "");
    EXPECT_NE(json.find("\"active\": 1,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"max_active\": 1,"), std::string::npos) << json;
}

// fcgi_build's answer: its build, and the SIGHUPs its own handler saw.
std::string build_answer(int build, int hups = 0)
{
    std::string b = "build " + std::to_string(build);
    return "Content-type: text/plain\n\n" + b +
           " begun hups=" + std::to_string(hups) + "\n" + b + " done\n";
}

TEST(FastCgi, SighupStartsTheProgramsNewFile)
{
    // The program's file is replaced, as an upgrade is installed, while a
    // request is in progress; then SIGHUP. The request is answered whole
    // by the old build and the next ones by the new. A process serving
    // alone reloads between requests, unless the program handles SIGHUP
    // itself; a keeper reloads whatever the program set, and its workers
    // keep the program's handler. A retired worker still answers on its
    // kept connection for a while, then closes it.
    const std::string build1 = VYX_BINARY_DIR "/tests/fcgi_build";
    const std::string build2 = VYX_BINARY_DIR "/tests/fcgi_build2";
    struct Case {
        const char *what, *workers;
        bool own_hup;
        int after, hups;
    } cases[] = {
        {"a pool", "2", false, 2, 0},
        {"one process", "", false, 2, 0},
        {"a pool, the program's own SIGHUP handler", "2", true, 2, 0},
        {"one process, the program's own SIGHUP handler", "", true, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto install = [&](const std::string &from) {
            dir.write("app.new", vyxtest::read_file(from));
            chmod(dir.file("app.new").c_str(), 0755);
            ASSERT_EQ(rename(dir.file("app.new").c_str(),
                             dir.file("app").c_str()),
                      0);
        };
        install(build1);
        Env env;
        if (*c.workers)
            env.emplace("VYX_WORKERS", c.workers);
        if (c.own_hup)
            env.emplace("FCGI_BUILD_OWN_HUP", "1");
        Responder resp(env, {}, dir.file("app"));
        auto ask = [&](const std::string &query) {
            Client k(resp.path());
            k.send(request(1, get(query), false));
            return k.answer(1);
        };
        ASSERT_EQ(ask(""), build_answer(1));
        Client slow(resp.path());
        slow.send(request(1, get("sleep=400"), false));
        usleep(50000);
        // The other worker of a pool with a kept connection: a server may
        // send the next request on it just as the reload comes. (Serving
        // alone, the process drops an idle kept connection for the next
        // one waiting.)
        std::optional<Client> kept;
        if (*c.workers) {
            kept.emplace(resp.path());
            kept->send(request(1, get("")));
            ASSERT_EQ(kept->answer(1), build_answer(1));
        }
        install(build2);
        kill(resp.pid(), SIGHUP);
        if (kept) {
            usleep(50000);
            kept->send(request(2, get("")));
            EXPECT_EQ(kept->answer(2), build_answer(1));
            EXPECT_TRUE(kept->closed()) << "a retired worker lets go";
        }
        EXPECT_EQ(slow.answer(1), build_answer(1));
        // The old workers may answer until their stop reaches them.
        std::string now;
        for (int i = 0; i < 200; ++i) {
            now = ask("");
            if (now == build_answer(c.after, c.hups))
                break;
            ASSERT_TRUE(now == build_answer(1, c.hups) ||
                        now == build_answer(2))
                << now;
            usleep(10000);
        }
        EXPECT_EQ(now, build_answer(c.after, c.hups));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(ask(""), build_answer(c.after, c.hups));
        if (*c.workers) {
            std::vector<pid_t> workers = wait_workers(resp, 2);
            EXPECT_EQ(workers.size(), 2u) << "the old workers were reaped";
            // The new program was started with the same environment, so
            // it installed its handler again.
            if (c.own_hup) {
                for (pid_t w : workers)
                    kill(w, SIGHUP);
                usleep(50000);
                EXPECT_EQ(ask(""), build_answer(2, 1));
            }
        }
        kill(resp.pid(), SIGTERM);
        EXPECT_EQ(resp.wait_exit(5000), 0);
    }
}

// With the access log on, a rotation's SIGUSR1 may come at any time, also
// while a reload starts the new program and before its handler is in
// place: it must wait for it rather than end the new keeper. The log goes
// on in the file the signals opened afresh.
TEST(FastCgi, SigusrDuringAReloadWaitsForTheNewProgram)
{
    for (const char *workers : {"", "2"}) {
        SCOPED_TRACE(*workers ? "a pool" : "one process");
        TempDir dir;
        const std::string app = dir.file("app"), log = dir.file("access.log");
        dir.write("app", vyxtest::read_file(VYX_BINARY_DIR "/tests/fcgi_build"));
        chmod(app.c_str(), 0755);
        Env env{{"VYX_ACCESS_LOG", log}};
        if (*workers)
            env.emplace("VYX_WORKERS", workers);
        Responder resp(env, {}, app);
        auto ask = [&] {
            Client k(resp.path());
            k.send(request(1, get(""), false));
            return k.answer(1);
        };
        ASSERT_EQ(ask(), build_answer(1));
        dir.write("app.new",
                  vyxtest::read_file(VYX_BINARY_DIR "/tests/fcgi_build2"));
        chmod(dir.file("app.new").c_str(), 0755);
        ASSERT_EQ(rename(dir.file("app.new").c_str(), app.c_str()), 0);
        // Signals every half millisecond from the SIGHUP on, through the
        // trial and the new program's start.
        kill(resp.pid(), SIGHUP);
        std::string now;
        for (int i = 0; i < 400 && now != build_answer(2); ++i) {
            for (int j = 0; j < 20; ++j) {
                ASSERT_EQ(kill(resp.pid(), SIGUSR1), 0) << "the keeper ended";
                usleep(500);
            }
            if (i % 10 == 9)
                now = ask();
        }
        ASSERT_EQ(now, build_answer(2));
        // The last answer's line goes out after it, where the signals
        // before may have it open the path afresh: let it land first.
        usleep(300000);
        ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
        kill(resp.pid(), SIGUSR1);
        usleep(300000);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(ask(), build_answer(2));
        kill(resp.pid(), SIGTERM);
        EXPECT_EQ(resp.wait_exit(5000), 0);
        EXPECT_EQ(lines_of(vyxtest::read_file(log)).size(), 4u);
    }
}

// The resident memory of a process in KiB.
long rss_kib(pid_t pid)
{
    std::string status = vyxtest::read_file("/proc/" + std::to_string(pid) +
                                            "/status");
    std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Every kind of request a long-lived process meets, in turn: plain and
// refused ones, programs that forget to release or change the environment,
// aborts mid-body, closed and kept connections, large bodies.
void mixed_requests(const std::string &path, int count)
{
    std::optional<Client> c;
    for (int i = 0; i < count; ++i) {
        if (!c)
            c.emplace(path);
        std::string n = std::to_string(i);
        switch (i % 8) {
        case 0:
            c->send(request(1, get("a=" + n, "c=" + n)));
            break;
        case 1:
            c->send(request(1, post("b=" + n)));
            break;
        case 2:
            c->send(request(1, post("b=1", "", "text/plain")));
            break;
        case 3:
            c->send(request(1, get("_keep=1&k=" + n, "s=" + n)));
            break;
        case 4:
            c->send(request(1, get("_setenv=V" + n + "&_maxdata=1")));
            break;
        case 5:
            c->send(begin(1) + stream(Params, 1, pairs(post("", "50").params)) +
                    record(Stdin, 1, "a=1") + record(Abort, 1, ""));
            c->until_end(1);
            continue;
        case 6:
            c->send(request(1, get("x=" + n), false));
            break;
        case 7:
            c->send(request(1, post(big_form(30000))));
            break;
        }
        std::string out = c->answer(1);
        ASSERT_NE(out.find("state errno=0 maxdata=1048576\n"),
                  std::string::npos)
            << "request " << i << ":\n"
            << out;
        if (i % 8 != 3) {
            ASSERT_EQ(out.find("cookie s="), std::string::npos) << i;
        }
        if (i % 8 == 6)
            c.reset();
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true; // freed memory is held back: RSS grows
#else
constexpr bool sanitized = false;
#endif

bool under_valgrind()
{
    const char *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "vgpreload");
}

TEST(FastCgi, ManyMixedRequestsKeepMemoryFlat)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizer's quarantine grows the process";
    Responder resp;
    mixed_requests(resp.path(), 400);
    long early = rss_kib(resp.pid());
    mixed_requests(resp.path(), 2000);
    long late = rss_kib(resp.pid());
    ASSERT_GT(early, 0);
    EXPECT_LE(late - early, 64) << "KiB grown over 2000 more requests";
}

TEST(FastCgi, ManyMixedRequestsUnderValgrind)
{
    if (sanitized || under_valgrind())
        GTEST_SKIP() << "valgrind runs programs built without sanitizers, "
                        "and not from within itself";
    if (system("command -v valgrind >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "valgrind is not installed";
    TempDir logs;
    std::string log = logs.file("memcheck.log");
    // A longer stall limit: the program runs some fifty times slower.
    Responder resp(Env{{"VYX_TIMEOUT_MS", "20000"}},
                   {"valgrind", "-q", "--error-exitcode=99",
                    "--leak-check=full",
                    "--errors-for-leak-kinds=definite,indirect,possible",
                    "--show-leak-kinds=definite,indirect,possible",
                    "--log-file=" + log});
    mixed_requests(resp.path(), 2000);
    kill(resp.pid(), SIGTERM);
    EXPECT_EQ(resp.wait_exit(), 0) << vyxtest::read_file(log);
    EXPECT_EQ(vyxtest::read_file(log), "");
}

// ---- C++ programs on the standard streams ----------------------------------

// std::cin reads each request's body and std::cout writes each answer, in
// order with printf, whether the program makes a vyx::request or answers
// with the C loop, however it was built: as CGI, then request after request
// on a kept FastCGI connection, and again after a visitor who left in the
// middle of an 8 MiB answer (which makes std::cout bad).
TEST(FastCgi, CxxStandardStreamsServeEveryRequest)
{
    const char *programs[] = {
        "cxx_stream_echo_request20_shared", "cxx_stream_echo_request17_static",
        "cxx_stream_echo_c_loop17_shared", "cxx_stream_echo_c_loop20_static"};
    const std::string bodies[] = {"first body", "second body\nof two lines",
                                  "3"};
    auto text = [](const std::string &body) {
        return post(body, "", "text/plain");
    };
    for (const char *name : programs) {
        SCOPED_TRACE(name);
        const std::string program = VYX_BINARY_DIR "/tests/" + std::string(name);
        std::vector<std::string> cgi;
        for (const std::string &body : bodies) {
            cgi.push_back(as_cgi(text(body), program));
            std::string end = "\n\ncin " + std::to_string(body.size()) +
                              " " + body + "\nprintf\n";
            EXPECT_TRUE(cgi.back().size() > end.size() &&
                        cgi.back().compare(cgi.back().size() - end.size(),
                                           end.size(), end) == 0)
                << "as CGI: " << cgi.back();
        }
        Responder resp({}, {}, program);
        {
            Client c(resp.path());
            for (int i = 0; i < 3; ++i) {
                c.send(request(i + 1, text(bodies[i])));
                EXPECT_EQ(c.answer(i + 1), cgi[i]) << "request " << i + 1;
            }
        }
        {
            Client gone(resp.path());
            gone.send(request(1, get("big=8388608")));
        }
        Client c(resp.path());
        for (int i = 0; i < 3; ++i) {
            c.send(request(i + 1, text(bodies[i])));
            EXPECT_EQ(c.answer(i + 1), cgi[i])
                << "request " << i + 1 << " after a visitor left";
        }
    }
}

// ---- the access log ---------------------------------------------------------

// Each line of an access log as a real JSON parser reads it (the system's
// python3), one row per line: "status bytes uri_cut method remote uri",
// the texts as the hex of their UTF-8 ("-" for null); or "BAD why" for a
// line that is too long, holds a raw control byte, is no JSON object with
// the members and kinds it must have, or is no UTF-8.
std::vector<std::string> read_log(const std::string &path)
{
    ProcessOptions o;
    o.argv = {"/usr/bin/python3", "-c", R"PY(
import json, re, sys
data = open(sys.argv[1], "rb").read()
assert data == b"" or data.endswith(b"\n"), "no newline at the end"
for raw in data.splitlines(keepends=True):
    try:
        assert len(raw) <= 4096, "longer than PIPE_BUF"
        assert not re.search(rb"[\x00-\x1f]", raw[:-1]), "a raw control byte"
        v = json.loads(raw.decode("utf-8"))
        keys = ["time", "remote", "method", "uri", "status", "bytes",
                "duration_us", "cpu_us", "rss_kib", "pid"]
        assert list(v)[:4] == keys[:4] and list(v)[-6:] == keys[4:], list(v)
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", v["time"])
        for k in keys[4:]:
            assert type(v[k]) is int and v[k] >= 0, k
        assert v["pid"] > 0 and v["rss_kib"] > 0
        h = lambda s: "-" if s is None else (s.encode().hex() or "=")
        print(v["status"], v["bytes"], int(v.get("uri_cut", False)),
              h(v["method"]), h(v["remote"]), h(v["uri"]))
    except Exception as e:
        print("BAD", repr(e), raw[:200])
)PY", path};
    vyxtest::ProcessResult r = run_process(o);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> rows;
    std::size_t at = 0;
    for (std::size_t nl; (nl = r.out.find('\n', at)) != std::string::npos;
         at = nl + 1)
        rows.push_back(r.out.substr(at, nl - at));
    return rows;
}

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s)
        h += {digits[c >> 4], digits[c & 15]};
    return h.empty() ? "=" : h;
}

// What follows the head's blank line ("\n" or "\r\n").
std::size_t body_size(const std::string &answer)
{
    for (std::size_t at = answer.find('\n'); at != std::string::npos;
         at = answer.find('\n', at + 1)) {
        if (answer.compare(at + 1, 1, "\n") == 0)
            return answer.size() - at - 2;
        if (answer.compare(at + 1, 2, "\r\n") == 0)
            return answer.size() - at - 3;
    }
    return 0;
}

// One line per request, appended once the answer has gone: the URI and the
// other texts escaped so that no request can break a line or forge one
// (quotes, newlines, control bytes, bytes that are no UTF-8), a line never
// longer than PIPE_BUF (a longer URI cut at a character, and said so), the
// status from the Status line the program wrote by hand, the body's bytes.
TEST(FastCgi, AccessLogLineIsJsonWhateverTheRequestHolds)
{
    TempDir dir;
    const std::string log = dir.file("access.log");
    Responder resp(Env{{"VYX_ACCESS_LOG", log}});
    const std::string hostile =
        "/p\"q\\r\n{\"status\":200}\r\t\x01\x1f\x7f<&>\xc3\xa9\xff\xe2\x80\xa8"
        "\xf0\x9f\x98\x80?x=\"1\"";
    // What a reader gets back: the byte that is no UTF-8 as U+FFFD.
    const std::string hostile_read =
        "/p\"q\\r\n{\"status\":200}\r\t\x01\x1f\x7f<&>\xc3\xa9\xef\xbf\xbd"
        "\xe2\x80\xa8\xf0\x9f\x98\x80?x=\"1\"";
    const std::string controls(3000, '\x01'), accents = [] {
        std::string s = "/";
        for (int i = 0; i < 3000; ++i)
            s += "\xc3\xa9";
        return s;
    }();
    struct Case {
        const char *query;
        std::string uri;     // REQUEST_URI; empty: none sent
        std::string method;  // REQUEST_METHOD
        int status;
        int cut;             // 1: the URI is cut, 0: whole
        std::string read;    // the URI read back, when not cut
    };
    const Case cases[] = {
        {"_status=404+Not+Found", hostile, "GET", 404, 0, hostile_read},
        {"_status=418&_big=5000", "/ok", "GET", 418, 0, "/ok"},
        // Refused by vyx_init(): the Status line of vyx_status_header().
        {"a=1", "/plain?a=1", "G\"E\nT", 400, 0, "/plain?a=1"},
        {"_status=not+a+number", "/x", "GET", 200, 0, "/x"},
        {"a=2", controls, "GET", 200, 1, ""},
        {"a=3", accents, "GET", 200, 1, ""},
        {"a=4", "", "GET", 200, 0, ""},
    };
    std::vector<std::size_t> bodies;
    {
        Client c(resp.path());
        int id = 1;
        for (const Case &k : cases) {
            Request r = get(k.query);
            r.params[0].second = k.method;
            if (!k.uri.empty())
                r.params.push_back({"REQUEST_URI", k.uri});
            if (!k.uri.empty())
                r.params.push_back({"REMOTE_ADDR", "127.0.0.1"});
            c.send(request(id, r));
            bodies.push_back(body_size(c.answer(id)));
            ++id;
        }
    }
    kill(resp.pid(), SIGTERM);
    EXPECT_EQ(resp.wait_exit(10000), 0);
    std::vector<std::string> rows = read_log(log);
    ASSERT_EQ(rows.size(), std::size(cases)) << testing::PrintToString(rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Case &k = cases[i];
        SCOPED_TRACE(rows[i].substr(0, 200));
        std::string start = std::to_string(k.status) + " " +
                            std::to_string(bodies[i]) + " " +
                            std::to_string(k.cut) + " " + hex(k.method) + " ";
        ASSERT_EQ(rows[i].compare(0, start.size(), start), 0) << start;
        std::string rest = rows[i].substr(start.size());
        if (k.uri.empty()) {
            EXPECT_EQ(rest, "- -");
        } else if (!k.cut) {
            EXPECT_EQ(rest, hex("127.0.0.1") + " " + hex(k.read));
        } else {
            // Cut where a whole character or escape no longer fits, well
            // past the start.
            std::string uri = rest.substr(rest.find(' ') + 1);
            std::size_t n = uri.size() / 2; // bytes
            EXPECT_GT(n, 600u);
            EXPECT_LT(n, k.uri.size());
            EXPECT_TRUE(hex(k.uri.substr(0, n)) == uri);
            EXPECT_NE(static_cast<unsigned char>(k.uri[n]) & 0xC0, 0x80);
        }
    }
    EXPECT_GT(bodies[1], 5000u);
}

// SIGUSR1 opens the log's path afresh, as a rotation needs: a process
// serving alone and each worker of a pool go on in the new file before
// their next line, and none of them ends or is replaced for it.
TEST(FastCgi, AccessLogOpensAfreshOnSigusr1)
{
    for (const Env &pool : {Env{}, Env{{"VYX_WORKERS", "2"}}}) {
        SCOPED_TRACE(pool.empty() ? "alone" : "pool");
        TempDir dir;
        const std::string log = dir.file("access.log");
        Env env = pool;
        env["VYX_ACCESS_LOG"] = log;
        Responder resp(env);
        auto one_request = [&] {
            Client c(resp.path());
            c.send(request(1, get("a=1"), false));
            c.answer(1);
        };
        one_request();
        // The line goes out after the answer's end: wait for it.
        for (int i = 0; i < 500 && read_log(log).size() < 1; ++i)
            usleep(10000);
        std::vector<pid_t> workers = resp.workers();
        ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
        kill(resp.pid(), SIGUSR1);
        usleep(300000);
        for (int i = 0; i < 6; ++i)
            one_request();
        EXPECT_EQ(resp.workers(), workers);
        kill(resp.pid(), SIGTERM);
        EXPECT_EQ(resp.wait_exit(10000), 0);
        EXPECT_EQ(read_log(log + ".1").size(), 1u);
        EXPECT_EQ(read_log(log).size(), 6u);
    }
}

// A line the file will not take (a full disk: /dev/full) is lost, and
// said once on stderr with the setting and the reason; the process answers
// on. It is said again once the file was opened afresh and a line is lost
// again.
TEST(FastCgi, AccessLogLineLostIsSaidOnce)
{
    TempDir dir;
    const std::string err = dir.file("err.log");
    Responder resp(Env{{"VYX_ACCESS_LOG", "/dev/full"}},
                   {"sh", "-c", "exec \"$0\" 2>>'" + err + "'"});
    auto requests = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Client c(resp.path());
            c.send(request(1, get("a=1"), false));
            EXPECT_NE(c.answer(1), "");
        }
        // The line goes out after the answer's end.
        usleep(200000);
    };
    const std::string said = "vyx: VYX_ACCESS_LOG=/dev/full: a line could "
                             "not be written: " +
                             std::string(std::strerror(ENOSPC));
    requests(3);
    std::vector<std::string> lines = lines_of(vyxtest::read_file(err));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(said, 0), 0u) << lines[0];
    kill(resp.pid(), SIGUSR1);
    usleep(100000);
    requests(2);
    EXPECT_EQ(lines_of(vyxtest::read_file(err)).size(), 2u);
    kill(resp.pid(), SIGTERM);
    EXPECT_EQ(resp.wait_exit(5000), 0);
}

} // namespace
