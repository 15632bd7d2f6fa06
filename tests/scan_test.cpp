// The vector scans against their scalar twins: every path this machine can
// run must give the twin's results, byte for byte, on every input.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/scan.h"

namespace {

using scan::Path;

std::vector<Path> vector_paths()
{
    std::vector<Path> v;
    for (Path p : {Path::Sse2, Path::Avx2, Path::Avx512})
        if (scan::available(p))
            v.push_back(p);
    return v;
}

// The decoder's modes as the callers use them: the URL decoders (no stop,
// with and without '+'), form values (stop '&') and cookie values (';').
struct Mode {
    char stop;
    bool plus;
};
constexpr Mode modes[] = {
    {'\0', false}, {'\0', true}, {'&', true}, {';', true}, {'=', false}};

// All a decoding run leaves: the output, where reading stopped, the flag,
// and the whole buffer, which must keep every byte from the stop on.
struct Outcome {
    std::string out;
    std::size_t stopped;
    bool suspicious;
    std::string tail;

    bool operator==(const Outcome &) const = default;
};

Outcome decode(Path path, const std::string &text, Mode m)
{
    std::vector<char> buf(text.begin(), text.end());
    const char *end = buf.data() + buf.size();
    scan::Decoded d = scan::decode_on(path, buf.data(), buf.data(), end, m.stop,
                                      m.plus);
    auto at = static_cast<std::size_t>(d.r - buf.data());
    return {std::string(buf.data(), d.w), at, d.suspicious,
            std::string(d.r, end)};
}

std::string show(const std::string &s)
{
    std::string o;
    for (unsigned char c : s) {
        char hex[8];
        std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x",
                      c);
        o += hex;
    }
    return o;
}

// Every path agrees with the twin on text in every mode; the twin itself
// never writes past where it stopped (the text from there is unchanged).
void expect_agree(const std::string &text)
{
    for (const Mode &m : modes) {
        Outcome want = decode(Path::Scalar, text, m);
        ASSERT_EQ(want.tail, text.substr(want.stopped)) << show(text);
        for (Path p : vector_paths())
            ASSERT_EQ(decode(p, text, m), want)
                << "path " << static_cast<int>(p) << " stop "
                << static_cast<int>(m.stop) << " plus " << m.plus << " on "
                << show(text);
    }
    for (Path p : vector_paths()) {
        const char *b = text.data(), *e = b + text.size();
        for (auto [x, y] : {std::pair{'&', '='}, {';', '='}, {'%', '\0'}})
            ASSERT_EQ(scan::find2_on(p, b, e, x, y),
                      scan::find2_scalar(b, e, x, y))
                << show(text);
        for (char c : {'&', text.empty() ? 'x' : text[0]})
            ASSERT_EQ(scan::skip_on(p, b, e, c), scan::skip_scalar(b, e, c))
                << show(text);
        ASSERT_EQ(scan::json_special_on(p, b, e),
                  scan::json_special_scalar(b, e))
            << show(text);
    }
}

TEST(Scan, ScalarTwinDecodesAsDocumented)
{
    using namespace std::string_literals;
    struct Case {
        std::string in;
        Mode mode;
        std::string out;
        std::size_t stopped;
        bool suspicious;
    } cases[] = {
        {"a%41b", {'\0', false}, "aAb", 5, false},
        {"a+b%2B", {'\0', true}, "a b+", 6, false}, // a decoded '+' stays
        {"a+b", {'\0', false}, "a+b", 3, false},
        {"%4", {'\0', false}, "%4", 2, true}, // too short
        {"%4g", {'\0', false}, "%4g", 3, true},
        {"%2f", {'\0', false}, "/", 3, true},
        {"%00x", {'\0', false}, "\0x"s, 4, true},  // the zero byte is data
        {"x%26y&z", {'&', true}, "x&y", 5, false}, // a decoded stop is text
        {"%4&1", {'&', true}, "%4", 2, true},      // digits never cross it
        {"ab;c", {';', true}, "ab", 2, false},
        {"%%41", {'\0', false}, "%A", 4, true},
    };
    for (const Case &c : cases) {
        Outcome r = decode(Path::Scalar, c.in, c.mode);
        EXPECT_EQ(r.out, c.out) << c.in;
        EXPECT_EQ(r.stopped, c.stopped) << c.in;
        EXPECT_EQ(r.suspicious, c.suspicious) << c.in;
    }
}

// Each byte value at each offset of texts that end on, just before and just
// after vector edges, alone and as the first or second digit of an escape.
// One test per length, so that the longest, the costliest under valgrind,
// run side by side.
class EveryByte : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EveryByte, VectorPathsAgreeWithTheTwinAtEveryOffset)
{
    if (vector_paths().empty())
        GTEST_SKIP() << "no vector path on this machine";
    const std::size_t len = GetParam();
    for (std::size_t pos = 0; pos < len; ++pos) {
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            std::string alone(len, 'x');
            alone[pos] = c;
            expect_agree(alone);
            // Escapes all around, so that the gap between reading and
            // writing differs from one offset to the next.
            std::string first(len, 'a');
            for (std::size_t i = 0; i + 3 <= len; i += 7)
                first.replace(i, 3, "%41");
            first[pos] = '%';
            if (pos + 1 < len)
                first[pos + 1] = c;
            expect_agree(first);
            std::string second(len, '+');
            second[pos] = '%';
            if (pos + 1 < len)
                second[pos + 1] = '4';
            if (pos + 2 < len)
                second[pos + 2] = c;
            expect_agree(second);
        }
    }
}

// Each vector width W is met at W - 1 .. W + 3 (the kernels want W + 2
// bytes), and beyond it with a second block.
INSTANTIATE_TEST_SUITE_P(Scan, EveryByte,
                         ::testing::Values(15u, 16u, 17u, 18u, 19u, 31u, 33u,
                                           34u, 35u, 63u, 65u, 66u, 67u, 80u,
                                           130u, 140u),
                         [](const auto &info) {
                             return "length" + std::to_string(info.param);
                         });

TEST(Scan, VectorPathsAgreeWithTheTwinOnRandomText)
{
    if (vector_paths().empty())
        GTEST_SKIP() << "no vector path on this machine";
    std::mt19937 rng(20);
    // Dense in what the scans look for, with a few bytes of every kind.
    const std::string alphabet = "%%%%+&&;;==04aAfFgG/ \x00\x80\xff";
    for (int round = 0; round < 4000; ++round) {
        std::string text(rng() % 300, ' ');
        for (char &c : text)
            c = rng() % 8 == 0 ? static_cast<char>(rng())
                               : alphabet[rng() % alphabet.size()];
        expect_agree(text);
    }
}

TEST(Scan, VectorPathsAgreeWithTheTwinOnTheFuzzCorpora)
{
    if (vector_paths().empty())
        GTEST_SKIP() << "no vector path on this machine";
    namespace fs = std::filesystem;
    int files = 0;
    for (const char *target : {"form", "cookie", "urlunescape", "request",
                               "list", "multipart", "escape"}) {
        fs::path dir = fs::path(VYX_SOURCE_DIR) / "fuzz" / "corpus" / target;
        if (!fs::is_directory(dir))
            continue;
        for (const auto &f : fs::directory_iterator(dir)) {
            std::ifstream in(f.path(), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            expect_agree(text);
            ++files;
        }
    }
    EXPECT_GT(files, 0);
}

} // namespace
