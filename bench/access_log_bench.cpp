// What a request pays for VYX_ACCESS_LOG in the process that serves it:
// the answer's head looked at, the line made, and its one write() appended
// to a file in the temporary folder (a log on the machine's disk). Set
// against cxx_bench's BM_FastCgiCLoop, one whole request in-process, it
// says what the log can take of the FastCGI rate, without the swing of a
// shared machine's load that bench/fastcgi.sh's rates carry.
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "fastcgi/fcgi.h"

namespace {

// The head and body of echo_field's answer in bench/fastcgi.sh: 176 bytes.
const char answer[] =
    "Content-type: text/html; charset=utf-8\r\n\r\n"
    "<!DOCTYPE html>\n<title>Echo</title>\n<p>Hello &amp; welcome! Hello "
    "&amp; welcome! Hello &amp; welcome! Hello &amp; welcome!</p>\n";

void BM_AccessLogLine(benchmark::State &s)
{
    char path[] = "/tmp/vyx-access-log-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        s.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    setenv("REQUEST_METHOD", "POST", 1);
    setenv("REQUEST_URI", "/fcgi", 1);
    setenv("REMOTE_ADDR", "127.0.0.1", 1);
    fcgi::access_log_open(path);
    for (auto _ : s) {
        fcgi::access_log_began();
        fcgi::access_log_bytes(answer, sizeof answer - 1);
        fcgi::access_log_line();
    }
    fcgi::access_log_open(nullptr);
    unlink(path);
}
// A line is some 190 bytes: 200 000 of them, 38 MB, then the file goes.
BENCHMARK(BM_AccessLogLine)->Iterations(200000);

} // namespace
