// URL unescaping in place, checked against a plain reference decoder.
#include <cctype>

#include "fuzz_support.h"
#include "vyx.h"

// Only for characters isxdigit accepts. Setting bit 0x20 folds upper case to lower: 'F' becomes
// 'f', giving 15.
static int hexval(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The straightforward byte loop the library's faster scanner must equal.
static int reference_unescape(std::string &s)
{
    std::string out;
    int result = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = s[i];
        // Both digits must lie inside the text; a cut "%4" at the end is kept as it is and gives
        // -1.
        if (c == '%' && i + 2 < s.size() &&
            std::isxdigit((unsigned char)s[i + 1]) &&
            std::isxdigit((unsigned char)s[i + 2])) {
            char b = static_cast<char>(hexval(s[i + 1]) * 16 +
                                       hexval(s[i + 2]));
            if (b == '/' || b == '\0')
                result = -1;
            out.push_back(b);
            i += 2;
        } else {
            if (c == '%')
                result = -1;
            out.push_back(static_cast<char>(c));
        }
    }
    // A decoded zero ends the text, as it does for a C string, but escapes behind it have still
    // counted towards the result.
    s = out.substr(0, out.find('\0'));
    return result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzText text(data, size);
    std::string expected(text.get());
    int want = reference_unescape(expected);
    int got = vyx_urlunescape(text.get());
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(expected == text.get());

    // A fresh copy, as the first was decoded in place. Here only the length is checked: decoding
    // must not lengthen the text.
    FuzzText again(data, size);
    vyx_urldecode(again.get());
    FUZZ_CHECK(std::strlen(again.get()) <= size);
    return 0;
}
