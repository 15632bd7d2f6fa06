// Upload intake speed: copy a multipart body into the buffer and cut it into
// fields and files, beside one memchr pass over the same bytes (for a byte
// that none of them holds, so that it reads them all). One 1 MiB
// file as a browser sends it, then hostile bodies: data made of
// near-delimiters, data of line feeds, and as many tiny parts as the default
// limit allows.
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/internal.h"
#include "intake/multipart.h"

namespace {

constexpr std::size_t mib = 1 << 20;
const std::string browser = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

std::string one_file(const std::string &boundary, const std::string &data)
{
    return "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"upload\"; "
           "filename=\"photo.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" +
           data + "\r\n--" + boundary + "--\r\n";
}

// Data of pieces repeated to 1 MiB.
std::string repeated(const std::string &piece)
{
    std::string s;
    s.reserve(mib + piece.size());
    while (s.size() + piece.size() <= mib)
        s += piece;
    return s;
}

struct Body {
    const char *label;
    std::string boundary, text;
};

const Body &body(int which)
{
    static const std::vector<Body> bodies = [] {
        std::vector<Body> v;
        std::mt19937 rng(3);
        // Every byte value but 0xff, which the memchr pass looks for.
        std::string random(mib, '\0');
        for (char &c : random)
            c = static_cast<char>(rng() % 255);
        v.push_back({"one 1 MiB file", browser, one_file(browser, random)});
        // All of the delimiter but its last byte, over and over.
        std::string near = "\r\n--" + browser.substr(0, browser.size() - 1);
        v.push_back(
            {"near-delimiters", browser, one_file(browser, repeated(near))});
        // The same with the shortest boundary: a candidate every 5 bytes.
        v.push_back({"near-delimiters, boundary \"bc\"", "bc",
                     one_file("bc", repeated("\r\n--b"))});
        v.push_back({"line feeds", browser, one_file(browser, repeated("\n"))});
        // vyx_def_maxcount parts, each as small as a part can be, with the
        // shortest boundary and with a browser's.
        for (const std::string &b : {std::string("b"), browser}) {
            std::string tiny = "--" + b;
            for (int i = 0; i < 1000; ++i)
                tiny +=
                    "\r\nContent-Disposition:form-data;name=a\r\n\r\n\r\n--" +
                    b;
            tiny += "--";
            v.push_back({b == "b" ? "1000 tiny parts, boundary \"b\""
                                  : "1000 tiny parts, browser boundary",
                         b, tiny});
        }
        return v;
    }();
    return bodies.at(static_cast<std::size_t>(which));
}

constexpr int body_count = 6;

void BM_Memchr(benchmark::State &state)
{
    const Body &b = body(static_cast<int>(state.range(0)));
    state.SetLabel(b.label);
    for (auto _ : state) {
        const void *p = std::memchr(b.text.data(), '\xff', b.text.size());
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(b.text.size()));
}
BENCHMARK(BM_Memchr)->DenseRange(0, body_count - 1);

// Copy + parse into fresh lists + release, as a request would.
void BM_Multipart(benchmark::State &state)
{
    const Body &b = body(static_cast<int>(state.range(0)));
    state.SetLabel(b.label);
    std::vector<char> buf(b.text.size() + 1);
    for (auto _ : state) {
        std::memcpy(buf.data(), b.text.data(), b.text.size());
        buf[b.text.size()] = '\0';
        vyxlist *fields = vyx_newlist(), *files = vyx_newlist();
        if (vyx_parsemultipart(fields, files, buf.data(), b.text.size(),
                               b.boundary) != 0)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(files->head);
        vyx_free_file_list(files);
        vyx_freedata(fields);
        std::free(fields);
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(b.text.size()));
}
BENCHMARK(BM_Multipart)->DenseRange(0, body_count - 1);

} // namespace
