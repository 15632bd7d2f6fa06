// Throughput of HTML escaping and reference decoding on 1 MiB of plain text
// and of hostile input. Decoding must stay linear: "&#" with no semicolon
// used to cost a scan to the end for every ampersand. Then the escaper for
// UTF-8 pages on English, French and Japanese text, beside a memcpy and an
// fwrite of the same bytes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sink.h"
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

// ---- escaping for UTF-8 pages ----------------------------------------------

// Prose as pages show it: English with a markup character every few hundred
// bytes, French with its accents and apostrophes (each one written as
// "&#39;"), Japanese in three-byte characters.
std::string utf8_input(int kind)
{
    switch (kind) {
    case 0:
        return repeat(
            "The library writes response headers, cookies and page framing "
            "for programs started by a web server once per request. It "
            "decodes form data and cookies into lists of name and value "
            "pairs, looked up by name through a hash index that it builds "
            "by itself once a list grows. Salt & pepper. ");
    case 1:
        return repeat(
            "Le programme compte les lignes du journal et répond par une "
            "petite page écrite en français. Il n'a besoin d'aucune donnée "
            "de la requête : à chaque appel, le serveur le démarre, lit sa "
            "réponse et l'envoie au navigateur, où elle s'affiche aussitôt. ");
    default:
        return repeat(
            "このプログラムは、接続中の利用者の数を数えて、小さなページで"
            "答えます。CGI の要求ごとに起動されます。");
    }
}

const char *const kUtf8Names[] = {"english", "french", "japanese"};

using bench::Sink;

void utf8_case(benchmark::State &state, const std::string &s, int kind)
{
    bench::report(state, s, kUtf8Names[kind]);
}

void BM_HtmlEscapeUtf8(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0));
    const std::string s = utf8_input(kind);
    Sink sink;
    for (auto _ : state)
        benchmark::DoNotOptimize(vyx_htmlescape_utf8(s.c_str(), sink.get()));
    utf8_case(state, s, kind);
}

// The floors: copying the same bytes, and handing them to the same stream
// in one fwrite.
void BM_Utf8Memcpy(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0));
    const std::string s = utf8_input(kind);
    std::string dst(s.size(), '\0');
    for (auto _ : state) {
        std::memcpy(dst.data(), s.data(), s.size());
        benchmark::ClobberMemory();
    }
    utf8_case(state, s, kind);
}

void BM_Utf8Fwrite(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0));
    const std::string s = utf8_input(kind);
    Sink sink;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            std::fwrite(s.data(), 1, s.size(), sink.get()));
    utf8_case(state, s, kind);
}

} // namespace

BENCHMARK(BM_HtmlEscapeUtf8)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Utf8Memcpy)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Utf8Fwrite)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HtmlEscape)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HtmlUnescape)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
