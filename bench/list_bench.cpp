// Cost of filling a list of 1000 pairs and of looking names up in it, the
// largest list a request may bring.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "names.h"
#include "vyx.h"

namespace {

using benchnames::absent;
using benchnames::pairs;
using benchnames::present;

vyxlist *filled()
{
    vyxlist *l = vyx_newlist(); // its default limit admits exactly 1000
    for (const auto &n : present)
        if (vyx_insertnode(l, n.c_str(), const_cast<char *>(n.c_str()), 0) != 0)
            std::abort();
    return l;
}

void release(vyxlist *l)
{
    vyx_freedata(l);
    std::free(l);
}

void per_item(benchmark::State &state, const char *what)
{
    state.counters[what] = benchmark::Counter(
        static_cast<double>(state.iterations()) * pairs,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Insert1000(benchmark::State &state)
{
    for (auto _ : state) {
        vyxlist *l = filled();
        benchmark::DoNotOptimize(l->head);
        state.PauseTiming();
        release(l);
        state.ResumeTiming();
    }
    per_item(state, "s/insertion");
}

// The list's links are cut while the names are looked up: a lookup that
// scanned the list instead of using the index would find nothing and stop
// the run.
void lookup(benchmark::State &state, const std::vector<std::string> &wanted,
            bool found)
{
    vyxlist *l = filled();
    if (l->hash.h_size == 0) {
        state.SkipWithError("no index");
        release(l);
        return;
    }
    vyxnode *head = l->head, *tail = l->tail;
    l->head = l->tail = nullptr;
    bool wrong = false;
    for (auto _ : state) {
        for (const auto &n : wanted) {
            vyxnode *np = vyx_fetchnode(l, n.c_str());
            benchmark::DoNotOptimize(np);
            wrong |= (np != nullptr) != found;
        }
    }
    l->head = head;
    l->tail = tail;
    if (wrong)
        state.SkipWithError("lookup did not go through the index");
    state.counters["buckets"] = l->hash.h_size;
    per_item(state, "s/lookup");
    release(l);
}

void BM_LookupPresent(benchmark::State &state)
{
    lookup(state, present, true);
}
void BM_LookupAbsent(benchmark::State &state)
{
    lookup(state, absent, false);
}

} // namespace

BENCHMARK(BM_Insert1000);
BENCHMARK(BM_LookupPresent);
BENCHMARK(BM_LookupAbsent);
