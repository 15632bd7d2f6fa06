// Form data intake speed: copy a 1 MiB urlencoded body into the buffer,
// parse it into a fresh list and look every name up, beside the physical
// floor of one memcpy and one memchr over the same bytes. Hostile bodies of
// one repeated byte must stay within a small factor of the plain one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vyx.h"

namespace {

constexpr std::size_t body_size = 1 << 20;
constexpr int pair_count = 1000;

// Words joined by '+', an escape every few dozen bytes, 1000 pairs in exactly
// 1 MiB: the shape of a large posted form with free text.
std::string realistic_body(std::vector<std::string> *names)
{
    static const char *const words[] = {"the",     "quick",   "brown",
                                        "fox",     "jumps",   "over",
                                        "lazy",    "dog",     "request",
                                        "form",    "value",   "text",
                                        "message", "address", "street",
                                        "number",  "comment", "about"};
    static const char *const escapes[] = {"%2C", "%21",      "%27", "%C3%A9",
                                          "%3D", "%26",      "%2F", "%0A",
                                          "%3F", "%E2%82%AC"};
    std::mt19937 rng(1);
    std::string body;
    body.reserve(body_size);
    for (int i = 0; i < pair_count; ++i) {
        std::string name = "field_" + std::to_string(i);
        names->push_back(name);
        std::size_t left = body_size - body.size();
        std::size_t target = left / static_cast<std::size_t>(pair_count - i);
        std::string pair = (i ? "&" : "") + name + "=";
        std::size_t next_escape = 20 + rng() % 40;
        while (pair.size() < target) {
            if (pair.size() >= next_escape) {
                pair += escapes[rng() % std::size(escapes)];
                next_escape = pair.size() + 20 + rng() % 40;
            } else {
                pair += words[rng() % std::size(words)];
                pair += '+';
            }
        }
        // Trim to the exact share without cutting an escape in half.
        while (pair.size() > target) {
            std::size_t pct = pair.rfind('%');
            if (pct != std::string::npos && pct + 3 > target)
                pair.erase(pct);
            else
                pair.erase(target);
        }
        while (pair.size() < target)
            pair += 'z';
        body += pair;
    }
    return body;
}

struct Input {
    std::string body;
    std::vector<std::string> names;
};

const Input &input(int which)
{
    static std::vector<Input> inputs = [] {
        std::vector<Input> v(7);
        v[0].body = realistic_body(&v[0].names);
        v[1].body.assign(body_size, '%');
        v[2].body.assign(body_size, '&');
        v[3].body.assign(body_size, '=');
        v[4].body.assign(body_size, '+');
        // The forms above are mostly skipped whole; these two make the
        // decoder take every byte: a value of lone '%' and one of escapes.
        v[5].body = "a=" + std::string(body_size - 2, '%');
        v[6].body = "a=";
        while (v[6].body.size() + 3 <= body_size)
            v[6].body += "%41";
        v[6].body.resize(body_size, 'z');
        return v;
    }();
    return inputs.at(static_cast<std::size_t>(which));
}

// bench/intake.sh hands the realistic body to the Go benchmark: with
// VYX_WRITE_FORM set, it is written to that file before anything runs.
const bool form_written = [] {
    const char *path = std::getenv("VYX_WRITE_FORM");
    if (!path)
        return false;
    const std::string &body = input(0).body;
    std::FILE *f = std::fopen(path, "wb");
    bool ok = f && std::fwrite(body.data(), 1, body.size(), f) == body.size();
    if (f)
        ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::perror(path);
        std::exit(1);
    }
    return true;
}();

const char *const input_names[] = {"realistic",       "all_percent",
                                   "all_amp",         "all_equals",
                                   "all_plus",        "value_of_percent",
                                   "value_of_escapes"};

void BM_Memcpy(benchmark::State &state)
{
    const std::string &body = input(0).body;
    std::vector<char> buf(body.size() + 1);
    for (auto _ : state) {
        std::memcpy(buf.data(), body.data(), body.size());
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_Memcpy);

void BM_Memchr(benchmark::State &state)
{
    const std::string &body = input(0).body;
    for (auto _ : state) {
        const void *p = std::memchr(body.data(), '\x01', body.size());
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_Memchr);

// Copy + parse + index + one lookup per name, as a request would.
void BM_Intake(benchmark::State &state)
{
    const Input &in = input(static_cast<int>(state.range(0)));
    state.SetLabel(input_names[state.range(0)]);
    // The buffer is reused: the copy refills it, as parsing cuts it up.
    std::vector<char> buf(in.body.size() + 1);
    int found = 0;
    for (auto _ : state) {
        std::memcpy(buf.data(), in.body.data(), in.body.size());
        buf[in.body.size()] = '\0';
        vyxlist *l = vyx_newlist();
        if (vyx_parsecgibuf(l, buf.data()) != 0)
            state.SkipWithError("parse failed");
        for (const std::string &n : in.names)
            found += vyx_getnodevalue(l, n.c_str()) != nullptr;
        benchmark::DoNotOptimize(l->head);
        vyx_freedata(l);
        std::free(l);
    }
    if (found != static_cast<int>(in.names.size() * state.iterations()))
        state.SkipWithError("a name was not found");
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(in.body.size()));
}
BENCHMARK(BM_Intake)->DenseRange(0, 6);

// One lookup per iteration on the parsed 1000-pair list.
void BM_Lookup(benchmark::State &state)
{
    const bool present = state.range(0) != 0;
    state.SetLabel(present ? "present" : "absent");
    const Input &in = input(0);
    static std::vector<char> buf;
    buf.assign(in.body.begin(), in.body.end());
    buf.push_back('\0');
    vyxlist *l = vyx_newlist();
    vyx_parsecgibuf(l, buf.data());
    std::vector<std::string> names = in.names;
    if (!present)
        for (std::string &n : names)
            n[0] = 'g'; // same length and shape, never in the list
    std::size_t i = 0;
    for (auto _ : state) {
        void *v = vyx_getnodevalue(l, names[i].c_str());
        benchmark::DoNotOptimize(v);
        if (++i == names.size())
            i = 0;
    }
    vyx_freedata(l);
    std::free(l);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->Arg(1)->Arg(0);

} // namespace
