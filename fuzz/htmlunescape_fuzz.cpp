// HTML unescaping in place, checked against a plain reference decoder that
// searches for the semicolon afresh at every "&#" (quadratic, fine for the
// small inputs a fuzzer makes).
#include <cctype>
#include <cstdint>

#include "fuzz_support.h"
#include "vyx.h"

static bool accepted(int64_t n)
{
    // Carriage return, the other control codes, 127 and 128 to 159 are refused, and so is 0, which
    // is what an empty "&#;" yields.
    return n == 9 || n == 10 || (n >= 32 && n <= 126) || (n >= 160 && n <= 255);
}

static std::string reference_unescape(const std::string &s)
{
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '&' || i + 1 >= s.size() || s[i + 1] != '#') {
            out.push_back(s[i++]);
            continue;
        }
        size_t semi = s.find(';', i);
        if (semi == std::string::npos) {
            out.push_back(s[i++]);
            continue;
        }
        int64_t n = 0;
        bool too_long = false;
        // Only the leading digits count, yet a semicolon further on still ends the reference:
        // "&#65xy;" becomes "A" and the xy is dropped.
        for (size_t j = i + 2;
             j < s.size() && std::isdigit((unsigned char)s[j]); ++j) {
            n = n * 10 + (s[j] - '0');
            // Tested after each digit, so n stays far inside int64_t however long the run of
            // digits.
            if (n > INT32_MAX) {
                too_long = true;
                break;
            }
        }
        if (!too_long && accepted(n)) {
            out.push_back(static_cast<char>(n));
            i = semi + 1;
        } else {
            // Copies just the '&'; what follows it is scanned again as ordinary text.
            out.push_back(s[i++]);
        }
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzText text(data, size);
    // Must come first, since the call below decodes over its own input.
    std::string expected = reference_unescape(text.get());
    vyx_htmlunescape(text.get());
    FUZZ_CHECK(expected == text.get());
    return 0;
}
