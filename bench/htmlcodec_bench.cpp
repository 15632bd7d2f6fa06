// Throughput of HTML escaping and reference decoding on 1 MiB of plain text
// and of hostile input. Decoding must stay linear: "&#" with no semicolon
// used to cost a scan to the end for every ampersand.
#include <cstdio>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "vyx.h"

namespace {

constexpr std::size_t kSize = 1 << 20;

std::string repeat(const std::string &unit)
{
    std::string s;
    s.reserve(kSize + unit.size());
    while (s.size() < kSize)
        s += unit;
    s.resize(kSize);
    return s;
}

std::string input(int kind)
{
    switch (kind) {
    case 0:
        return repeat("The quick brown fox jumps over the lazy dog. ");
    case 1:
        return repeat("&#");
    case 2:
        return repeat("&#1");
    case 3:
        return repeat("&");
    default:
        return repeat("&#99999999999;");
    }
}

const char *const kNames[] = {"plain", "amp_hash", "amp_hash_1", "amp",
                              "too_long_number"};

void BM_HtmlEscape(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0));
    std::string s = input(kind);
    FILE *sink = std::fopen("/dev/null", "w");
    for (auto _ : state)
        benchmark::DoNotOptimize(vyx_htmlescape(s.c_str(), sink));
    std::fclose(sink);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(s.size()));
    state.SetLabel(kNames[kind]);
}

void BM_HtmlUnescape(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0));
    const std::string s = input(kind);
    std::string work(s.size() + 1, '\0');
    for (auto _ : state) {
        // Decoding works in place, so every pass starts from a fresh copy;
        // the copy is a small part of the time and is left in.
        std::memcpy(work.data(), s.c_str(), s.size() + 1);
        vyx_htmlunescape(work.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(s.size()));
    state.SetLabel(kNames[kind]);
}

} // namespace

BENCHMARK(BM_HtmlEscape)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HtmlUnescape)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
