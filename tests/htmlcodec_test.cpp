// HTML escaping onto a stream and in-place decoding of numeric references.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "utf8_encode.h"
#include "vyx.h"

using vyxtest::capture_stream;

namespace {

std::string escaped(const std::string &s)
{
    return capture_stream(
        [&](FILE *f) { EXPECT_EQ(vyx_htmlescape(s.c_str(), f), 0); });
}

std::string unescaped(std::string s)
{
    vyx_htmlunescape(s.data());
    return s.c_str(); // up to the new terminator
}

struct Case {
    const char *in, *out;
};

} // namespace

// The public table, row by row as it is documented.
TEST(TransTable, MatchesDocumentedRows)
{
    for (int b = 0; b < 256; ++b) {
        short want = 0;
        if (b < 0x20 && b != '\n' && b != '\r')
            want = -1;
        else if (b == '"' || b == '&' || b == '<' || b == '>' || b >= 0xA0)
            want = static_cast<short>(b);
        EXPECT_EQ(transtab[b], want) << "byte " << b;
    }
}

TEST(HtmlEscape, TranslatesByTable)
{
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a<b&c", "a&#60;b&#38;c"},
        {"say \"hi\"", "say &#34;hi&#34;"},
        {"<script>", "&#60;script&#62;"},
        {"a\tb", "ab"},               // tab is dropped
        {"\x01x\x1f\x0b\x0c", "x"},   // so are the other controls
        {"l1\r\nl2\n", "l1\r\nl2\n"}, // but not line ends
        {"\xe9t\xe9", "&#233;t&#233;"},
        {"\xa0\xff", "&#160;&#255;"},
        {"\x7f\x80\x9f", "\x7f\x80\x9f"}, // DEL and C1 bytes pass unchanged
        {"&#38;", "&#38;#38;"},           // escaping is not idempotent
    };
    for (const auto &c : cases)
        EXPECT_EQ(escaped(c.in), c.out) << c.in;
    // Long texts whose pieces straddle the writer's internal chunks.
    std::string in, out;
    for (int i = 0; i < 700; ++i) {
        in += "<x\t" + std::string(i % 5 == 0 ? 600 : i % 7, 'y');
        out += "&#60;x" + std::string(i % 5 == 0 ? 600 : i % 7, 'y');
    }
    EXPECT_EQ(escaped(in), out);
}

// Only a failed write of an unchanged byte is reported; references are
// written unchecked.
TEST(HtmlEscape, ReportsFailedWriteOfUnchangedByte)
{
    FILE *ro = std::fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(vyx_htmlescape("a", ro), -1);
    EXPECT_EQ(vyx_htmlescape("<\xe9\t", ro), 0);
    EXPECT_EQ(vyx_htmlescape("<a", ro), -1);
    EXPECT_EQ(vyx_htmlescape("", ro), 0);
    EXPECT_EQ(vyx_htmlescape(std::string(5000, '<').c_str(), ro), 0);
    EXPECT_EQ(vyx_htmlescape(std::string(5000, 'a').c_str(), ro), -1);
    std::fclose(ro);
}

namespace {

// An unbuffered stream that takes the first `limit` bytes written to it and
// refuses the rest, as a full disk or a closed pipe would.
class LimitedStream {
public:
    explicit LimitedStream(std::size_t limit) : limit_(limit)
    {
        cookie_io_functions_t io = {};
        io.write = [](void *c, const char *buf, std::size_t n) -> ssize_t {
            auto *self = static_cast<LimitedStream *>(c);
            std::size_t take = std::min(n, self->limit_ - self->got_.size());
            self->got_.append(buf, take);
            return static_cast<ssize_t>(take);
        };
        f_ = fopencookie(this, "w", io);
        setvbuf(f_, nullptr, _IONBF, 0);
    }
    ~LimitedStream() { std::fclose(f_); }
    LimitedStream(const LimitedStream &) = delete;
    LimitedStream &operator=(const LimitedStream &) = delete;
    FILE *get() const { return f_; }
    const std::string &got() const { return got_; }

private:
    std::size_t limit_;
    std::string got_;
    FILE *f_;
};

// Texts for writing onto a stream that fails part way: references next to
// unchanged bytes, and enough of both to cross the escaper's internal
// chunks, including a run of unchanged bytes longer than a chunk.
std::vector<std::string> partial_write_texts()
{
    std::string mixed;
    for (int i = 0; i < 120; ++i)
        mixed += i % 3 ? "<\xe9" : "ab\xff";
    return {"\x86\xff",
            "a<b",
            "<<<a",
            "\xe9t\xe9",
            "a\tb\x01<",
            mixed,
            std::string(700, 'x').append("<\xff").append(600, 'y')};
}

} // namespace

// Written byte by byte as the operation is described, a failed write of an
// unchanged byte gives -1 and a failed reference is not looked at. Gathering
// the output in chunks must not change that: for every point at which the
// stream starts failing, the result is -1 exactly when an unchanged byte
// lies at or beyond that point, and the bytes that arrived are the start of
// the full output.
TEST(HtmlEscape, FailingStreamReportsOnlyLostUnchangedBytes)
{
    for (const auto &text : partial_write_texts()) {
        std::string full;
        std::size_t last_unchanged_end = 0; // offset after the last one
        for (unsigned char c : text) {
            short e = transtab[c];
            if (e == 0) {
                full += static_cast<char>(c);
                last_unchanged_end = full.size();
            } else if (e > 0) {
                full += "&#" + std::to_string(e) + ";";
            }
        }
        for (std::size_t k = 0; k <= full.size() + 1; ++k) {
            LimitedStream out(k);
            int rc = vyx_htmlescape(text.c_str(), out.get());
            int want = last_unchanged_end > k ? -1 : 0;
            ASSERT_EQ(rc, want) << testing::PrintToString(text) << " k=" << k;
            EXPECT_EQ(out.got(), full.substr(0, out.got().size()));
            if (rc == 0) {
                EXPECT_EQ(out.got().size(), std::min(k, full.size()));
            }
        }
    }
}

TEST(HtmlEncode, NullWritesNothingAndSucceeds)
{
    std::string out = capture_stream([](FILE *f) {
        EXPECT_EQ(vyx_htmlencode(nullptr, f), 0);
        EXPECT_EQ(vyx_htmlencode("<", f), 0);
    });
    EXPECT_EQ(out, "&#60;");
}

TEST(HtmlUnescape, DecodesAcceptedNumbersOnly)
{
    const Case cases[] = {
        {"", ""},
        {"&#65;&#66;", "AB"},
        {"&#9;", "\t"},
        {"&#10;", "\n"},
        {"&#32;&#126;", " ~"},
        {"&#160;&#255;", "\xa0\xff"},
        {"&#0065;", "A"},              // leading zeros are digits too
        {"&#00000000000000065;", "A"}, // however many of them
        {"&#0;", "&#0;"},
        {"&#7;", "&#7;"},
        {"&#13;", "&#13;"}, // carriage return is refused
        {"&#31;", "&#31;"},
        {"&#127;", "&#127;"},
        {"&#159;", "&#159;"},
        {"&#256;", "&#256;"},
        {"&#300;", "&#300;"},
        {"&#x41;", "&#x41;"}, // no digits: number 0
        {"&#;", "&#;"},
        {"&#-65;", "&#-65;"},
        // Too long for 32 bits: left as text, never wrapped round to 65.
        {"&#4294967361;", "&#4294967361;"},
        {"&#99999999999;", "&#99999999999;"},
        {"&#2147483648;", "&#2147483648;"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(unescaped(c.in), c.out) << c.in;
}

TEST(HtmlUnescape, SemicolonRules)
{
    const Case cases[] = {
        {"&#65abc;", "A"}, // text before the semicolon is dropped
        {"&#65 ;x", "Ax"},
        {"&#65&#66;", "A"}, // even a second reference
        {"&#65", "&#65"},   // no semicolon later
        {"&#65 and more", "&#65 and more"},
        {"x;&#65;", "x;A"},       // a semicolon behind does not count
        {"&#7;&#65;", "&#7;A"},   // refused, then decoded after it
        {"&#300&#65;", "&#300A"}, // refused one passes through as text
        {"&#7&#66;", "&#7B"},
        {"&#66;;", "B;"},
        {"&#65;x&#", "Ax&#"}, // "&#" at the very end
    };
    for (const auto &c : cases)
        EXPECT_EQ(unescaped(c.in), c.out) << c.in;
}

TEST(HtmlUnescape, LeavesOtherAmpersandsAlone)
{
    const Case cases[] = {
        {"&amp;", "&amp;"},       // named references are not decoded
        {"&#65;&amp;", "A&amp;"}, // also after a decoded one
        {"a & b", "a & b"},       {"&", "&"},
        {"&&#65;", "&A"},         {"#65;", "#65;"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(unescaped(c.in), c.out) << c.in;
}

TEST(HtmlDecode, NullDoesNothing)
{
    vyx_htmldecode(nullptr);
    std::string s = "&#65;";
    vyx_htmldecode(s.data());
    EXPECT_STREQ(s.c_str(), "A");
}

// Escaping then unescaping gives back any text without tabs and control
// bytes: fixed texts, every such byte, and seeded random texts.
TEST(HtmlCodec, EscapeThenUnescapeRoundTrips)
{
    std::string every;
    for (int b = 1; b < 256; ++b)
        if (b >= 0x20 || b == '\n' || b == '\r')
            every += static_cast<char>(b);
    std::vector<std::string> texts = {
        "",      "plain", "<a href=\"x?a=1&b=2\">caf\xe9</a>",
        "&#65;", "&amp;", "line\r\nend\n",
        every,
    };
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, every.size() - 1);
    for (int i = 0; i < 200; ++i) {
        std::string t;
        for (int n = i % 40; n > 0; --n)
            t += every[pick(rng)];
        texts.push_back(t);
    }
    for (const auto &t : texts)
        EXPECT_EQ(unescaped(escaped(t)), t) << t;
}

// ---- escaping for UTF-8 pages ----------------------------------------------

namespace {

#define FFFD "\xef\xbf\xbd"

std::string escaped_utf8(const std::string &s)
{
    return capture_stream(
        [&](FILE *f) { EXPECT_EQ(vyx_htmlescape_utf8(s.c_str(), f), 0); });
}

using vyxtest::utf8;

} // namespace

TEST(HtmlEscapeUtf8, MarkupAndControls)
{
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"<a href=\"x?a=1&b=2\">it's</a>",
         "&lt;a href=&quot;x?a=1&amp;b=2&quot;&gt;it&#39;s&lt;/a&gt;"},
        {"&amp;", "&amp;amp;"},         // not idempotent, like any escaper
        {"a\tb\nc\r\n", "a\tb\nc\r\n"}, // kept
        {"\x01"
         "a\x08\x0b\x0c\x1b\x1f"
         "b\x7f",
         "ab"}, // dropped, DEL too
        {"\x7f<\x7f", "&lt;"},
        // C1 controls are characters in UTF-8, written as they are.
        {"\xc2\x85\xc2\x9f", "\xc2\x85\xc2\x9f"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escaped_utf8(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(HtmlEscapeUtf8, WellFormedPassesUnchanged)
{
    const char *const texts[] = {
        "Zo\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", // Zoé 日本
        "\xf0\x9f\x98\x80",                    // an emoji, four bytes
        "\xc2\x80\xdf\xbf",                    // U+0080, U+07FF
        "\xe0\xa0\x80\xed\x9f\xbf",            // U+0800, U+D7FF
        "\xee\x80\x80\xef\xbf\xbf",            // U+E000, U+FFFF
        "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",    // U+10000, U+10FFFF
        FFFD,                                  // itself a character
    };
    for (const char *t : texts)
        EXPECT_EQ(escaped_utf8(t), t) << testing::PrintToString(t);

    // Every scalar value from U+0080 on, and printable ASCII but the five.
    std::string all;
    for (char32_t c = 0x20; c <= 0x10FFFF; ++c) {
        if ((c >= 0x7F && c < 0x80) || (c >= 0xD800 && c <= 0xDFFF) ||
            c == '&' || c == '<' || c == '>' || c == '"' || c == '\'')
            continue;
        all += utf8(c);
    }
    EXPECT_TRUE(escaped_utf8(all) == all);
}

// Each maximal ill-formed subsequence gives one U+FFFD, as a browser
// decoding the page counts them; the byte that broke a sequence off is then
// read afresh.
TEST(HtmlEscapeUtf8, IllFormedBecomesReplacement)
{
    const Case cases[] = {
        // stray continuation bytes: one each
        {"\x80", FFFD},
        {"a\x80\xbf"
         "b",
         "a" FFFD FFFD "b"},
        // bytes that never start a sequence
        {"\xc0\xaf", FFFD FFFD}, // overlong '/' (C0, C1)
        {"\xc1\xbf", FFFD FFFD},
        {"\xf5\x80\x80\x80", FFFD FFFD FFFD FFFD},
        {"\xfe\xff", FFFD FFFD},
        // overlong forms: the lead is refused at its second byte
        {"\xe0\x80\xaf", FFFD FFFD FFFD},
        {"\xe0\x9f\xbf", FFFD FFFD FFFD},
        {"\xf0\x80\x80\xaf", FFFD FFFD FFFD FFFD},
        {"\xf0\x8f\xbf\xbf", FFFD FFFD FFFD FFFD},
        // surrogates, encoded as if they were characters
        {"\xed\xa0\x80", FFFD FFFD FFFD},
        {"\xed\xbf\xbf", FFFD FFFD FFFD},
        // beyond U+10FFFF
        {"\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD},
        // cut short: the lead and the continuation bytes that fitted are one
        {"\xc3", FFFD},
        {"\xe6\x97", FFFD},
        {"\xf0\x9f\x98", FFFD},
        {"\xc3"
         "a",
         FFFD "a"},
        {"\xe6\x97"
         "a",
         FFFD "a"},
        {"\xf0\x9f\x98"
         "<",
         FFFD "&lt;"},
        {"\xf0\x9f"
         "\xe6\x97\xa5",
         FFFD "\xe6\x97\xa5"},
        {"\xe6\xe6\x97\xa5", FFFD "\xe6\x97\xa5"},
        {"\xc3\x01"
         "a",
         FFFD "a"}, // the control is still dropped
        {"\xe6\x97\xf0\x9f\x98\x80", FFFD "\xf0\x9f\x98\x80"},
        // the mixed example of the Unicode standard
        {"a\xf1\x80\x80\xe1\x80\xc2"
         "b\x80"
         "c\x80\xbf"
         "d",
         "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
        // a Latin-1 text sent to the UTF-8 escaper by mistake
        {"Jos\xe9 \xe0 l'\xe9t\xe9",
         "Jos" FFFD " " FFFD " l&#39;" FFFD "t" FFFD},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escaped_utf8(c.in), c.out) << testing::PrintToString(c.in);
}

// Text is scanned many bytes at a time: each kind of byte that needs a look
// is found at every position of a long text.
TEST(HtmlEscapeUtf8, FindsEveryKindAtEveryOffset)
{
    const Case kinds[] = {
        {"<", "&lt;"},
        {"'", "&#39;"},
        {"\x01", ""},
        {"\x7f", ""},
        {"\t", "\t"},
        {"\n", "\n"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xe6\x97\xa5", "\xe6\x97\xa5"},
        {"\x80", FFFD},
        {"\xe6\x97", FFFD},
    };
    for (const auto &k : kinds) {
        for (std::size_t at = 0; at <= 40; ++at) {
            std::string a(at, 'a'), b(40 - at, 'b');
            EXPECT_EQ(escaped_utf8(a + k.in + b), a + k.out + b)
                << testing::PrintToString(k.in) << " at " << at;
        }
    }
}

// Unlike the Latin-1 escaper, every failed write counts, and the first one
// ends the call.
TEST(HtmlEscapeUtf8, AnyFailedWriteIsReported)
{
    std::string big;
    for (int i = 0; i < 200; ++i)
        big +=
            "x<\xc3\xa9\x80"
            "yz";
    const std::string texts[] = {
        "<", "a<b", "\x80", "caf\xc3\xa9", std::string(600, 'x').append("&"), big};
    for (const auto &t : texts) {
        const std::string full = escaped_utf8(t);
        for (std::size_t k = 0; k <= full.size(); ++k) {
            LimitedStream out(k);
            ASSERT_EQ(vyx_htmlescape_utf8(t.c_str(), out.get()),
                      k < full.size() ? -1 : 0)
                << testing::PrintToString(t) << " k=" << k;
            EXPECT_EQ(out.got(), full.substr(0, k));
        }
    }
}

TEST(HtmlEncodeUtf8, NullWritesNothingAndSucceeds)
{
    std::string out = capture_stream([](FILE *f) {
        EXPECT_EQ(vyx_htmlencode_utf8(nullptr, f), 0);
        EXPECT_EQ(vyx_htmlencode_utf8("<\xc3\xa9", f), 0);
    });
    EXPECT_EQ(out, "&lt;\xc3\xa9");
}
