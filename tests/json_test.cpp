// The streaming JSON writer: escapes and UTF-8 repairs, numbers, structure,
// and refusals that leave the text well-formed.
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "memstream.h"
#include "support.h"

namespace {

using vyxtest::capture_stream;

// What the calls wrote up to and with vyx_json_close(), and what that
// returned.
struct Written {
    std::string text;
    int closed;
};

// The writer is opened, used and closed inside the capture, so the text includes whatever closing
// adds. ASSERT_NE returns from the enclosing function and needs it to return void. Here it leaves
// only the capture lambda: a failed open yields a recorded failure, empty text and the initial 0
// in closed.
Written write_json(const std::function<void(vyxjson *)> &calls)
{
    int closed = 0;
    std::string text = capture_stream([&](FILE *f) {
        vyxjson *j = vyx_json_open(f);
        ASSERT_NE(j, nullptr);
        calls(j);
        closed = vyx_json_close(j);
    });
    return {text, closed};
}

// Writes the bytes as the single top-level value, hence the null key. The length is passed along,
// so a zero byte is part of the text and does not end it. The result includes the surrounding
// quotes.
std::string string_json(const std::string &bytes)
{
    return write_json([&](vyxjson *j) {
               vyx_json_stringn(j, nullptr, bytes.data(), bytes.size());
           })
        .text;
}

// U+FFFD in UTF-8, three bytes long. The writer puts one in place of each ill-formed piece.
const std::string fffd = "\xEF\xBF\xBD";

TEST(JsonString, EscapesAndRepairsAtEveryOffset)
{
    using namespace std::string_literals;
    // The inputs are std::string rather than char pointers because one of them starts with a zero
    // byte. The s suffix on that literal keeps it, where a conversion from a plain pointer would
    // stop there and give an empty string.
    struct Case {
        const char *what;
        std::string in, out;
    } cases[] = {
        {"plain", "abc", "abc"},
        {"short escapes", "\"\\\b\f\n\r\t", R"(\"\\\b\f\n\r\t)"},
        {"other control bytes", "\0\x01\x1f"s, R"(\u0000\u0001\u001f)"},
        {"delete and slash stay", "\x7f/", "\x7f/"},
        {"markup", "</script>&", R"(\u003c/script\u003e\u0026)"},
        {"line and paragraph separators", "\u2028\u2029",
         R"(\u2028\u2029)"},
        {"their neighbours stay", "\u2027\u202a", "\u2027\u202a"},
        {"well-formed two to four bytes", "é日本😀", "é日本😀"},
        {"stray continuation byte", "\x80", fffd},
        {"two stray bytes", "\xbf\x80", fffd + fffd},
        {"overlong two bytes", "\xc0\xaf", fffd + fffd},
        {"overlong three bytes", "\xe0\x80\xaf", fffd + fffd + fffd},
        {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"never a lead", "\xf5\xff", fffd + fffd},
        {"three bytes cut short", "\xe6\x97", fffd},
        {"three bytes cut by ASCII", "\xe6\x97" "a", fffd + "a"},
        {"four bytes cut short", "\xf0\x9f\x98", fffd},
        {"four bytes cut by a quote", "\xf0\x9f\x98\"", fffd + "\\\""},
        {"separator cut short", "\xe2\x80", fffd},
        {"lead then lead", "\xe6\xe6\x97\xa5", fffd + "\xe6\x97\xa5"},
    };
    // Each case alone and inside runs of plain text that put it on either
    // side of a vector's edge and across the writer's buffer.
    for (const Case &c : cases)
        for (std::size_t pad : {0, 1, 15, 31, 33, 64, 2047, 4095, 5000}) {
            // The padding goes on both sides. With padding 0 a sequence cut short is ended by the
            // end of the text, with any other padding by an 'x', and both must give the same
            // repair. The padding in front also moves the case to a new offset.
            std::string x(pad, 'x');
            EXPECT_EQ(string_json(x + c.in + x), "\"" + x + c.out + x + "\"")
                << c.what << ", padding " << pad;
        }
}

TEST(JsonString, LongTextInOneScriptIsCopiedWhole)
{
    // Nine characters of three bytes each make 27 bytes a round, so the loop stops after 3704
    // rounds at 100008 bytes. Each character therefore starts at a multiple of 3, which the index
    // used below relies on.
    std::string japanese;
    while (japanese.size() < 100000)
        japanese += "日本語のテキスト、";
    EXPECT_EQ(string_json(japanese), "\"" + japanese + "\"");
    // 50002 is 3 * 16667 + 1, the middle byte of the character that starts at 50001. Overwriting
    // it leaves the lead at 50001 cut short by an ASCII letter and the byte at 50003 as a stray
    // continuation byte.
    std::string broken = japanese;
    // Inside a character: its lead and its last byte each become U+FFFD.
    broken[50002] = 'a';
    std::string fixed = string_json(broken);
    // Two quotes are added, and two single bytes each give way to a three-byte U+FFFD: 100008 + 2
    // + 6 - 2 = 100014.
    EXPECT_EQ(fixed.size(), broken.size() + 2 + 2 * 3 - 2);
    EXPECT_NE(fixed.find(fffd + "a"), std::string::npos);
}

std::string double_json(double v)
{
    return write_json([&](vyxjson *j) { vyx_json_double(j, nullptr, v); }).text;
}

TEST(JsonNumbers, DoublesInTheirShortestForm)
{
    // The pairs 1e20 and 1e21, and 1e-6 and 1e-7, pin down where plain decimals give way to an
    // exponent on either side. Negative zero must keep its sign, and the smallest and largest
    // values check the ends of the range.
    struct Case {
        double v;
        const char *out;
    } cases[] = {
        {0.1, "0.1"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {-0.0, "-0"},
        {0.0, "0"},
        {1.0, "1"},
        {-2.5, "-2.5"},
        {4.35, "4.35"},
        {123.456, "123.456"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3, "0.3333333333333333"},
        {9007199254740992.0, "9007199254740992"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {DBL_MIN, "2.2250738585072014e-308"},
        {2.225073858507201e-308, "2.225073858507201e-308"}, // subnormal
        {-1e-320, "-1e-320"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(double_json(c.v), c.out) << c.out;
}

// Any double reads back as itself, and one significant digit less would
// not: the form is the shortest.
TEST(JsonNumbers, RandomDoublesReadBackAndAreShortest)
{
    // The fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937_64 rng(26);
    for (int i = 0; i < 20000; ++i) {
        // Random bits rather than random values: this spreads the numbers over the whole range of
        // exponents, tiny and huge alike. The bits are copied with memcpy because reading them
        // through a cast pointer would be undefined behaviour.
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // Every fourth number is replaced by one from 0 to 1999.999 in steps of a thousandth.
        // Random bits would hardly ever give a number with so few digits.
        if (i % 4 == 0) // numbers with few digits take another path
            v = static_cast<double>(rng() % 2000000) / 1000;
        // Some bit patterns are NaN or an infinity, which the writer refuses, so there would be no
        // number to read back.
        if (!std::isfinite(v))
            continue;
        std::string out = double_json(v);
        ASSERT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
        // The significant digits: no sign, point, leading or trailing zero.
        std::string digits;
        // Without an exponent find() gives npos and substr() takes the whole text; with one, its
        // digits are left out. A zero counts only once another digit has been seen, so "0.0305"
        // gives "305", and zero itself gives an empty string.
        for (char c : out.substr(0, out.find('e')))
            if (c >= '0' && c <= '9' && (c != '0' || !digits.empty()))
                digits += c;
        // Zeros at the end only hold the place: "1500" comes down to "15", two significant digits.
        while (digits.size() > 1 && digits.back() == '0')
            digits.pop_back();
        // A single digit cannot be shortened, and zero has none left here, so both skip the check.
        if (digits.size() > 1) {
            char shorter[64];
            // %e prints one digit before the point and as many after it as the precision says, so
            // size - 2 gives one significant digit fewer than the writer used. For 1500 the digits
            // are "15", the precision is 0, and the result "2e+03" reads back as 2000, not 1500.
            std::snprintf(shorter, sizeof shorter, "%.*e",
                          static_cast<int>(digits.size()) - 2, v);
            ASSERT_NE(std::strtod(shorter, nullptr), v)
                << out << " is not the shortest: " << shorter;
        }
    }
}

TEST(JsonNumbers, IntegersAndBooleans)
{
    // The array is never ended here, so its closing bracket comes from vyx_json_close(). A boolean
    // of 2 must come out as true: any value but 0 counts, and the number itself is not written.
    Written w = write_json([](vyxjson *j) {
        vyx_json_array(j, nullptr);
        vyx_json_int(j, nullptr, 0);
        vyx_json_int(j, nullptr, -1);
        vyx_json_int(j, nullptr, LLONG_MIN);
        vyx_json_int(j, nullptr, LLONG_MAX);
        vyx_json_bool(j, nullptr, 2);
        vyx_json_bool(j, nullptr, 0);
        vyx_json_null(j, nullptr);
    });
    EXPECT_EQ(w.text, "[0,-1,-9223372036854775808,9223372036854775807,"
                      "true,false,null]");
    EXPECT_EQ(w.closed, 0);
}

TEST(JsonStructure, NestedMembersWithEscapedKeys)
{
    Written w = write_json([](vyxjson *j) {
        EXPECT_EQ(vyx_json_object(j, nullptr), 0);
        EXPECT_EQ(vyx_json_string(j, "name", "Ada"), 0);
        // A null string is written as the value null, not refused, and keys are escaped in the
        // same way as texts.
        EXPECT_EQ(vyx_json_string(j, "<\"k\">", nullptr), 0);
        EXPECT_EQ(vyx_json_array(j, "tags"), 0);
        EXPECT_EQ(vyx_json_object(j, nullptr), 0);
        EXPECT_EQ(vyx_json_end(j), 0);
        EXPECT_EQ(vyx_json_array(j, nullptr), 0);
        EXPECT_EQ(vyx_json_end(j), 0);
        EXPECT_EQ(vyx_json_double(j, nullptr, 2.5), 0);
        EXPECT_EQ(vyx_json_end(j), 0);
        // An empty key is a valid key; only a null pointer means that there is none. Two objects
        // are open at this point, and leaving them so is no error: closing still returns 0.
        EXPECT_EQ(vyx_json_object(j, ""), 0);
        // Left open: closing closes it and the top.
    });
    EXPECT_EQ(w.text, R"({"name":"Ada","\u003c\"k\"\u003e":null,)"
                      R"("tags":[{},[],2.5],"":{}})");
    EXPECT_EQ(w.closed, 0);
}

TEST(JsonStructure, EachCallReachesTheStreamBeforeItReturns)
{
    // The bars go straight onto the same stream, between the writer's calls. If the writer held
    // back any output past the end of a call, a bar would come out ahead of it.
    std::string text = capture_stream([](FILE *f) {
        vyxjson *j = vyx_json_open(f);
        vyx_json_array(j, nullptr);
        std::fputs("|", f);
        vyx_json_string(j, nullptr, "a");
        std::fputs("|", f);
        vyx_json_close(j);
    });
    EXPECT_EQ(text, "[|\"a\"|]");
}

TEST(JsonStructure, NullStreamWritesTheRequestsOutput)
{
    std::string out = vyxtest::capture_stdout([] {
        vyxjson *j = vyx_json_open(nullptr);
        vyx_json_bool(j, nullptr, 1);
        EXPECT_EQ(vyx_json_close(j), 0);
    });
    EXPECT_EQ(out, "true");
}

TEST(JsonRefusals, NothingWrittenAndTheTextStaysValid)
{
    // Each case brings the writer into a valid state with before, then makes one call that must
    // fail. The text afterwards must be what before alone would have given, completed by closing.
    // Where nothing was written at all, that is null.
    struct Case {
        const char *what;
        std::function<void(vyxjson *)> before;
        std::function<int(vyxjson *)> refused;
        const char *detail; // part of vyx_errdetail()
        const char *text;   // after closing
    } cases[] = {
        {"key in an array", [](vyxjson *j) { vyx_json_array(j, nullptr); },
         [](vyxjson *j) { return vyx_json_int(j, "k", 1); }, "array", "[]"},
        {"key at the top", [](vyxjson *) {},
         [](vyxjson *j) { return vyx_json_object(j, "k"); }, "top-level",
         "null"},
        {"no key in an object",
         [](vyxjson *j) { vyx_json_object(j, nullptr); },
         [](vyxjson *j) { return vyx_json_string(j, nullptr, "v"); },
         "needs a key", "{}"},
        {"second top-level value",
         [](vyxjson *j) { vyx_json_int(j, nullptr, 1); },
         [](vyxjson *j) { return vyx_json_array(j, nullptr); }, "complete",
         "1"},
        {"end with nothing open", [](vyxjson *j) { vyx_json_null(j, nullptr); },
         [](vyxjson *j) { return vyx_json_end(j); }, "no object or array",
         "null"},
        {"NaN", [](vyxjson *j) { vyx_json_object(j, nullptr); },
         [](vyxjson *j) { return vyx_json_double(j, "x", std::nan("")); },
         "NaN", "{}"},
        {"infinity", [](vyxjson *j) { vyx_json_array(j, nullptr); },
         [](vyxjson *j) { return vyx_json_double(j, nullptr, -HUGE_VAL); },
         "infinities", "[]"},
        {"NaN with a wrong key: the key is named",
         [](vyxjson *j) { vyx_json_array(j, nullptr); },
         [](vyxjson *j) { return vyx_json_double(j, "x", std::nan("")); },
         "array", "[]"},
        {"nesting at level 65",
         [](vyxjson *j) {
             // The 64 arrays must all be accepted, so that the object that follows is the 65th
             // level and the first to be refused.
             for (int i = 0; i < 64; ++i)
                 ASSERT_EQ(vyx_json_array(j, nullptr), 0) << i;
         },
         [](vyxjson *j) { return vyx_json_object(j, nullptr); }, "64",
         nullptr},
    };
    for (const Case &c : cases) {
        std::string detail;
        Written w = write_json([&](vyxjson *j) {
            c.before(j);
            // Cleared after the preparation, so that the code checked next comes from the refused
            // call.
            vyxerrno = 0;
            EXPECT_EQ(c.refused(j), -1) << c.what;
            EXPECT_EQ(vyxerrno, 1) << c.what;
            EXPECT_EQ(vyxsyserr, EINVAL) << c.what;
            detail = vyx_errdetail();
        });
        EXPECT_NE(detail.find(c.detail), std::string::npos)
            << c.what << ": " << detail;
        // A null text stands for the nesting case, whose 64 opened arrays closing has to end one
        // by one.
        std::string want = c.text ? c.text
                                  : std::string(64, '[') + std::string(64, ']');
        EXPECT_EQ(w.text, want) << c.what;
        // Closing reports the refusal again, with its detail.
        EXPECT_EQ(w.closed, -1) << c.what;
        EXPECT_EQ(vyxerrno, 1) << c.what;
        EXPECT_EQ(vyx_errdetail(), detail) << c.what;
    }
}

TEST(JsonRefusals, ClosingWithNoValueWritesNull)
{
    // A writer closed without a value still leaves a valid JSON text, but the caller is told with
    // -1 that nothing was written.
    vyxerrno = 0;
    Written w = write_json([](vyxjson *) {});
    EXPECT_EQ(w.text, "null");
    EXPECT_EQ(w.closed, -1);
    EXPECT_EQ(vyxerrno, 1);
    EXPECT_EQ(vyxsyserr, EINVAL);
}

TEST(JsonRefusals, NullWriterSetsCode14)
{
    // A missing writer is checked before the value: NaN gives code 14 here, not the 1 it gives
    // with a writer.
    const std::function<int()> calls[] = {
        [] { return vyx_json_object(nullptr, nullptr); },
        [] { return vyx_json_array(nullptr, nullptr); },
        [] { return vyx_json_end(nullptr); },
        [] { return vyx_json_string(nullptr, nullptr, "a"); },
        [] { return vyx_json_string(nullptr, nullptr, nullptr); },
        [] { return vyx_json_stringn(nullptr, nullptr, "a", 1); },
        [] { return vyx_json_int(nullptr, nullptr, 1); },
        [] { return vyx_json_double(nullptr, nullptr, 1); },
        [] { return vyx_json_double(nullptr, nullptr, std::nan("")); },
        [] { return vyx_json_bool(nullptr, nullptr, 1); },
        [] { return vyx_json_null(nullptr, nullptr); },
        [] { return vyx_json_close(nullptr); },
    };
    int i = 0;
    for (const auto &call : calls) {
        vyxerrno = 0;
        EXPECT_EQ(call(), -1) << i;
        EXPECT_EQ(vyxerrno, 14) << i++;
    }
}

TEST(JsonFailures, FailedWriteIsReportedByClose)
{
    // On Linux this device opens normally and fails each write with ENOSPC. Buffering is turned
    // off, before anything is written, so that the error arises during the writer's own calls and
    // not at a later flush.
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    vyxjson *j = vyx_json_open(full);
    EXPECT_EQ(vyx_json_array(j, nullptr), 0); // the call is not refused
    EXPECT_EQ(vyx_json_int(j, nullptr, 1), 0);
    // Cleared so that the code must be set by closing, which has to remember a write that failed
    // in an earlier call.
    vyxerrno = 0;
    EXPECT_EQ(vyx_json_close(j), -1);
    EXPECT_EQ(vyxerrno, 1);
    EXPECT_EQ(vyxsyserr, ENOSPC);
    // Closing the writer does not close the stream, which stays with the caller.
    std::fclose(full);
}

TEST(JsonFailures, OutOfMemoryOnOpen)
{
    // Set right before the open and put back to 0 right after it, so that the forced failure does
    // not reach into later tests.
    vyx_fail_alloc_at(1);
    vyxerrno = 0;
    EXPECT_EQ(vyx_json_open(nullptr), nullptr);
    vyx_fail_alloc_at(0);
    EXPECT_EQ(vyxerrno, 1);
    EXPECT_EQ(vyxsyserr, ENOMEM);
}

} // namespace
