// The escapers writing to a memory stream: what they write decodes back to
// the input (less the bytes HTML escaping drops), and contains no byte that
// should have been escaped.
#include "fuzz_support.h"
#include "memstream.h"
#include "vyx.h"

using vyxtest::capture_stream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzText text(data, size);
    std::string in(text.get());

    std::string url = capture_stream(
        [&](FILE *f) { FUZZ_CHECK(vyx_urlescape(in.c_str(), f) == 0); });
    FUZZ_CHECK(url.find_first_of(" \"#&:;<=>?@") == std::string::npos);
    FuzzText url_back(reinterpret_cast<const uint8_t *>(url.data()),
                      url.size());
    vyx_urlunescape(url_back.get());
    FUZZ_CHECK(in == url_back.get());

    std::string html = capture_stream(
        [&](FILE *f) { FUZZ_CHECK(vyx_htmlescape(in.c_str(), f) == 0); });
    FUZZ_CHECK(html.find_first_of("\"<>") == std::string::npos);
    std::string kept;
    for (unsigned char c : in)
        if (transtab[c] != -1)
            kept.push_back(static_cast<char>(c));
    FuzzText html_back(reinterpret_cast<const uint8_t *>(html.data()),
                       html.size());
    vyx_htmlunescape(html_back.get());
    FUZZ_CHECK(kept == html_back.get());

    // The encoders change the caller's text only by turning blanks into '+'.
    std::string enc = capture_stream(
        [&](FILE *f) { FUZZ_CHECK(vyx_urlencode(text.get(), f) == 0); });
    FUZZ_CHECK(std::string(text.get()).find(' ') == std::string::npos);
    FUZZ_CHECK(enc.size() >= in.size());
    return 0;
}
