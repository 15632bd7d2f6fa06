// The escaper for UTF-8 pages on a memory stream. Its output is checked by a
// validator that decodes code points arithmetically (not by the escaper's
// lead table): well-formed UTF-8, no raw < > " ', every & the start of one
// of the five references, no control bytes but tab, line feed and carriage
// return. It must also equal what the WHATWG decoding algorithm, written
// out here step by step, makes of the input before the same escaping, so
// the count of U+FFFD is checked too; and well-formed input without markup
// or controls comes out unchanged.
#include <string_view>

#include "fuzz_support.h"
#include "memstream.h"
#include "utf8_encode.h"
#include "vyx.h"

using vyxtest::capture_stream;

namespace {

// Length of the well-formed character at s[i], or 0.
size_t valid_char(std::string_view s, size_t i)
{
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80         ? 1
                 : (b >> 5) == 6  ? 2
                 : (b >> 4) == 14 ? 3
                 : (b >> 3) == 30 ? 4
                                  : 0;
    if (len == 0 || i + len > s.size())
        return 0;
    if (len == 1)
        return 1;
    uint32_t cp = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        unsigned char c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 2)
            return 0;
        cp = cp << 6 | (c & 0x3F);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool well_formed(std::string_view s)
{
    for (size_t i = 0, n; i < s.size(); i += n)
        if ((n = valid_char(s, i)) == 0)
            return false;
    return true;
}

bool dropped(uint32_t cp)
{
    return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0x7F;
}

void put_escaped(std::string &out, uint32_t cp)
{
    if (dropped(cp))
        return;
    switch (cp) {
    case '&':
        out += "&amp;";
        return;
    case '<':
        out += "&lt;";
        return;
    case '>':
        out += "&gt;";
        return;
    case '"':
        out += "&quot;";
        return;
    case '\'':
        out += "&#39;";
        return;
    }
    out += vyxtest::utf8(cp);
}

// The decoder of the Encoding Standard, byte by byte, each code point (or
// error, as U+FFFD) escaped as it comes.
std::string whatwg_then_escape(std::string_view in)
{
    std::string out;
    uint32_t cp = 0, seen = 0, needed = 0, lower = 0x80, upper = 0xBF;
    for (size_t i = 0; i < in.size();) {
        uint32_t b = static_cast<unsigned char>(in[i]);
        if (needed == 0) {
            ++i;
            if (b <= 0x7F) {
                put_escaped(out, b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1, cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0)
                    lower = 0xA0;
                if (b == 0xED)
                    upper = 0x9F;
                needed = 2, cp = b & 0xF;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0)
                    lower = 0x90;
                if (b == 0xF4)
                    upper = 0x8F;
                needed = 3, cp = b & 0x7;
            } else {
                put_escaped(out, 0xFFFD);
            }
            continue;
        }
        if (b < lower || b > upper) {
            cp = seen = needed = 0, lower = 0x80, upper = 0xBF;
            put_escaped(out, 0xFFFD); // and the byte is read again
            continue;
        }
        ++i;
        lower = 0x80, upper = 0xBF;
        cp = cp << 6 | (b & 0x3F);
        if (++seen == needed) {
            put_escaped(out, cp);
            cp = seen = needed = 0;
        }
    }
    if (needed)
        put_escaped(out, 0xFFFD);
    return out;
}

bool references_only(std::string_view s)
{
    static const std::string_view refs[] = {"&amp;", "&lt;", "&gt;", "&quot;",
                                            "&#39;"};
    for (size_t i = s.find('&'); i != std::string_view::npos;
         i = s.find('&', i + 1)) {
        bool known = false;
        for (auto r : refs)
            known = known || s.substr(i, r.size()) == r;
        if (!known)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzText text(data, size);
    std::string_view in(text.get()); // up to the first zero byte
    std::string out = capture_stream(
        [&](FILE *f) { FUZZ_CHECK(vyx_htmlescape_utf8(text.get(), f) == 0); });

    FUZZ_CHECK(well_formed(out));
    FUZZ_CHECK(out.find_first_of("<>\"'") == std::string::npos);
    FUZZ_CHECK(references_only(out));
    for (unsigned char c : out)
        FUZZ_CHECK(!dropped(c));
    FUZZ_CHECK(out == whatwg_then_escape(in));

    bool plain = well_formed(in);
    for (unsigned char c : in)
        plain = plain && !dropped(c) && !std::strchr("&<>\"'", c);
    if (plain)
        FUZZ_CHECK(out == in);
    return 0;
}
