// URL escaping onto a stream, and decoding in place.
//
// The decoders are the inner loop of request parsing, which runs over bodies
// of up to a megabyte: they run on the vector scans of scan.h, which decode
// while they search, so that hostile input stays linear and fast.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "scan.h"

namespace {

constexpr std::array<bool, 256> make_escaped()
{
    std::array<bool, 256> t{};
    t[' '] = t['"'] = t['#'] = t['%'] = t['&'] = true;
    for (int c = ':'; c <= '@'; ++c) // : ; < = > ? @
        t[c] = true;
    return t;
}
// The bytes that would end or change a name or value inside a URL or a
// form; everything else, + and / included, is written as it is.
constexpr std::array<bool, 256> escaped = make_escaped();

} // namespace

static inline unsigned char byte(char c) noexcept
{
    return static_cast<unsigned char>(c);
}

int vyx_urlescape(const char *s, FILE *fw)
{
    VYX_ASSERT(s != nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    const char *run = s;
    for (;; ++s) {
        unsigned char c = byte(*s);
        if (c != 0 && !escaped[c])
            continue;
        std::size_t n = static_cast<std::size_t>(s - run);
        if (n && std::fwrite(run, 1, n, fw) != n)
            return -1;
        if (c == 0)
            return 0;
        // Only a failed unchanged byte counts as a failure.
        const char esc[3] = {'%', digits[c >> 4], digits[c & 0xF]};
        std::fwrite(esc, 1, sizeof esc, fw);
        run = s + 1;
    }
}

int vyx_urlencode(char *s, FILE *fw)
{
    if (!s)
        return 0;
    vyx_charify(s, ' ', '+');
    return vyx_urlescape(s, fw);
}

int vyx_unescape_span(char *s, char *end) noexcept
{
    scan::Decoded d = scan::decode(s, s, end, '\0', false);
    *d.w = '\0';
    return d.suspicious ? -1 : 0;
}

int vyx_urlunescape(char *s)
{
    if (!s)
        return 0;
    return vyx_unescape_span(s, s + std::strlen(s));
}

void vyx_urldecode(char *s)
{
    if (!s)
        return;
    // '+' turns into a blank on the raw text, so an encoded %2B stays a '+'.
    *scan::decode(s, s, s + std::strlen(s), '\0', true).w = '\0';
}

char vyx_hex2char(const char *what)
{
    if (!what)
        return 0;
    // Signed bytes, as the digits arrive; letters lose their case bit.
    auto digit = [](signed char c) {
        return c > 0x40 ? (c & 0xDF) - 0x37 : c - 0x30;
    };
    int v = digit(static_cast<signed char>(what[0])) * 16 +
            digit(static_cast<signed char>(what[1]));
    return static_cast<char>(static_cast<unsigned char>(v & 0xFF));
}

void vyx_charify_span(char *s, std::size_t n, char from, char to) noexcept
{
    // A select rather than a branch, so the compiler vectorises the loop and
    // a buffer made only of `from` costs no more than any other.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = s[i] == from ? to : s[i];
}

void vyx_charify(char *s, char from, char to)
{
    if (!s)
        return;
    vyx_charify_span(s, std::strlen(s), from, to);
}
