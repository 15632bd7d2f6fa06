// One request's session on tmpfs: start (resuming the visitor's session),
// one set, save. Beside it, in the same run, the floor a C program needs for
// the same work without the library (open, flock, read, write a temporary
// file, rename) and PHP's file sessions from its command line
// (session_start, $_SESSION[...] =, session_write_close).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "vyx.h"

namespace {

// A fresh folder of mode 0700 on tmpfs (/dev/shm), else in /tmp.
std::string folder()
{
    char shm[] = "/dev/shm/vyx-session-bench.XXXXXX";
    char tmp[] = "/tmp/vyx-session-bench.XXXXXX";
    const char *d = mkdtemp(shm);
    if (!d)
        d = mkdtemp(tmp);
    if (!d)
        std::abort();
    return d;
}

void remove_folder(const std::string &d)
{
    std::string cmd = "rm -rf '" + d + "'";
    if (std::system(cmd.c_str()) != 0)
        std::perror("rm");
}

void Session(benchmark::State &state)
{
    std::string dir = folder();
    // The Set-Cookie line of the first request goes nowhere; the report
    // keeps standard output.
    FILE *report = stdout, *null = std::fopen("/dev/null", "w");
    if (!null)
        std::abort();
    stdout = null;
    setenv("REQUEST_METHOD", "GET", 1);
    unsetenv("HTTP_COOKIE");
    // The first request makes the session; its file's name is the id the
    // cookie gives after.
    if (vyx_session_start(dir.c_str()) != 0)
        std::abort();
    vyx_freeall();
    std::string cookie;
    DIR *d = opendir(dir.c_str());
    while (const dirent *e = d ? readdir(d) : nullptr)
        if (std::strlen(e->d_name) == 43)
            cookie = std::string("vyxsid=") + e->d_name;
    if (d)
        closedir(d);
    setenv("HTTP_COOKIE", cookie.c_str(), 1);
    long n = 0;
    for (auto _ : state) {
        if (vyx_session_start(dir.c_str()) != 0 ||
            vyx_Session->count != (n > 0))
            state.SkipWithError("session not resumed");
        vyx_session_set("n", std::to_string(++n).c_str());
        vyx_session_save();
        // The request's environment and cookies stay: reading them is
        // vyx_init()'s cost, which every program pays, not the session's.
    }
    vyx_freeall();
    stdout = report;
    std::fclose(null);
    remove_folder(dir);
}

// The same work in plain C: the file read under its lock, the new content
// written to a temporary file and renamed over it.
void Floor(benchmark::State &state)
{
    std::string dir = folder();
    std::string path = dir + "/s", temp = dir + "/.s.tmp";
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        if (write(fd, "n=0\n", 4) != 4)
            std::abort();
        close(fd);
    }
    long n = 0;
    char buf[4096];
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        flock(fd, LOCK_EX);
        ssize_t got = read(fd, buf, sizeof buf);
        benchmark::DoNotOptimize(got);
        int len = std::snprintf(buf, sizeof buf, "n=%ld\n", ++n);
        int t = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                     0600);
        if (write(t, buf, static_cast<size_t>(len)) != len)
            std::abort();
        close(t);
        rename(temp.c_str(), path.c_str());
        close(fd);
    }
    remove_folder(dir);
}

// PHP's loop, timed by PHP itself so that its start-up is not counted: each
// iteration here is one php process running `rounds` requests' worth. The
// time reported is the process's CPU time (user and system) over the loop,
// to compare with the CPU column of the others on a shared machine.
void Php(benchmark::State &state)
{
    constexpr int rounds = 50000;
    std::string dir = folder();
    std::string cmd =
        "php -n -d session.save_handler=files -d session.save_path='" + dir +
        "' -d session.use_cookies=0 -d session.gc_probability=1 "
        "-d session.gc_divisor=100 -r '"
        "session_id(\"vyxbenchphpsessionid0123456789\");"
        "function cpu() { $r = getrusage(); return $r[\"ru_utime.tv_sec\"] + "
        "$r[\"ru_stime.tv_sec\"] + ($r[\"ru_utime.tv_usec\"] + "
        "$r[\"ru_stime.tv_usec\"]) / 1e6; }"
        "$t = cpu();"
        "for ($i = 0; $i < " +
        std::to_string(rounds) +
        "; $i++) { session_start(); $_SESSION[\"n\"] = $i; "
        "session_write_close(); }"
        "echo cpu() - $t;' 2>/dev/null";
    for (auto _ : state) {
        FILE *p = popen(cmd.c_str(), "r");
        double secs = -1;
        if (!p || std::fscanf(p, "%lf", &secs) != 1 || secs <= 0) {
            state.SkipWithError("php -r failed (is php-cli installed?)");
            if (p)
                pclose(p);
            break;
        }
        pclose(p);
        state.SetIterationTime(secs / rounds);
    }
    remove_folder(dir);
}

} // namespace

BENCHMARK(Floor);
BENCHMARK(Session);
BENCHMARK(Php)->UseManualTime()->Iterations(3);
