// The vector scans against their scalar twins: the first byte picks the
// decoder's stop and '+' handling, the rest is the text, decoded on every
// path the processor can run. Results, where reading stopped and the bytes
// left from there on must all equal the twin's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) // no text
        return 0;
    static const char stops[] = {'\0', '&', ';', '='};
    const char stop = stops[data[0] & 3];
    const bool plus = data[0] & 4;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const std::size_t n = size - 1;

    std::vector<char> want(text, text + n);
    scan::Decoded w = scan::decode_scalar(want.data(), want.data(),
                                          want.data() + n, stop, plus);
    for (scan::Path p :
         {scan::Path::Sse2, scan::Path::Avx2, scan::Path::Avx512}) {
        if (!scan::available(p))
            continue;
        // An exact-size copy: a read past the text is a sanitizer report.
        std::vector<char> got(text, text + n);
        scan::Decoded g = scan::decode_on(p, got.data(), got.data(),
                                          got.data() + n, stop, plus);
        if (g.w - got.data() != w.w - want.data() ||
            g.r - got.data() != w.r - want.data() ||
            g.suspicious != w.suspicious ||
            std::memcmp(got.data(), want.data(),
                        static_cast<std::size_t>(w.w - want.data())) != 0 ||
            std::memcmp(g.r, w.r,
                        static_cast<std::size_t>(want.data() + n - w.r)) != 0)
            std::abort();
        const char *b = got.data(), *e = b + n;
        if (scan::find2_on(p, b, e, stop, '=') - b !=
                scan::find2_scalar(b, e, stop, '=') - b ||
            scan::skip_on(p, b, e, stop) - b !=
                scan::skip_scalar(b, e, stop) - b)
            std::abort();
    }
    return 0;
}
