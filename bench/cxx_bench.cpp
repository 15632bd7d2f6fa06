// What vyx.hpp adds to a lookup: the same names looked up in the same form
// of 1000 pairs through vyx_getvalue() and through vyx::request, and all
// values of a repeated name through vyx_getvalues() (an array to free) and
// through the C++ range (no allocation). Then what it adds to a request:
// echo_field's answer from the C loop and from a vyx::serve() handler, to
// the same FastCGI requests, served in this process.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "echo_field.h"
#include "echo_field.hpp"
#include "core/internal.h"
#include "names.h"
#include "vyx.hpp"

namespace {

using benchnames::absent;
using benchnames::pairs;
using benchnames::present;

// A GET request of 1000 pairs, "field_N=value_N", the last ten named "r".
void set_request()
{
    std::string q;
    for (int i = 0; i < pairs; ++i) {
        if (i)
            q += '&';
        q += i >= pairs - 10 ? std::string("r") : present[i];
        q += "=value_" + std::to_string(i);
    }
    setenv("REQUEST_METHOD", "GET", 1);
    setenv("QUERY_STRING", q.c_str(), 1);
}

void per_lookup(benchmark::State &state, std::size_t n)
{
    state.counters["s/lookup"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(n),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The first 990 names are in the form (the last ten pairs are "r"); none of
// the "missing_" ones is.
const std::vector<std::string> &wanted(bool found)
{
    return found ? present : absent;
}

void c_get(benchmark::State &state, bool found)
{
    set_request();
    vyx::request req;
    if (!req) {
        state.SkipWithError(req.error().message);
        return;
    }
    const auto &w = wanted(found);
    for (auto _ : state)
        for (int i = 0; i < pairs - 10; ++i) {
            const char *v = vyx_getvalue(
                w[static_cast<std::size_t>(i)].c_str());
            benchmark::DoNotOptimize(v);
        }
    per_lookup(state, pairs - 10);
}

void cxx_get(benchmark::State &state, bool found)
{
    set_request();
    vyx::request req;
    if (!req) {
        state.SkipWithError(req.error().message);
        return;
    }
    const auto form = req.form();
    const auto &w = wanted(found);
    for (auto _ : state)
        for (int i = 0; i < pairs - 10; ++i) {
            auto v = form.get(w[static_cast<std::size_t>(i)]);
            benchmark::DoNotOptimize(v);
        }
    per_lookup(state, pairs - 10);
}

void BM_CGetvaluePresent(benchmark::State &s)
{
    c_get(s, true);
}
void BM_CxxGetPresent(benchmark::State &s)
{
    cxx_get(s, true);
}
void BM_CGetvalueAbsent(benchmark::State &s)
{
    c_get(s, false);
}
void BM_CxxGetAbsent(benchmark::State &s)
{
    cxx_get(s, false);
}

// The ten values of "r", summed by length so that each one is read.
void BM_CGetvaluesRepeated(benchmark::State &state)
{
    set_request();
    vyx::request req;
    for (auto _ : state) {
        int count = 0;
        const char **v = vyx_getvalues(&count, "r");
        std::size_t total = 0;
        for (int i = 0; i < count; ++i)
            total += std::char_traits<char>::length(v[i]);
        std::free(static_cast<void *>(v));
        benchmark::DoNotOptimize(total);
    }
}

void BM_CxxAllRepeated(benchmark::State &state)
{
    set_request();
    vyx::request req;
    for (auto _ : state) {
        std::size_t total = 0;
        for (std::string_view v : req.form().all("r"))
            total += v.size();
        benchmark::DoNotOptimize(total);
    }
}

// ---- one request, C loop against serve() ------------------------------------

void serve_loop()
{
    vyx::serve(echo_field::options(), echo_field::answer);
}

std::string record(int type, const std::string &content)
{
    std::string r{char(1),
                  static_cast<char>(type),
                  char(0),
                  char(1),
                  static_cast<char>(content.size() >> 8),
                  static_cast<char>(content.size() & 0xff),
                  char(0),
                  char(0)};
    return r + content;
}

// A request as nginx sends it to fastcgi.sh's backend: the same 330-byte
// form, the parameters nginx passes, a kept connection.
std::string fcgi_request()
{
    std::string body = "msg=";
    for (int i = 0; i < 8; ++i)
        body += "Hello+%26+welcome%21+";
    body +=
        "&name=Jane+Doe&email=jane%40example.org&topic=general&consent=on&ref=";
    body.resize(330, 'x');
    const std::pair<std::string, std::string> params[] = {
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_SOFTWARE", "nginx/1.22.1"},
        {"SERVER_NAME", "localhost"},
        {"SERVER_PORT", "8080"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REQUEST_METHOD", "POST"},
        {"REQUEST_URI", "/fcgi"},
        {"QUERY_STRING", ""},
        {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
        {"CONTENT_LENGTH", std::to_string(body.size())},
        {"DOCUMENT_ROOT", "/srv/www"},
        {"SCRIPT_NAME", "/fcgi"},
        {"SCRIPT_FILENAME", "/srv/www/fcgi"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "50000"},
        {"HTTP_HOST", "127.0.0.1:8080"},
        {"HTTP_USER_AGENT", "wrk"},
        {"HTTP_CONTENT_TYPE", "application/x-www-form-urlencoded"},
    };
    std::string pairs;
    for (const auto &[n, v] : params)
        pairs += std::string{static_cast<char>(n.size()),
                             static_cast<char>(v.size())} +
                 n + v;
    return record(1, std::string{char(0), char(1), char(1), 0, 0, 0, 0, 0}) +
           record(4, pairs) + record(4, "") + record(5, body) + record(5, "");
}

// Each iteration: a batch of requests on one connection, answered by loop.
// Writing them and reading the answers is part of both figures alike.
void fastcgi_batch(benchmark::State &state, void (*loop)())
{
    constexpr int batch = 64;
    std::string in;
    for (int i = 0; i < batch; ++i)
        in += fcgi_request();
    std::string out;
    out.resize(1 << 20);
    std::size_t answer = 0;
    for (auto _ : state) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            state.SkipWithError("socketpair");
            return;
        }
        int big = 1 << 20;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        if (write(sv[0], in.data(), in.size()) !=
            static_cast<ssize_t>(in.size())) {
            state.SkipWithError("write");
            return;
        }
        shutdown(sv[0], SHUT_WR);
        vyx_fcgi_serve(sv[1], 5000);
        loop();
        vyx_fcgi_reset();
        std::size_t got = 0;
        ssize_t n;
        while ((n = read(sv[0], &out[got], out.size() - got)) > 0)
            got += static_cast<std::size_t>(n);
        close(sv[0]);
        answer = got;
    }
    state.counters["s/request"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * batch,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["answer_bytes"] = static_cast<double>(answer) / batch;
}

void BM_FastCgiCLoop(benchmark::State &s)
{
    fastcgi_batch(s, echo_field_loop);
}
void BM_FastCgiServe(benchmark::State &s)
{
    fastcgi_batch(s, serve_loop);
}

} // namespace

BENCHMARK(BM_FastCgiCLoop);
BENCHMARK(BM_FastCgiServe);
BENCHMARK(BM_CGetvaluePresent);
BENCHMARK(BM_CxxGetPresent);
BENCHMARK(BM_CGetvalueAbsent);
BENCHMARK(BM_CxxGetAbsent);
BENCHMARK(BM_CGetvaluesRepeated);
BENCHMARK(BM_CxxAllRepeated);
