// What vyx.hpp adds to a lookup: the same names looked up in the same form
// of 1000 pairs through vyx_getvalue() and through vyx::request, and all
// values of a repeated name through vyx_getvalues() (an array to free) and
// through the C++ range (no allocation).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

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
            const char *v = vyx_getvalue(w[static_cast<std::size_t>(i)].c_str());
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

void BM_CGetvaluePresent(benchmark::State &s) { c_get(s, true); }
void BM_CxxGetPresent(benchmark::State &s) { cxx_get(s, true); }
void BM_CGetvalueAbsent(benchmark::State &s) { c_get(s, false); }
void BM_CxxGetAbsent(benchmark::State &s) { cxx_get(s, false); }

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

} // namespace

BENCHMARK(BM_CGetvaluePresent);
BENCHMARK(BM_CxxGetPresent);
BENCHMARK(BM_CGetvalueAbsent);
BENCHMARK(BM_CxxGetAbsent);
BENCHMARK(BM_CGetvaluesRepeated);
BENCHMARK(BM_CxxAllRepeated);
