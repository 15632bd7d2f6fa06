// What a byte says about the UTF-8 sequence it starts, shared by the writers
// that keep well-formed text and mend the rest (HTML for UTF-8 pages, JSON).
// Never installed.
#ifndef VYX_UTF8_H
#define VYX_UTF8_H

#include <array>

#include "core/internal.h"

namespace utf8 {

// A byte that may start a sequence: its length and the range its second
// byte must fall in, which is what rules out overlong forms (after E0, F0),
// surrogates (after ED) and code points past U+10FFFF (after F4). Any later
// byte is 80..BF. len 0: not a lead (80..C1, F5..FF).
struct alignas(4) Lead {
    unsigned char len, lo, hi;
};

constexpr Lead lead_rule(int b)
{
    if (b >= 0xC2 && b <= 0xDF)
        return {2, 0x80, 0xBF};
    if (b == 0xE0)
        return {3, 0xA0, 0xBF};
    if (b == 0xED)
        return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF)
        return {3, 0x80, 0xBF};
    if (b == 0xF0)
        return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3)
        return {4, 0x80, 0xBF};
    if (b == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

inline constexpr std::array<Lead, 256> leads = byte_table(lead_rule);

constexpr char replacement[] = "\xEF\xBF\xBD"; // U+FFFD

} // namespace utf8

#endif
