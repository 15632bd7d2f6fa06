// A scalar value as UTF-8, for building test texts and expected outputs.
// Header-only and free of any test framework, so that unit tests and fuzz
// targets share it.
#ifndef VYX_TESTS_UTF8_ENCODE_H
#define VYX_TESTS_UTF8_ENCODE_H

#include <string>

namespace vyxtest {

// c must be a scalar value (no surrogate, at most U+10FFFF).
inline std::string utf8(char32_t c)
{
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | c >> 6);
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | c >> 12);
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | c >> 18);
        s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

} // namespace vyxtest

#endif
