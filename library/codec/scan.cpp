// The vector scans of scan.h and their scalar twins. The vector kernels are
// written once, in scan_kernel.inc, over a handful of vector operations, and
// included once per instruction set: SSE2, which every x86-64 has, and AVX2,
// compiled for that target and only run when the processor reports it.
#include "codec/scan.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define VYX_SCAN_X86 1
// Code for an instruction set beyond the build's, compiled only for the
// functions between the two marks; each compiler has its own spelling.
// _Pragma takes one string literal, which the formatter would split.
// clang-format off
#ifdef __clang__
#define VYX_TARGET_BEGIN_AVX2                                              \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,popcnt,bmi\"))), apply_to = function)")
#define VYX_TARGET_BEGIN_AVX512                                            \
    _Pragma("clang attribute push(__attribute__((target(\"avx512f,avx512bw,avx512vbmi,avx512vbmi2,avx2,popcnt,bmi\"))), apply_to = function)")
#define VYX_TARGET_END _Pragma("clang attribute pop")
#else
#define VYX_TARGET_BEGIN_AVX2                                              \
    _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,popcnt,bmi\")")
#define VYX_TARGET_BEGIN_AVX512                                            \
    _Pragma("GCC push_options")                                            \
    _Pragma("GCC target(\"avx512f,avx512bw,avx512vbmi,avx512vbmi2,avx2,popcnt,bmi\")")
#define VYX_TARGET_END _Pragma("GCC pop_options")
#endif
// clang-format on
#endif

namespace {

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
// isxdigit() of the "C" locale, with each digit's value.
constexpr std::array<signed char, 256> hex_value = make_hex();
static_assert(hex_value['f'] == 15 && hex_value['F'] == 15 &&
              hex_value['9'] == 9 && hex_value['g'] == -1 &&
              hex_value['%'] == -1 && hex_value['+'] == -1);

inline int hex_of(char c) noexcept
{
    return hex_value[static_cast<unsigned char>(c)];
}

// Copies n bytes from src to w with no store past w + n: the bytes after
// it are text not yet read. n is below 32.
inline void copy_small(char *w, const char *src, std::size_t n) noexcept
{
    // Two overlapping moves of a fixed width cover any n in their range.
    if (n >= 16) {
        std::memcpy(w, src, 16);
        std::memcpy(w + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(w, src, 8);
        std::memcpy(w + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(w, src, 4);
        std::memcpy(w + n - 4, src + n - 4, 4);
    } else if (n != 0) {
        w[0] = src[0];
        w[n / 2] = src[n / 2];
        w[n - 1] = src[n - 1];
    }
}

} // namespace

namespace scan {

int hex_digit(char c) noexcept
{
    return hex_of(c);
}

Decoded decode_scalar(char *w, const char *r, const char *end, char stop,
                      bool plus) noexcept
{
    bool suspicious = false;
    while (r < end) {
        char c = *r;
        if (stop != '\0' && c == stop)
            break;
        if (c == '%') {
            int hi = end - r >= 3 ? hex_of(r[1]) : -1;
            int lo = hi >= 0 ? hex_of(r[2]) : -1;
            if (lo >= 0) {
                char b = static_cast<char>(hi << 4 | lo);
                // A slash may climb out of a path; a zero byte ends the
                // text early, so callers see less than was sent.
                suspicious |= b == '/' || b == '\0';
                *w++ = b;
                r += 3;
                continue;
            }
            suspicious = true;
        }
        *w++ = plus && c == '+' ? ' ' : c;
        ++r;
    }
    return {w, r, suspicious};
}

const char *find2_scalar(const char *p, const char *end, char a,
                         char b) noexcept
{
    while (p < end && *p != a && *p != b)
        ++p;
    return p;
}

const char *skip_scalar(const char *p, const char *end, char c) noexcept
{
    while (p < end && *p == c)
        ++p;
    return p;
}

const char *json_special_scalar(const char *p, const char *end) noexcept
{
    for (; p < end; ++p) {
        auto b = static_cast<unsigned char>(*p);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' ||
            b == '>' || b == '&')
            break;
    }
    return p;
}

} // namespace scan

#ifdef VYX_SCAN_X86

namespace sse2 {
using V = __m128i;
constexpr int W = 16;
inline V load(const char *p) noexcept
{
    return _mm_loadu_si128(reinterpret_cast<const V *>(p));
}
inline void store(char *p, V v) noexcept
{
    _mm_storeu_si128(reinterpret_cast<V *>(p), v);
}
inline V set1(char c) noexcept
{
    return _mm_set1_epi8(c);
}
inline V eq(V a, V b) noexcept
{
    return _mm_cmpeq_epi8(a, b);
}
inline V or_(V a, V b) noexcept
{
    return _mm_or_si128(a, b);
}
inline V add(V a, V b) noexcept
{
    return _mm_add_epi8(a, b);
}
inline V gt(V a, V b) noexcept
{
    return _mm_cmpgt_epi8(a, b);
}
// Where m is set, b; elsewhere a.
inline V select(V m, V a, V b) noexcept
{
    return _mm_or_si128(_mm_andnot_si128(m, a), _mm_and_si128(m, b));
}
inline std::uint64_t bits(V v) noexcept
{
    return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
}
#include "scan_kernel.inc"
inline scan::Decoded decode(char *w, const char *r, const char *end, char stop,
                            bool plus) noexcept
{
    return decode_branching(w, r, end, stop, plus);
}
} // namespace sse2

// For each mask of eight bits, the positions of its set bits in order: a
// byte shuffle by these indices packs the kept bytes of eight to the front.
constexpr std::array<std::uint64_t, 256> make_pack_index()
{
    std::array<std::uint64_t, 256> t{};
    for (unsigned m = 0; m < 256; ++m) {
        int n = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (m >> i & 1)
                t[m] |= std::uint64_t{i} << (8 * n++);
    }
    return t;
}
constexpr std::array<std::uint64_t, 256> pack_index = make_pack_index();
static_assert(pack_index[0xFF] == 0x0706050403020100u &&
              pack_index[0x06] == 0x0201u);

VYX_TARGET_BEGIN_AVX2
namespace avx2 {
using V = __m256i;
constexpr int W = 32;
inline V load(const char *p) noexcept
{
    return _mm256_loadu_si256(reinterpret_cast<const V *>(p));
}
inline void store(char *p, V v) noexcept
{
    _mm256_storeu_si256(reinterpret_cast<V *>(p), v);
}
inline V set1(char c) noexcept
{
    return _mm256_set1_epi8(c);
}
inline V eq(V a, V b) noexcept
{
    return _mm256_cmpeq_epi8(a, b);
}
inline V or_(V a, V b) noexcept
{
    return _mm256_or_si256(a, b);
}
inline V add(V a, V b) noexcept
{
    return _mm256_add_epi8(a, b);
}
inline V gt(V a, V b) noexcept
{
    return _mm256_cmpgt_epi8(a, b);
}
inline V select(V m, V a, V b) noexcept
{
    return _mm256_blendv_epi8(a, b, m);
}
inline std::uint64_t bits(V v) noexcept
{
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}
#include "scan_kernel.inc"

// The value of each byte taken as a hex digit; any value for other bytes.
// Digits have their value in the low half; letters, with bit 6 set, nine
// less.
inline V digit_values(V v) noexcept
{
    const V low = _mm256_and_si256(v, set1(0x0F));
    const V letter = eq(_mm256_and_si256(v, set1(0x40)), set1(0x40));
    return add(low, _mm256_and_si256(letter, set1(9)));
}

// Decodes a block at a time without a branch on its contents: every byte
// is replaced by the escape it starts, where it starts one, the two digits
// behind each escape are dropped, and a byte shuffle packs the rest to the
// front, eight bytes to a step. A block holding the stop goes to the scalar
// twin, which ends the run within it.
template <bool HasStop, bool Plus>
scan::Decoded decode_packed(char *w, const char *r, const char *end,
                            char stop) noexcept
{
    const V percent = set1('%'), stops = set1(stop), plus = set1('+'),
            blank = set1(' '), slash = set1('/'), zero = _mm256_setzero_si256();
    // pshufb picks within each half of 16 bytes: the upper eight of each
    // half take their indices from 8.
    const V upper_quarters = _mm256_set_epi64x(0x0808080808080808, 0,
                                               0x0808080808080808, 0);
    std::uint64_t suspicious = 0;
    // The leading bytes of this block that were the digits of an escape at
    // the end of the last one. The blocks themselves follow each other at a
    // fixed step, so that no load waits on what the one before it held.
    std::uint64_t digits_ahead = 0;
    while (end - r >= W + 2) {
        const V v = load(r);
        if (HasStop && bits(eq(v, stops)) != 0)
            break;
        const V v1 = load(r + 1), v2 = load(r + 2);
        const V pct = eq(v, percent);
        const V esc = _mm256_and_si256(pct, _mm256_and_si256(hex_digits(v1),
                                                             hex_digits(v2)));
        const std::uint64_t e = bits(esc);
        const V byte = _mm256_or_si256(_mm256_slli_epi16(digit_values(v1), 4),
                                       digit_values(v2));
        V out = v;
        if constexpr (Plus)
            out = select(eq(v, plus), v, blank);
        out = select(esc, out, byte);
        suspicious |= (bits(pct) & ~e) |
                      bits(_mm256_and_si256(esc, or_(eq(byte, slash),
                                                     eq(byte, zero))));
        const std::uint64_t digits = e << 1 | e << 2;
        const std::uint64_t keep = ~(digits | digits_ahead) & 0xFFFFFFFFu;
        digits_ahead = digits >> W;
        const V index =
            add(_mm256_set_epi64x(
                    static_cast<long long>(pack_index[keep >> 24 & 0xFF]),
                    static_cast<long long>(pack_index[keep >> 16 & 0xFF]),
                    static_cast<long long>(pack_index[keep >> 8 & 0xFF]),
                    static_cast<long long>(pack_index[keep & 0xFF])),
                upper_quarters);
        const V packed = _mm256_shuffle_epi8(out, index);
        const __m128i low = _mm256_castsi256_si128(packed),
                      high = _mm256_extracti128_si256(packed, 1);
        // Eight bytes a step, of which the kept ones count: w never passes
        // r, so the rest lands on text already read. The quarters go
        // through registers: a load from a wider store just made would wait
        // for it.
        const std::uint64_t quarters[4] = {
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(low)),
            static_cast<std::uint64_t>(_mm_extract_epi64(low, 1)),
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(high)),
            static_cast<std::uint64_t>(_mm_extract_epi64(high, 1))};
        for (int q = 0; q < 4; ++q) {
            std::memcpy(w, &quarters[q], 8);
            w += std::popcount(keep >> (8 * q) & 0xFF);
        }
        r += W;
    }
    // Digits are never a stop: the run goes on after them.
    r += std::popcount(digits_ahead);
    scan::Decoded tail = scan::decode_scalar(w, r, end, stop, Plus);
    tail.suspicious |= suspicious != 0;
    return tail;
}

inline scan::Decoded decode(char *w, const char *r, const char *end, char stop,
                            bool plus) noexcept
{
    if (stop != '\0')
        return plus ? decode_packed<true, true>(w, r, end, stop)
                    : decode_packed<true, false>(w, r, end, stop);
    return plus ? decode_packed<false, true>(w, r, end, stop)
                : decode_packed<false, false>(w, r, end, stop);
}
} // namespace avx2
VYX_TARGET_END

// The value of each byte below 0x80 as a hex digit, 0x80 for the others:
// the table of the 128-byte lookup of AVX-512.
constexpr std::array<signed char, 128> make_digit_table()
{
    std::array<signed char, 128> t{};
    for (int c = 0; c < 128; ++c)
        t[c] = hex_value[c] >= 0 ? hex_value[c]
                                 : static_cast<signed char>(-128);
    return t;
}
alignas(64) constexpr std::array<signed char, 128> digit_table =
    make_digit_table();

VYX_TARGET_BEGIN_AVX512
namespace avx512 {
constexpr int W = 64;
using V = __m512i;

// As avx2::decode_packed, 64 bytes a step, with what this set adds: one
// lookup gives each byte's digit value and validity, masks replace the
// blends, and a compressing move packs the kept bytes.
template <bool HasStop, bool Plus>
scan::Decoded decode_packed(char *w, const char *r, const char *end,
                            char stop) noexcept
{
    const V percent = _mm512_set1_epi8('%'), stops = _mm512_set1_epi8(stop),
            plus = _mm512_set1_epi8('+'), blank = _mm512_set1_epi8(' '),
            slash = _mm512_set1_epi8('/'), zero = _mm512_setzero_si512(),
            high = _mm512_set1_epi8(static_cast<char>(0x80)),
            nibble = _mm512_set1_epi8(0x0F);
    const V table_low = _mm512_load_si512(digit_table.data()),
            table_high = _mm512_load_si512(digit_table.data() + 64);
    std::uint64_t suspicious = 0, digits_ahead = 0;
    while (end - r >= W + 2) {
        const V v = _mm512_loadu_si512(r);
        if (HasStop && _mm512_cmpeq_epi8_mask(v, stops) != 0)
            break;
        const V v1 = _mm512_loadu_si512(r + 1), v2 = _mm512_loadu_si512(r + 2);
        const V d1 = _mm512_permutex2var_epi8(table_low, v1, table_high);
        const V d2 = _mm512_permutex2var_epi8(table_low, v2, table_high);
        // A byte of 0x80 or more, or a lookup that found no digit, has its
        // top bit set.
        const std::uint64_t both_digits = _mm512_testn_epi8_mask(
            _mm512_or_si512(_mm512_or_si512(v1, d1), _mm512_or_si512(v2, d2)),
            high);
        const std::uint64_t pct = _mm512_cmpeq_epi8_mask(v, percent);
        const std::uint64_t e = pct & both_digits;
        // The mask keeps the flag bits of non-digits out of the neighbour
        // byte when the words shift.
        const V byte =
            _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(d1, nibble), 4),
                            _mm512_and_si512(d2, nibble));
        V out = v;
        if constexpr (Plus)
            out = _mm512_mask_blend_epi8(_mm512_cmpeq_epi8_mask(v, plus), v,
                                         blank);
        out = _mm512_mask_blend_epi8(e, out, byte);
        suspicious |= (pct & ~e) | _mm512_mask_cmpeq_epi8_mask(e, byte, slash) |
                      _mm512_mask_cmpeq_epi8_mask(e, byte, zero);
        const std::uint64_t keep = ~(e << 1 | e << 2 | digits_ahead);
        digits_ahead = (e >> 63) * 3 | (e >> 62 & 1);
        // w never passes r: the bytes past the kept ones land on text
        // already read.
        _mm512_storeu_si512(w, _mm512_maskz_compress_epi8(keep, out));
        w += std::popcount(keep);
        r += W;
    }
    r += std::popcount(digits_ahead);
    scan::Decoded tail = avx2::decode(w, r, end, stop, Plus);
    tail.suspicious |= suspicious != 0;
    return tail;
}

inline scan::Decoded decode(char *w, const char *r, const char *end, char stop,
                            bool plus) noexcept
{
    if (stop != '\0')
        return plus ? decode_packed<true, true>(w, r, end, stop)
                    : decode_packed<true, false>(w, r, end, stop);
    return plus ? decode_packed<false, true>(w, r, end, stop)
                : decode_packed<false, false>(w, r, end, stop);
}
} // namespace avx512
VYX_TARGET_END

// The loader of glibc 2.33 and later has asked the processor already and
// says what it found (and what the user turned off with GLIBC_TUNABLES);
// asking it costs a call. __builtin_cpu_supports would link libgcc's start-up
// constructor, which asks the processor again at every start of every
// program, even one that never decodes: some 600 instructions and several
// cpuid, each a trap to the hypervisor on a virtual machine.
// clang's C++ knows no _Bool, which that header uses: there, libgcc's way.
#if defined(__has_include) && !defined(__clang__)
#if __has_include(<sys/platform/x86.h>)
#define VYX_CPU_FROM_GLIBC 1
#endif
#endif
#ifdef VYX_CPU_FROM_GLIBC
#include <sys/platform/x86.h>
#define VYX_CPU(glibc_name, gcc_name) CPU_FEATURE_ACTIVE(glibc_name)
#else
#define VYX_CPU(glibc_name, gcc_name) __builtin_cpu_supports(gcc_name)
#endif

static bool has_avx512() noexcept
{
    return VYX_CPU(AVX512BW, "avx512bw") && VYX_CPU(AVX512_VBMI, "avx512vbmi") &&
           VYX_CPU(AVX512_VBMI2, "avx512vbmi2") && VYX_CPU(POPCNT, "popcnt") &&
           VYX_CPU(BMI1, "bmi");
}

// Read on every call rather than kept: a kept copy would need a guard.
static bool has_avx2() noexcept
{
    return VYX_CPU(AVX2, "avx2") && VYX_CPU(POPCNT, "popcnt") &&
           VYX_CPU(BMI1, "bmi");
}

#endif

namespace scan {

bool available(Path path) noexcept
{
    switch (path) {
    case Path::Scalar:
        return true;
#ifdef VYX_SCAN_X86
    case Path::Sse2:
        return true;
    case Path::Avx2:
        return has_avx2();
    case Path::Avx512:
        return has_avx512();
#endif
    default:
        return false;
    }
}

Decoded decode_on(Path path, char *w, const char *r, const char *end, char stop,
                  bool plus) noexcept
{
    switch (path) {
#ifdef VYX_SCAN_X86
    case Path::Sse2:
        return sse2::decode(w, r, end, stop, plus);
    case Path::Avx2:
        return avx2::decode(w, r, end, stop, plus);
    case Path::Avx512:
        return avx512::decode(w, r, end, stop, plus);
#endif
    default:
        return decode_scalar(w, r, end, stop, plus);
    }
}

const char *find2_on(Path path, const char *p, const char *end, char a,
                     char b) noexcept
{
    switch (path) {
#ifdef VYX_SCAN_X86
    case Path::Sse2:
        return sse2::find2(p, end, a, b);
    case Path::Avx2:
    case Path::Avx512:
        return avx2::find2(p, end, a, b);
#endif
    default:
        return find2_scalar(p, end, a, b);
    }
}

const char *skip_on(Path path, const char *p, const char *end, char c) noexcept
{
    switch (path) {
#ifdef VYX_SCAN_X86
    case Path::Sse2:
        return sse2::skip(p, end, c);
    case Path::Avx2:
    case Path::Avx512:
        return avx2::skip(p, end, c);
#endif
    default:
        return skip_scalar(p, end, c);
    }
}

const char *json_special_on(Path path, const char *p,
                            const char *end) noexcept
{
    switch (path) {
#ifdef VYX_SCAN_X86
    case Path::Sse2:
        return sse2::json_special(p, end);
    case Path::Avx2:
    case Path::Avx512:
        return avx2::json_special(p, end);
#endif
    default:
        return json_special_scalar(p, end);
    }
}

// The wider vectors pay for their check only over texts long enough to
// fill a few of them.
#ifdef VYX_SCAN_X86
#define VYX_SCAN_PICK(fn, n, ...)                                              \
    ((n) >= 128 && has_avx2() ? avx2::fn(__VA_ARGS__) : sse2::fn(__VA_ARGS__))
#else
#define VYX_SCAN_PICK(fn, n, ...) fn##_scalar(__VA_ARGS__)
#endif

Decoded decode(char *w, const char *r, const char *end, char stop,
               bool plus) noexcept
{
#ifdef VYX_SCAN_X86
    if (end - r >= 256 && has_avx512())
        return avx512::decode(w, r, end, stop, plus);
#endif
    return VYX_SCAN_PICK(decode, end - r, w, r, end, stop, plus);
}

const char *find2(const char *p, const char *end, char a, char b) noexcept
{
    return VYX_SCAN_PICK(find2, end - p, p, end, a, b);
}

const char *skip(const char *p, const char *end, char c) noexcept
{
    return VYX_SCAN_PICK(skip, end - p, p, end, c);
}

const char *json_special(const char *p, const char *end) noexcept
{
    return VYX_SCAN_PICK(json_special, end - p, p, end);
}

} // namespace scan
