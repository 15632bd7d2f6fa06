// URL escaping onto a stream, and decoding in place.
//
// The decoders are the inner loop of request parsing, which runs over bodies
// of up to a megabyte: they run on the vector scans of scan.h, which decode
// while they search, so that hostile input stays linear and fast.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/internal.h"
#include "codec/scan.h"

namespace {

// The bytes that would end or change a name or value inside a URL or a
// form are escaped; everything else, + and / included, is written as it is.
constexpr bool url_kept(int b)
{
    return b != 0 && b != ' ' && b != '"' && b != '#' && b != '%' && b != '&' &&
           !(b >= ':' && b <= '@'); // : ; < = > ? @
}
constexpr KeptBytes url_kept_bytes = byte_table(url_kept);

} // namespace

bool vyx_percent_encode(FILE *fw, const char *s, const KeptBytes &kept,
                        HexCase hex) noexcept
{
    // The upper-case digits follow the lower-case ones.
    const char *digits =
        &"0123456789abcdef0123456789ABCDEF"[hex == HexCase::Upper ? 16 : 0];
    auto *p = reinterpret_cast<const unsigned char *>(s);
    for (;;) {
        const unsigned char *run = p;
        while (kept[*p])
            ++p;
        std::size_t n = static_cast<std::size_t>(p - run);
        if (n && std::fwrite(run, 1, n, fw) != n)
            return false;
        if (!*p)
            return true;
        const char esc[3] = {'%', digits[*p >> 4], digits[*p & 15]};
        std::fwrite(esc, 1, sizeof esc, fw);
        ++p;
    }
}

int vyx_urlescape(const char *s, FILE *fw)
{
    VYX_ASSERT(s != nullptr);
    return vyx_percent_encode(fw, s, url_kept_bytes, HexCase::Lower) ? 0 : -1;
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
