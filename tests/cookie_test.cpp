// Set-Cookie lines with Max-Age, HttpOnly and SameSite, byte for byte, and
// the round trip of any name and value through vyx's own cookie reader.
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "vyx.h"

using vyxtest::capture_stdout;

namespace {

std::string set_cookie(const char *name, const char *value, long max_age,
                       const char *path, const char *domain, int flags)
{
    return capture_stdout([&] {
        EXPECT_EQ(vyx_set_cookie(name, value, max_age, path, domain, flags), 0);
    });
}

// "name=value" of a line written by vyx_set_cookie.
std::string pair_of(const std::string &line)
{
    const std::string head = "Set-Cookie: ";
    EXPECT_EQ(line.compare(0, head.size(), head), 0) << line;
    std::size_t end = line.find_first_of(";\n", head.size());
    return line.substr(head.size(), end - head.size());
}

// The pairs vyx_parsecookiebuf reads from a Cookie header.
std::vector<std::pair<std::string, std::string>>
parsed(const std::string &header)
{
    std::vector<char> buf(header.begin(), header.end());
    buf.push_back('\0');
    vyxlist *list = vyx_newlist();
    EXPECT_EQ(vyx_parsecookiebuf(list, buf.data()), 0);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (vyxnode *n = vyx_firstnode(list); n; n = vyx_nextnode(list))
        pairs.emplace_back(n->name, static_cast<const char *>(n->value));
    vyx_freedata(list);
    std::free(list);
    return pairs;
}

} // namespace

TEST(SetCookie, WritesLineByteForByte)
{
    const struct {
        const char *name, *value;
        long max_age;
        const char *path, *domain;
        int flags;
        const char *line;
    } cases[] = {
        {"id", "42", -1, nullptr, nullptr, 0, "Set-Cookie: id=42\n"},
        {"", "", -1, nullptr, nullptr, 0, "Set-Cookie: =\n"},
        {"id", "42", 0, nullptr, nullptr, 0, "Set-Cookie: id=42; Max-Age=0\n"},
        {"id", "42", 3600, "/", "example.org",
         VYX_SECURE | VYX_HTTPONLY | VYX_SAMESITE_STRICT,
         "Set-Cookie: id=42; Max-Age=3600; Path=/; Domain=example.org; "
         "Secure; HttpOnly; SameSite=Strict\n"},
        {"id", "42", -1, "/", nullptr, VYX_HTTPONLY | VYX_SAMESITE_LAX,
         "Set-Cookie: id=42; Path=/; HttpOnly; SameSite=Lax\n"},
        {"id", "42", -1, nullptr, "d.org", VYX_SECURE,
         "Set-Cookie: id=42; Domain=d.org; Secure\n"},
        // None needs Secure; when several are asked, the strictest wins.
        {"id", "42", -1, nullptr, nullptr, VYX_SAMESITE_NONE,
         "Set-Cookie: id=42; Secure; SameSite=None\n"},
        {"id", "42", -1, nullptr, nullptr,
         VYX_SAMESITE_NONE | VYX_SAMESITE_LAX | VYX_SAMESITE_STRICT,
         "Set-Cookie: id=42; Secure; SameSite=Strict\n"},
        {"id", "42", -1, nullptr, nullptr, VYX_SAMESITE_NONE | VYX_SAMESITE_LAX,
         "Set-Cookie: id=42; Secure; SameSite=Lax\n"},
        {"id", "42", -1, nullptr, nullptr, 32 | 64 | 1024,
         "Set-Cookie: id=42\n"}, // unknown flags are ignored
        // Max-Age: negative leaves it out; past 400 days it is capped.
        {"id", "42", -7, nullptr, nullptr, 0, "Set-Cookie: id=42\n"},
        {"id", "42", LONG_MIN, nullptr, nullptr, 0, "Set-Cookie: id=42\n"},
        {"id", "42", 34560000, nullptr, nullptr, 0,
         "Set-Cookie: id=42; Max-Age=34560000\n"},
        {"id", "42", 34560001, nullptr, nullptr, 0,
         "Set-Cookie: id=42; Max-Age=34560000\n"},
        {"id", "42", LONG_MAX, nullptr, nullptr, 0,
         "Set-Cookie: id=42; Max-Age=34560000\n"},
        // Whatever could end the value or the header is encoded.
        {"sid", "a\r\nX-Injected: 1", -1, "/", nullptr, 0,
         "Set-Cookie: sid=a%0D%0AX-Injected:%201; Path=/\n"},
        {"a b;c=d", "x;y=z", -1, nullptr, nullptr, 0,
         "Set-Cookie: a%20b%3Bc%3Dd=x%3By=z\n"},
        {"n", "\"q\",\\\t", -1, nullptr, nullptr, 0,
         "Set-Cookie: n=%22q%22%2C%5C%09\n"},
        {"n", "100%+1", -1, nullptr, nullptr, 0, "Set-Cookie: n=100%25%2B1\n"},
        {"(x)", "Zo\xc3\xa9\x7f", -1, nullptr, nullptr, 0,
         "Set-Cookie: %28x%29=Zo%C3%A9%7F\n"},
        // Token characters in a name, cookie octets in a value, unchanged.
        {"!#$&'*-.^_`|~09AZaz", "!#$&'()*-./:<=>?@[]^_`{|}~", -1, nullptr,
         nullptr, 0,
         "Set-Cookie: !#$&'*-.^_`|~09AZaz=!#$&'()*-./:<=>?@[]^_`{|}~\n"},
        // Path and domain: only controls, DEL and ';' are encoded.
        {"a", "b", -1, "/x;y\r\nSet-Cookie: evil=1", "d.org;\x7f\x01", 0,
         "Set-Cookie: a=b; Path=/x%3By%0D%0ASet-Cookie: evil=1; "
         "Domain=d.org%3B%7F%01\n"},
        {"a", "b", -1, "/caf\xc3\xa9 %20", "", 0,
         "Set-Cookie: a=b; Path=/caf\xc3\xa9 %20; Domain=\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(set_cookie(c.name, c.value, c.max_age, c.path, c.domain,
                             c.flags),
                  c.line)
            << c.name << " " << testing::PrintToString(c.value);
}

TEST(SetCookie, NullNameOrValueWritesNothingAndSetsCode14)
{
    for (int which = 0; which < 2; ++which) {
        vyxerrno = 0;
        int rc = 0;
        std::string out = capture_stdout([&] {
            rc = which ? vyx_set_cookie("a", nullptr, 1, "/", "d", 31)
                       : vyx_set_cookie(nullptr, "v", 1, "/", "d", 31);
        });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(vyxerrno, 14);
        EXPECT_EQ(out, "");
    }
}

// Every byte value (the zero byte ends a text, so 1..255), alone, at either
// end of a text and all together, comes back from the cookie reader exactly
// as it was set, both as the name and as the value.
TEST(SetCookie, RoundTripsEveryByteThroughTheReader)
{
    std::vector<std::string> texts;
    std::string all;
    for (int b = 1; b < 256; ++b) {
        const std::string c(1, static_cast<char>(b));
        texts.push_back(c + "in" + c + c);
        all += c;
    }
    texts.push_back(all);
    texts.push_back(" leading and trailing ");
    std::string header; // all of them as a browser sends them back
    for (const auto &t : texts) {
        std::string pair = pair_of(
            set_cookie(t.c_str(), t.c_str(), 60, "/", nullptr, VYX_HTTPONLY));
        auto got = parsed(pair);
        ASSERT_EQ(got.size(), 1u) << pair;
        EXPECT_EQ(got[0].first, t) << pair;
        EXPECT_EQ(got[0].second, t) << pair;
        header += (header.empty() ? "" : "; ") + pair;
    }
    auto got = parsed(header);
    ASSERT_EQ(got.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(got[i].second, texts[i]) << i;
}
