// URL escaping onto streams and decoding in place.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support.h"

using vyxtest::capture_stream;

namespace {

std::string escape(const std::string &s)
{
    return capture_stream(
        [&](FILE *f) { EXPECT_EQ(vyx_urlescape(s.c_str(), f), 0); });
}

struct Decoded {
    std::string text;
    int result;
};

Decoded unescape(const std::string &s)
{
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    int r = vyx_urlunescape(buf.data());
    return {buf.data(), r};
}

// The decoding rules written as plainly as possible, byte by byte, to hold
// the searching decoder to.
Decoded reference_unescape(const std::string &s)
{
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
               (c >= 'A' && c <= 'F');
    };
    std::string out;
    int r = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
            char c = vyx_hex2char(&s[i + 1]);
            if (c == '/' || c == '\0')
                r = -1;
            out += c;
            i += 2;
        } else {
            if (s[i] == '%')
                r = -1;
            out += s[i];
        }
    }
    return {out.substr(0, out.find('\0')), r};
}

} // namespace

TEST(UrlEscape, WritesTheTwelveBytesAsLowerCaseEscapes)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"a b&c=d", "a%20b%26c%3dd"},
        {"50%+", "50%25+"},
        {" \"#%&:;<=>?@", "%20%22%23%25%26%3a%3b%3c%3d%3e%3f%40"},
        // Neighbours of the escaped bytes, controls and high bytes pass.
        {"!$'()*+,-./9AZ[\\]^_`az{|}~", "!$'()*+,-./9AZ[\\]^_`az{|}~"},
        {"\x01\t\n\x7f\x80\xff", "\x01\t\n\x7f\x80\xff"},
        {"", ""},
        {"??", "%3f%3f"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escape(c.in), c.out) << c.in;
}

TEST(UrlEscape, FailsOnlyWhenAnUnchangedByteCannotBeWritten)
{
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0); // every write reaches the device
    EXPECT_EQ(vyx_urlescape("a", full), -1);
    EXPECT_EQ(vyx_urlescape("= &", full), 0); // escapes are not checked
    EXPECT_EQ(vyx_urlescape("", full), 0);
    std::fclose(full);
}

TEST(UrlEncode, TurnsBlanksIntoPlusInTheCallersBuffer)
{
    char s[] = "a b  c=d";
    std::string out = capture_stream(
        [&](FILE *f) { EXPECT_EQ(vyx_urlencode(s, f), 0); });
    EXPECT_EQ(out, "a+b++c%3dd");
    EXPECT_STREQ(s, "a+b++c=d");
    out = capture_stream(
        [](FILE *f) { EXPECT_EQ(vyx_urlencode(nullptr, f), 0); });
    EXPECT_EQ(out, "");
}

TEST(UrlUnescape, DecodesInPlaceAndFlagsSuspiciousText)
{
    const struct {
        std::string in, out;
        int result;
    } cases[] = {
        {"%41%2f", "A/", -1}, // a decoded slash is flagged, still stored
        {"%2F", "/", -1},
        {"%4", "%4", -1}, // too short to be an escape
        {"100%", "100%", -1},
        {"%zz", "%zz", -1},
        {"%4g", "%4g", -1}, // second digit not hexadecimal
        {"%3D", "=", 0},
        {"%3d%3D", "==", 0},
        {"a%00b", "a", -1}, // a decoded zero byte ends the text
        {"%%41", "%A", -1}, // the lone % stays, the escape after it works
        {"%e9t%C3%A9", "\xe9t\xc3\xa9", 0},
        {"a+b", "a+b", 0}, // + is left for vyx_urldecode
        {"plain text", "plain text", 0},
        {"", "", 0},
    };
    for (const auto &c : cases) {
        Decoded d = unescape(c.in);
        EXPECT_EQ(d.text, c.out) << c.in;
        EXPECT_EQ(d.result, c.result) << c.in;
    }
    EXPECT_EQ(vyx_urlunescape(nullptr), 0);
}

TEST(UrlUnescape, AgreesWithAByteByByteDecoderOnRandomText)
{
    // Dense text: runs, dense escapes and broken ones in every arrangement,
    // including at the ends. Sparse text: long runs between escapes, so that
    // runs are moved by whole words at every distance from the write point.
    const std::string alphabets[] = {"%%%4112fgaZ0+/",
                                     "%41bcdefghijklmnopqrstuvwxyz0123456789"};
    std::mt19937 rng(20261216);
    for (int round = 0; round < 40000; ++round) {
        const std::string &alphabet = alphabets[round % 2];
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        std::uniform_int_distribution<int> length(0, round % 2 ? 400 : 40);
        std::string s;
        for (int n = length(rng); n > 0; --n)
            s += alphabet[pick(rng)];
        Decoded got = unescape(s), want = reference_unescape(s);
        ASSERT_EQ(got.text, want.text) << s;
        ASSERT_EQ(got.result, want.result) << s;
    }
}

TEST(UrlDecode, TurnsPlusIntoBlankBeforeDecoding)
{
    char s[] = "a+b%2Bc";
    vyx_urldecode(s);
    EXPECT_STREQ(s, "a b+c");
    vyx_urldecode(nullptr);
}

TEST(Hex2Char, ComputesTheByteWithSignedDigits)
{
    const struct {
        const char *in;
        char out;
    } cases[] = {
        {"41", 'A'},
        {"2f", '/'},
        {"2F", '/'},
        {"ff", '\xff'},
        {"Ff", '\xff'},
        {"00", '\0'},
        {"7e", '~'},
        // Not digits, so not meaningful, but the arithmetic is fixed:
        // 0xff is -1 as a signed byte, (-1 - 0x30) * 16 + 1 = -783 -> 0xf1.
        {"\xff"
         "1",
         '\xf1'},
        {"g0", '\0'}, // 'g' counts 16: 16 * 16 = 256 -> 0
    };
    for (const auto &c : cases)
        EXPECT_EQ(vyx_hex2char(c.in), c.out) << c.in;
    EXPECT_EQ(vyx_hex2char(nullptr), '\0');
}

TEST(Charify, ReplacesEveryOccurrenceAtAnyLength)
{
    // Lengths around the vector widths the loop may be compiled to.
    for (std::size_t n = 0; n < 70; ++n) {
        std::string s(n, '+');
        if (n > 2)
            s[n / 2] = 'x';
        std::vector<char> buf(s.begin(), s.end());
        buf.push_back('\0');
        vyx_charify(buf.data(), '+', ' ');
        std::string want(n, ' ');
        if (n > 2)
            want[n / 2] = 'x';
        ASSERT_EQ(std::string(buf.data()), want) << n;
    }
    char s[] = "a+b";
    vyx_charify(s, '\0', 'x'); // the terminator is never a byte to replace
    EXPECT_STREQ(s, "a+b");
    vyx_charify(nullptr, '+', ' ');
}
