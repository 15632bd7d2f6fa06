// The percent-encoders: vyx_urlescape(), vyx_set_cookie() and the C++
// face's url_escape(), over text with a few escapes (a sentence, as a form
// value or a cookie holds one) and text that is nothing but escapes.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sink.h"
#include "vyx.hpp"

namespace {

std::string input(int kind)
{
    std::string s;
    if (kind == 0) {
        while (s.size() < 4096)
            s += "Jane Doe, 12 rue de la Paix; Paris & Lyon: 50% off? ";
    } else {
        while (s.size() < 4096)
            s += "\"#%&:;<=>?@ ";
    }
    return s;
}

const char *const kNames[] = {"sentence", "dense"};

using bench::Sink;

void done(benchmark::State &state, const std::string &s, int kind)
{
    bench::report(state, s, kNames[kind]);
}

void BM_UrlEscape(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0));
    const std::string s = input(kind);
    Sink sink;
    for (auto _ : state)
        benchmark::DoNotOptimize(vyx_urlescape(s.c_str(), sink.get()));
    done(state, s, kind);
}

// The cookie writer prints to standard output, which points at the sink
// while the loop runs.
void BM_SetCookie(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0));
    const std::string s = input(kind);
    Sink sink;
    std::fflush(stdout);
    FILE *saved = stdout;
    stdout = sink.get();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            vyx_set_cookie("session", s.c_str(), 3600, "/", nullptr, 0));
    stdout = saved;
    done(state, s, kind);
}

void BM_CxxUrlEscape(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0));
    const std::string s = input(kind);
    std::string out;
    for (auto _ : state) {
        out.clear();
        vyx::url_escape(out, s);
        benchmark::DoNotOptimize(out.data());
    }
    done(state, s, kind);
}

BENCHMARK(BM_UrlEscape)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetCookie)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CxxUrlEscape)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

} // namespace
