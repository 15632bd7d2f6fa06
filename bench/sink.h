// What the writer benchmarks share: a stream that costs what a page's
// stdout would, and the figures each case reports.
#ifndef VYX_BENCH_SINK_H
#define VYX_BENCH_SINK_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// /dev/null through a 1 MiB stdio buffer, so a pass costs a single write
// system call, not one per few kilobytes.
class Sink {
public:
    Sink() : f_(std::fopen("/dev/null", "w")), buf_(1 << 20)
    {
        std::setvbuf(f_, buf_.data(), _IOFBF, buf_.size());
    }
    ~Sink() { std::fclose(f_); }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    FILE *get() const { return f_; }

private:
    FILE *f_;
    std::vector<char> buf_;
};

// The bytes of input every iteration went through, and the input's name.
inline void report(benchmark::State &state, const std::string &input,
                   const char *label)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(input.size()));
    state.SetLabel(label);
}

} // namespace bench

#endif
