// HTML escaping by a fixed translation table, and in-place decoding of
// decimal numeric character references. Bytes are ISO 8859-1 code points;
// named references are not known. Beside them, escaping for pages in UTF-8,
// which keeps well-formed text as it is and mends the rest.
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/utf8.h"
#include "core/internal.h"

// -1 drops the byte, 0 writes it unchanged, N writes "&#N;" (N is always the
// byte itself). Line feed and carriage return survive; every other control
// byte, tab included, is dropped; 0x7F..0x9F pass unchanged.
// clang-format off
constexpr short transtab[256] = {
    // 0x00: controls, but line feed (0x0A) and carriage return (0x0D)
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  0, -1, -1,  0, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    // 0x20: " and & and, further on, < and >
     0,  0, 34,  0,  0,  0, 38,  0,  0,  0,  0,  0,  0,  0,  0,  0,
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 60,  0, 62,  0,
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    // 0x80: passed through like 0x7F
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    // 0xA0..0xFF: Latin-1 letters and signs, each as its own number
    160, 161, 162, 163, 164, 165, 166, 167,
    168, 169, 170, 171, 172, 173, 174, 175,
    176, 177, 178, 179, 180, 181, 182, 183,
    184, 185, 186, 187, 188, 189, 190, 191,
    192, 193, 194, 195, 196, 197, 198, 199,
    200, 201, 202, 203, 204, 205, 206, 207,
    208, 209, 210, 211, 212, 213, 214, 215,
    216, 217, 218, 219, 220, 221, 222, 223,
    224, 225, 226, 227, 228, 229, 230, 231,
    232, 233, 234, 235, 236, 237, 238, 239,
    240, 241, 242, 243, 244, 245, 246, 247,
    248, 249, 250, 251, 252, 253, 254, 255,
};
// clang-format on

namespace {

// The rules the table above spells out; the table must agree with them, so
// a row typed one column off (or cut short: missing entries read as 0) does
// not compile.
constexpr short rule(int b)
{
    if (b == '\n' || b == '\r')
        return 0;
    if (b < 0x20)
        return -1;
    if (b == '"' || b == '&' || b == '<' || b == '>' || b >= 0xA0)
        return static_cast<short>(b);
    return 0;
}

constexpr bool table_follows_rules()
{
    for (int b = 0; b < 256; ++b)
        if (transtab[b] != rule(b))
            return false;
    return true;
}
static_assert(table_follows_rules(), "transtab disagrees with its rules");

// The numbers a reference may decode to: the bytes transtab lets through
// or encodes, plus tab, which escaping drops but a reference may carry.
constexpr bool decodable(int n)
{
    return n == 9 || n == 10 || (n >= 32 && n <= 126) || (n >= 160 && n <= 255);
}

// Gathers short pieces of output so that text made mostly of references
// costs one stream write per few hundred bytes instead of one per byte.
// Text put with put_text has its write checked; references are not, as
// vyx_htmlescape promises. A chunk whose write stops short is a failure only
// when checked text lay at or beyond the point where it stopped: a failed
// reference after the last checked byte goes unreported, as if each piece
// had been written on its own.
class Chunk {
public:
    explicit Chunk(FILE *fw) noexcept : fw_(fw) {}

    // Checked bytes; false when writing them failed.
    bool put_text(const char *p, std::size_t n) noexcept
    {
        if (n == 0)
            return true;
        if (n > sizeof buf_ - len_) {
            if (!flush())
                return false;
            if (n > sizeof buf_)
                return std::fwrite(p, 1, n, fw_) == n;
        }
        std::memcpy(buf_ + len_, p, n);
        len_ += n;
        checked_ = len_;
        return true;
    }

    // "&#n;" for a table entry, 1..255; unchecked.
    bool put_reference(short n) noexcept
    {
        if (sizeof buf_ - len_ < 6 && !flush())
            return false;
        buf_[len_++] = '&';
        buf_[len_++] = '#';
        if (n >= 100)
            buf_[len_++] = static_cast<char>('0' + n / 100);
        if (n >= 10)
            buf_[len_++] = static_cast<char>('0' + n / 10 % 10);
        buf_[len_++] = static_cast<char>('0' + n % 10);
        buf_[len_++] = ';';
        return true;
    }

    bool flush() noexcept
    {
        bool ok = std::fwrite(buf_, 1, len_, fw_) >= checked_;
        len_ = 0;
        checked_ = 0;
        return ok;
    }

private:
    FILE *fw_;
    char buf_[512];
    std::size_t len_ = 0;
    std::size_t checked_ = 0; // bytes up to the end of the last checked piece
};

} // namespace

static bool is_digit(char c) noexcept
{
    // The C library's digit class is 0-9 in every locale.
    return c >= '0' && c <= '9';
}

int vyx_htmlescape(const char *s, FILE *fw)
{
    VYX_ASSERT(s != nullptr);
    Chunk out(fw);
    for (const char *p = s;; ++p) {
        const char *run = p;
        while (transtab[static_cast<unsigned char>(*p)] == 0)
            ++p; // the terminator's -1 ends a run too
        if (!out.put_text(run, static_cast<std::size_t>(p - run)))
            return -1;
        if (!*p)
            return out.flush() ? 0 : -1;
        short entry = transtab[static_cast<unsigned char>(*p)];
        if (entry > 0 && !out.put_reference(entry))
            return -1;
    }
}

int vyx_htmlencode(const char *s, FILE *fw)
{
    return s ? vyx_htmlescape(s, fw) : 0;
}

void vyx_htmlunescape(char *s)
{
    VYX_ASSERT(s != nullptr);
    char *w = s;
    const char *r = s;
    // The next semicolon at or after r, found once and reused while it lies
    // ahead: searching afresh at every "&#" would make a text of many "&#"
    // and one late (or no) semicolon quadratic. No semicolon left: nullptr.
    const char *semi = r;
    bool semi_known = false;
    while (*r) {
        if (r[0] != '&' || r[1] != '#') {
            *w++ = *r++;
            continue;
        }
        if (!semi_known || (semi && semi < r)) {
            semi = std::strchr(r, ';');
            semi_known = true;
        }
        if (!semi) {
            *w++ = *r++;
            continue;
        }
        // Digits right after '#'; none read gives 0, which is refused. The
        // number stops growing once it is past every accepted value, so a
        // run of any length never overflows and such a reference stays
        // text.
        int n = 0;
        for (const char *d = r + 2; is_digit(*d) && n <= 255; ++d)
            n = n * 10 + (*d - '0');
        if (!decodable(n)) {
            *w++ = *r++; // the rest passes through as ordinary text
            continue;
        }
        // Whatever lay between the digits and the semicolon is dropped.
        *w++ = static_cast<char>(n);
        r = semi + 1;
    }
    *w = '\0';
}

void vyx_htmldecode(char *s)
{
    if (s)
        vyx_htmlunescape(s);
}

// ---- escaping for UTF-8 pages ----------------------------------------------

namespace {

// Bytes written as they are without a second look: printable ASCII but the
// five that markup gives a meaning, and tab, line feed, carriage return.
constexpr bool is_plain(int b)
{
    if (b == '\t' || b == '\n' || b == '\r')
        return true;
    return b >= 0x20 && b < 0x7F && b != '&' && b != '<' && b != '>' &&
           b != '"' && b != '\'';
}

constexpr std::array<bool, 256> plain = byte_table(is_plain);

// The reference for each of the five; empty for any other byte.
constexpr std::string_view markup_reference(unsigned char b)
{
    switch (b) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&#39;";
    default:
        return {};
    }
}

using utf8::Lead;
using utf8::leads;
using utf8::replacement;

// At p, a byte from 0x80: the length of the well-formed sequence there, or
// minus the length of the maximal ill-formed subpart to replace by one
// U+FFFD (the lead and those of its continuation bytes that still fitted).
// skip_sequences must accept exactly the sequences this calls well-formed.
// The terminator fits no range, so a sequence cut short by the end of the
// text stops there without a length check.
int sequence_at(const unsigned char *p) noexcept
{
    const Lead l = leads[*p];
    if (l.len == 0 || p[1] < l.lo || p[1] > l.hi)
        return -1;
    for (int i = 2; i < l.len; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return -i;
    return l.len;
}

// The first byte from p that does not continue a run of well-formed
// sequences of two to four bytes: ASCII, the terminator, or the start of an
// ill-formed subsequence. One branch on the length per character keeps
// text in one script, where the length hardly changes, fast.
const unsigned char *skip_sequences(const unsigned char *p) noexcept
{
    for (;;) {
        const Lead l = leads[*p];
        if (l.len == 0 || p[1] < l.lo || p[1] > l.hi)
            return p;
        if (l.len == 2) {
            p += 2;
            continue;
        }
        if ((p[2] & 0xC0) != 0x80)
            return p;
        if (l.len == 3) {
            p += 3;
            continue;
        }
        if ((p[3] & 0xC0) != 0x80)
            return p;
        p += 4;
    }
}

// The first byte from p that is not plain, or end. Sixteen bytes at a time
// where the processor offers it: text is mostly plain.
const unsigned char *skip_plain(const unsigned char *p,
                                const unsigned char *end) noexcept
{
#if defined(__SSE2__)
    const __m128i unit_sep = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // Signed compares: bytes from 0x80 count as negative, so "printable"
        // is 0x20 <= v < 0x7F.
        __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, unit_sep),
                                          _mm_cmplt_epi8(v, del));
        __m128i markup = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                         _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                         _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))));
        unsigned stop = (~static_cast<unsigned>(_mm_movemask_epi8(printable)) |
                         static_cast<unsigned>(_mm_movemask_epi8(markup))) &
                        0xFFFFu;
        if (stop == 0) {
            p += 16;
            continue;
        }
        p += __builtin_ctz(stop);
        if (!plain[*p])
            return p;
        ++p; // tab, line feed or carriage return: plain after all
    }
#endif
    while (p < end && plain[*p])
        ++p;
    return p;
}

} // namespace

int vyx_htmlescape_utf8(const char *s, FILE *fw)
{
    VYX_ASSERT(s != nullptr);
    Chunk out(fw);
    auto *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *const end = p + std::strlen(s);
    const unsigned char *run = p; // start of bytes to write unchanged
    auto put_run = [&](const unsigned char *to) {
        return out.put_text(reinterpret_cast<const char *>(run),
                            static_cast<std::size_t>(to - run));
    };
    for (;;) {
        p = skip_plain(p, end);
        if (p == end)
            break;
        if (*p >= 0x80) {
            // Well-formed text stays in the run; in Japanese, say, one
            // sequence follows another with no plain byte between.
            const unsigned char *q = skip_sequences(p);
            if (q != p) {
                p = q;
                continue;
            }
            if (!put_run(p) || !out.put_text(replacement, 3))
                return -1;
            p += -sequence_at(p);
        } else {
            // One of the five, or a control byte, which is dropped.
            std::string_view ref = markup_reference(*p);
            if (!put_run(p) || !out.put_text(ref.data(), ref.size()))
                return -1;
            ++p;
        }
        run = p;
    }
    return put_run(end) && out.flush() ? 0 : -1;
}

int vyx_htmlencode_utf8(const char *s, FILE *fw)
{
    return s ? vyx_htmlescape_utf8(s, fw) : 0;
}
