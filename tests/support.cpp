/*
 * Tests exchange data with the code under test through unlinked temporary files placed on the
 * standard descriptors, either in this process or in a forked child. Output is read back by
 * rewinding the same file once the writer is done. Descriptors, stream buffers, environment
 * variables and library settings are process-wide, so the helpers save or reset them around the
 * test's work, and the order of flushing, redirecting and restoring matters.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/internal.h"

namespace vyxtest {

static void reset_library()
{
    vyx_freeall();
    set_error(Err::None);
    vyx_fail_alloc_at(0);
// VYX_SETTINGS expands this once per entry, pasting the name onto vyx_def_, so a setting added to
// that list is reset here without further edits.
#define VYX_RESET_SETTING(type, name, value) vyx_def_##name = value;
    VYX_SETTINGS(VYX_RESET_SETTING)
#undef VYX_RESET_SETTING
    vyx_fail_write_at(0, 0);
}

void FreshLibrary::SetUp()
{
    reset_library();
}
void FreshLibrary::TearDown()
{
    reset_library();
}

static std::string slurp_fd(int fd)
{
    std::string s;
    char buf[4096];
    // Descriptors made by dup or inherited through fork share one file offset, which stands at the
    // end after writing. Without the rewind the read would return nothing.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

static int temp_fd()
{
    char name[] = "/tmp/vyxtest.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    // The file has no name from here on but lives until its last descriptor closes, so no cleanup
    // is needed even if a test dies.
    unlink(name);
    return fd;
}

std::string capture_stdout(const std::function<void()> &fn)
{
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = temp_fd();
    dup2(fd, STDOUT_FILENO);
    fn();
    // Text still buffered must reach the temporary file before descriptor 1 is switched back, or
    // it would appear on the real output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::clearerr(stdout);
    std::string out = slurp_fd(fd);
    close(fd);
    return out;
}

void with_stdin(const std::string &data, const std::function<void()> &fn)
{
    int fd = temp_fd();
    if (write(fd, data.data(), data.size()) !=
        static_cast<ssize_t>(data.size()))
        throw std::runtime_error("write failed");
    lseek(fd, 0, SEEK_SET);
    int saved = dup(STDIN_FILENO);
    dup2(fd, STDIN_FILENO);
    close(fd);
    // What an earlier reader left in the stream's buffer (a body it stopped
    // reading midway) is not this input's.
    __fpurge(stdin);
    std::clearerr(stdin);
    fn();
    dup2(saved, STDIN_FILENO);
    close(saved);
    // Input that fn left unread is dropped, so it cannot reach the next reader of stdin.
    __fpurge(stdin);
    std::clearerr(stdin);
}

ScopedEnv::ScopedEnv(
    const std::map<std::string, std::optional<std::string>> &vars)
{
    for (const auto &[name, value] : vars) {
        // The old value is copied into saved_ before the variable changes, because setenv and
        // unsetenv may invalidate this pointer.
        const char *old = std::getenv(name.c_str());
        if (!saved_.count(name))
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

ScopedEnv::~ScopedEnv()
{
    for (const auto &[name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

static std::vector<std::string> cgi_names()
{
    std::vector<std::string> names;
    for (const CgiVariable &v : cgi_table)
        names.emplace_back(v.name);
    return names;
}

// Filled during static initialization, so a CleanCgiEnv must not be a static object in another
// source file: it could be built while this list is still empty.
const std::vector<std::string> cgi_variables = cgi_names();

static std::map<std::string, std::optional<std::string>> all_unset()
{
    std::map<std::string, std::optional<std::string>> m;
    for (const auto &v : cgi_variables)
        m[v] = std::nullopt;
    return m;
}

CleanCgiEnv::CleanCgiEnv() : ScopedEnv(all_unset()) {}

ProcessResult run_process(const ProcessOptions &opt)
{
    // With files instead of pipes the child can write any amount while the parent just waits; a
    // full pipe would block both.
    int out = temp_fd(), err = temp_fd(), in = temp_fd();
    if (write(in, opt.stdin_data.data(), opt.stdin_data.size()) !=
        static_cast<ssize_t>(opt.stdin_data.size()))
        throw std::runtime_error("write failed");
    lseek(in, 0, SEEK_SET);

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(126);
        for (const auto &[k, v] : opt.env)
            setenv(k.c_str(), v.c_str(), 1);
        // The limit is set by a shell right before the exec: a test program
        // run under valgrind would only have its own setrlimit emulated.
        std::vector<std::string> args = opt.argv;
        // After the -c script, sh takes the next argument as $0 and the rest as $@. With argv
        // {"./p", "a"} and a limit of 16 it runs "ulimit -n 16" and then execs ./p with a. The
        // exec keeps the process id, so waitpid still sees the program's own status.
        if (opt.nofile_limit >= 0)
            args.insert(args.begin(),
                        {"/bin/sh", "-c",
                         "ulimit -n " + std::to_string(opt.nofile_limit) +
                             " && exec \"$0\" \"$@\""});
        // These pointers borrow from args, which must not change before execv.
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ProcessResult r;
    if (WIFEXITED(status))
        r.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    r.out = slurp_fd(out);
    r.err = slurp_fd(err);
    close(out);
    close(err);
    close(in);
    return r;
}

TempDir::TempDir()
{
    char name[] = "/tmp/vyxtest-dir.XXXXXX";
    if (!mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    path_ = name;
}

TempDir::~TempDir()
{
    // The error_code overload reports failure without throwing, as a destructor must.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string &name, const std::string &content) const
{
    std::ofstream f(file(name), std::ios::binary);
    f << content;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string crlf(std::string_view text)
{
    std::string out;
    for (char c : text) {
        // An existing CR is not recognised: "a\r\n" becomes "a\r\r\n", so text should come in with
        // bare newlines.
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace vyxtest
