// URL escaping onto a stream, and decoding in place.
//
// The decoders are the inner loop of request parsing, which runs over bodies
// of up to a megabyte: they search with memchr or a word at a time instead of
// byte by byte, and take dense runs of escapes without a call per byte, so
// that hostile input stays linear and fast.
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace {

// The bytes that would end or change a name or value inside a URL or a
// form are escaped; everything else, + and / included, is written as it is.
constexpr bool url_kept(int b)
{
    return b != 0 && b != ' ' && b != '"' && b != '#' && b != '%' &&
           b != '&' && !(b >= ':' && b <= '@'); // : ; < = > ? @
}
constexpr KeptBytes url_kept_bytes = byte_table(url_kept);

constexpr std::array<signed char, 256> make_hex()
{
    std::array<signed char, 256> t{};
    for (auto &v : t)
        v = -1;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = static_cast<signed char>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        t[c] = t[c + ('a' - 'A')] = static_cast<signed char>(c - 'A' + 10);
    return t;
}
// The value of each byte of isxdigit() in the "C" locale, -1 for the others.
// For these digits it is what vyx_hex2char() computes.
constexpr std::array<signed char, 256> hex_value = make_hex();
static_assert(hex_value['f'] == 15 && hex_value['F'] == 15 &&
              hex_value['9'] == 9 && hex_value['g'] == -1);

} // namespace

static inline unsigned char byte(char c) noexcept
{
    return static_cast<unsigned char>(c);
}

bool vyx_percent_encode(FILE *fw, const char *s, const KeptBytes &kept,
                        HexCase hex) noexcept
{
    // The upper-case digits follow the lower-case ones.
    const char *digits = "0123456789abcdef0123456789ABCDEF" +
                         (hex == HexCase::Upper ? 16 : 0);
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

// Copies the bytes from r up to the next '%' (or end) down to w, and leaves
// both at that point. Sixteen bytes at a time where the platform's byte
// order makes the position of a '%' in a word cheap to find: one pass that
// moves and searches at once, with no library call and no loop of unknown
// length for the short runs between escapes.
static inline void copy_run(char *&w, char *&r, char *end) noexcept
{
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t highs = 0x8080808080808080u;
        constexpr std::uint64_t percents = ones * '%';
        auto marks = [](std::uint64_t v) {
            std::uint64_t x = v ^ percents;
            // Marks the bytes of x that are zero; the lowest mark is exact.
            return (x - ones) & ~x & highs;
        };
        while (end - r >= 16) {
            std::uint64_t a, b;
            std::memcpy(&a, r, 8);
            std::memcpy(&b, r + 8, 8);
            std::uint64_t ma = marks(a), mb = marks(b);
            if ((ma | mb) == 0) {
                // w never passes r, so the words land on bytes already
                // loaded.
                std::memcpy(w, &a, 8);
                std::memcpy(w + 8, &b, 8);
                w += 16;
                r += 16;
                continue;
            }
            std::size_t k = ma ? static_cast<std::size_t>(std::countr_zero(ma)) / 8
                               : 8 + static_cast<std::size_t>(std::countr_zero(mb)) / 8;
            // Whole words only when they end at or before the '%':
            // otherwise they would overwrite the unread text after it. The
            // gap grows by two with each escape, so this is the usual case.
            if (static_cast<std::size_t>(r - w) + k >= 16) {
                std::memcpy(w, &a, 8);
                std::memcpy(w + 8, &b, 8);
            } else {
                std::memmove(w, r, k);
            }
            w += k;
            r += k;
            return;
        }
        while (r < end && *r != '%')
            *w++ = *r++;
    } else {
        char *q = static_cast<char *>(
            std::memchr(r, '%', static_cast<std::size_t>(end - r)));
        if (!q)
            q = end;
        std::size_t n = static_cast<std::size_t>(q - r);
        std::memmove(w, r, n);
        w += n;
        r = q;
    }
}

// Copies the '%' at r, which starts no escape, down to w and moves both past
// it. In a run of eight '%' none of the first seven can start an escape, so
// a run of them costs a word per seven bytes instead of a turn per byte.
static inline void copy_stray_percents(char *&w, char *&r, char *end) noexcept
{
    if (eight_of(r, end, '%')) {
        // w never passes r, so the word lands on bytes already read; in
        // place it is not stored at all, as the next load would overlap it
        // and wait for it.
        if (w != r)
            std::memset(w, '%', 8);
        w += 7;
        r += 7;
    } else {
        *w++ = *r++;
    }
}

int vyx_unescape_span(char *s, char *end) noexcept
{
    // Until the first escape the text is already in place: search only.
    char *r = static_cast<char *>(
        std::memchr(s, '%', static_cast<std::size_t>(end - s)));
    if (!r) {
        *end = '\0';
        return 0;
    }
    char *w = r;
    bool suspicious = false;
    while (r < end) {
        if (*r != '%') {
            copy_run(w, r, end);
            continue;
        }
        // Escapes that follow each other are taken here, without a search.
        int hi = end - r >= 3 ? hex_value[byte(r[1])] : -1;
        int lo = hi >= 0 ? hex_value[byte(r[2])] : -1;
        if (lo >= 0) {
            char c = static_cast<char>(hi << 4 | lo);
            // A slash may climb out of a path; a zero byte ends the text
            // early, so callers see less than was sent. Both are kept.
            suspicious |= c == '/' || c == '\0';
            *w++ = c;
            r += 3;
        } else {
            suspicious = true; // a % that starts no escape stays as it is
            copy_stray_percents(w, r, end);
        }
    }
    *w = '\0';
    return suspicious ? -1 : 0;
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
    std::size_t n = std::strlen(s);
    vyx_charify_span(s, n, '+', ' ');
    vyx_unescape_span(s, s + n);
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
