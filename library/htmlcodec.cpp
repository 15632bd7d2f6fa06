// HTML escaping by a fixed translation table, and in-place decoding of
// decimal numeric character references. Bytes are ISO 8859-1 code points;
// named references are not known.
#include <cstdio>
#include <cstring>

#include "internal.h"

// -1 drops the byte, 0 writes it unchanged, N writes "&#N;" (N is always the
// byte itself). Line feed and carriage return survive; every other control
// byte, tab included, is dropped; 0x7F..0x9F pass unchanged.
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
    return n == 9 || n == 10 || (n >= 32 && n <= 126) ||
           (n >= 160 && n <= 255);
}

// Gathers short pieces of output so that text made mostly of references
// costs one stream write per few hundred bytes instead of one per byte.
// Only unchanged bytes have their writes checked, as the operation promises:
// a chunk holding nothing but references may fail unnoticed.
class Chunk {
public:
    explicit Chunk(FILE *fw) noexcept : fw_(fw) {}

    // Unchanged bytes; false when writing them failed.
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
        has_text_ = true;
        return true;
    }

    // "&#n;" for a table entry, 1..255.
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
        bool ok = std::fwrite(buf_, 1, len_, fw_) == len_ || !has_text_;
        len_ = 0;
        has_text_ = false;
        return ok;
    }

private:
    FILE *fw_;
    char buf_[512];
    std::size_t len_ = 0;
    bool has_text_ = false;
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
