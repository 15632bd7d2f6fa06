// Form data and cookie header parsing into lists.
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A list and the buffer its pairs point into, released together.
struct Parsed {
    // The names and values in the list are pointers into this buffer, so it must live at least as
    // long as the list and must not be resized after parsing.
    std::vector<char> buf;
    vyxlist *list = nullptr;
    int result = 0;

    // The text is copied by its length, which keeps embedded zero bytes, and gets its terminator
    // before data() is taken, because push_back may move the buffer. The parse function is a
    // parameter so that forms and cookies share this setup.
    Parsed(const std::string &text, int (*parse)(vyxlist *, char *))
        : buf(text.begin(), text.end())
    {
        buf.push_back('\0');
        list = vyx_newlist();
        result = parse(list, buf.data());
    }
    ~Parsed()
    {
        // vyx_freedata releases what the list holds but not the list itself, hence the separate
        // free. buf goes only after this body has run, as members are destroyed last, so no node
        // outlives its text.
        vyx_freedata(list);
        std::free(list);
    }
    // A copy would free the same list a second time, and its nodes would still point into the
    // other object's buffer.
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;

    // Copies each name and value into strings of its own, so the result can be returned after the
    // Parsed object is gone. Node values are untyped pointers, and the cast holds because both
    // parsers store text there.
    Pairs pairs() const
    {
        Pairs out;
        for (vyxnode *n = list->head; n; n = n->next)
            out.emplace_back(n->name, static_cast<const char *>(n->value));
        return out;
    }
};

Pairs form(const std::string &text)
{
    Parsed p(text, vyx_parsecgibuf);
    EXPECT_EQ(p.result, 0) << text;
    return p.pairs();
}

Pairs cookies(const std::string &text)
{
    Parsed p(text, vyx_parsecookiebuf);
    EXPECT_EQ(p.result, 0) << text;
    return p.pairs();
}

std::string decoded(std::string s, bool plus_too)
{
    // Works on a terminated copy because the decoders change the text in place. The result is
    // built from a C string and so stops at the first zero byte: %00x comes back empty, just as a
    // reader of the parsed list would see it.
    std::vector<char> b(s.begin(), s.end());
    b.push_back('\0');
    if (plus_too)
        vyx_urldecode(b.data());
    else
        vyx_urlunescape(b.data());
    return b.data();
}

// The two syntaxes written with plain string operations, as models.
Pairs model_form(std::string text)
{
    // Every plus sign becomes a blank before any splitting or decoding, so an escaped plus
    // survives: a=%2B+ first turns into a=%2B with a blank after it, and then decodes to a plus
    // and a blank.
    for (char &c : text)
        if (c == '+')
            c = ' ';
    Pairs out;
    std::size_t start = 0;
    // A piece without an equals sign is dropped, which covers the empty pieces between doubled
    // separators. After a final separator start equals the size, so the loop ends without one more
    // empty piece.
    while (start < text.size()) {
        std::size_t amp = text.find('&', start);
        std::string piece = text.substr(start, amp == std::string::npos
                                                   ? std::string::npos
                                                   : amp - start);
        std::size_t eq = piece.find('=');
        if (eq != std::string::npos)
            out.emplace_back(decoded(piece.substr(0, eq), false),
                             decoded(piece.substr(eq + 1), false));
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    return out;
}

Pairs model_cookies(const std::string &text)
{
    Pairs out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t semi = text.find(';', start);
        std::string piece = text.substr(start, semi == std::string::npos
                                                   ? std::string::npos
                                                   : semi - start);
        std::size_t eq = piece.find('=');
        if (eq != std::string::npos)
            out.emplace_back(decoded(piece.substr(0, eq), true),
                             decoded(piece.substr(eq + 1), true));
        if (semi == std::string::npos)
            break;
        // Blanks are skipped only after a semicolon, so a blank at the very start of the header
        // stays in the first name. If nothing but blanks remains, the search finds no position and
        // the parse is over.
        start = text.find_first_not_of(" \t\n\v\f\r", semi + 1);
        if (start == std::string::npos)
            break;
    }
    return out;
}

} // namespace

TEST(FormParser, SplitsAndDecodesEachPair)
{
    const struct {
        std::string text;
        Pairs want;
    } cases[] = {
        {"a=1&b=x+y%21&c", {{"a", "1"}, {"b", "x y!"}}}, // c has no '='
        {"&&a=&=v", {{"a", ""}, {"", "v"}}},
        {"a=b=c", {{"a", "b=c"}}},   // first '=' splits
        {"a%3Db=1", {{"a=b", "1"}}}, // decoded after split
        {"a%26b=1", {{"a&b", "1"}}},
        {"a=%2B+", {{"a", "+ "}}}, // '+' turned before decoding
        {"x=1&x=2", {{"x", "1"}, {"x", "2"}}},
        {" a = 1 &b=2", {{" a ", " 1 "}, {"b", "2"}}}, // nothing trimmed
        {"a=1;b=2", {{"a", "1;b=2"}}},           // ';' separates cookies only
        {"a=%00x&b=2", {{"a", ""}, {"b", "2"}}}, // zero byte ends the value
        {"%zz=%4", {{"%zz", "%4"}}},             // broken escapes stay as text
        {"=", {{"", ""}}},
        {"a=1&", {{"a", "1"}}},
        {"&", {}},
        {"", {}},
        // Long runs of separators, at both ends and between pairs.
        // (17, 9 and 8 of them: written out, as GCC 12 takes a chain of
        // string sums here for an overflow.)
        {"&&&&&&&&&&&&&&&&&"
         "a=1&&&&&&&&&b=2&&&&&&&&",
         {{"a", "1"}, {"b", "2"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(form(c.text), c.want) << c.text;
}

TEST(CookieParser, SplitsAtSemicolonsAndSkipsBlanksAfterThem)
{
    // The rows show where cookies part from form data: only a semicolon separates, blanks after it
    // are skipped, and blanks elsewhere are kept. Splitting comes before decoding, so a%3Db=c%3Bd
    // is one pair, named a=b with the value c;d.
    const struct {
        std::string text;
        Pairs want;
    } cases[] = {
        {"id=42;  theme=dark", {{"id", "42"}, {"theme", "dark"}}},
        {"id=42 ;theme=dark", {{"id", "42 "}, {"theme", "dark"}}},
        {" id=42", {{" id", "42"}}}, // no skipping at the very start
        {"a=1;\t\n\v\f\r b=2", {{"a", "1"}, {"b", "2"}}},
        {"a = 1", {{"a ", " 1"}}},
        {"a=x+y%2B", {{"a", "x y+"}}}, // '+' turned per name and value
        {"a%3Db=c%3Bd", {{"a=b", "c;d"}}},
        {"a=1&b=2", {{"a", "1&b=2"}}}, // '&' separates form data only
        {"noeq; b=2", {{"b", "2"}}},
        {";;a=1", {{"a", "1"}}},
        {"a=1;", {{"a", "1"}}},
        {"a=1;   ", {{"a", "1"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cookies(c.text), c.want) << c.text;
}

TEST(Parsers, AgreeWithStringModelsOnRandomText)
{
    // Made of separators, blanks and the pieces of escapes, with the percent sign twice so that
    // escapes, whole and broken, turn up more often. The array has 15 elements with its
    // terminator, so the last index to pick is 13, which is sizeof minus 2.
    const char alphabet[] = "ab=&;%%+2B 3D\t";
    // The fixed seed repeats the same texts on each run with the same library, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
    std::uniform_int_distribution<int> length(0, 30);
    for (int round = 0; round < 5000; ++round) {
        std::string s;
        for (int n = length(rng); n > 0; --n)
            s += alphabet[pick(rng)];
        ASSERT_EQ(form(s), model_form(s)) << s;
        ASSERT_EQ(cookies(s), model_cookies(s)) << s;
    }
}

TEST(Parsers, PairsPointIntoTheGivenBuffer)
{
    // By offset the text is ab at 0, = at 2, 1 at 3, & at 4, c at 5, = at 6 and %41 at 7. The
    // pointers are therefore checked against base plus 0, 3, 5 and 7. %41 shrinks to A with a
    // terminator after it, which makes nine meaningful bytes.
    Parsed p("ab=1&c=%41", vyx_parsecgibuf);
    ASSERT_EQ(p.result, 0);
    ASSERT_EQ(p.list->count, 2);
    const char *base = p.buf.data();
    EXPECT_EQ(p.list->head->name, base);
    EXPECT_EQ(p.list->head->value, base + 3);
    EXPECT_EQ(p.list->tail->name, base + 5);
    EXPECT_EQ(p.list->tail->value, base + 7);
    // Separators became terminators; the escape shrank in place (what lies
    // after a shrunk text's terminator is not part of any text).
    EXPECT_EQ(std::string(base, 9), std::string("ab\0"
                                                "1\0"
                                                "c\0"
                                                "A\0",
                                                9));
}

TEST(Parsers, RefuseNullArguments)
{
    // An array and not a literal, since the parsers write into the text they are given.
    char text[] = "a=1";
    vyxlist *l = vyx_newlist();
    for (auto parse : {vyx_parsecgibuf, vyx_parsecookiebuf}) {
        vyxerrno = 0;
        EXPECT_EQ(parse(nullptr, text), -1);
        EXPECT_EQ(vyxerrno, 14);
        vyxerrno = 0;
        EXPECT_EQ(parse(l, nullptr), -1);
        EXPECT_EQ(vyxerrno, 14);
    }
    EXPECT_EQ(l->count, 0);
    std::free(l);
}

TEST(Parsers, StopAtTheThousandPairLimitKeepingWhatCameBefore)
{
    std::string f, c;
    // 1001 pairs are one more than the limit, so n0 to n999 are stored and n1000 is refused with
    // code 13. The 1000 stored pairs stay usable, as the lookup of n500 shows.
    for (int i = 0; i < 1001; ++i) {
        std::string name = std::to_string(i);
        f.append("n").append(name).append("=v&");
        c.append("n").append(name).append("=v; ");
    }
    using Parse = int (*)(vyxlist *, char *);
    const std::pair<std::string, Parse> runs[] = {{f, vyx_parsecgibuf},
                                                  {c, vyx_parsecookiebuf}};
    for (const auto &[text, parse] : runs) {
        vyxerrno = 0;
        Parsed p(text, parse);
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(vyxerrno, 13);
        ASSERT_EQ(p.list->count, 1000);
        EXPECT_STREQ(p.list->head->name, "n0");
        EXPECT_STREQ(p.list->tail->name, "n999");
        EXPECT_STREQ(static_cast<const char *>(
                         vyx_getnodevalue(p.list, "n500")),
                     "v");
    }
}

TEST(Parsers, StopAtAFailedInsertionKeepingWhatCameBefore)
{
    for (auto parse : {vyx_parsecgibuf, vyx_parsecookiebuf}) {
        vyxlist *l = vyx_newlist();
        // The one text gives two pairs under either syntax: as a form a is 1;b=2 and c is 3, and
        // as cookies a is 1 and b is 2&c=3. It is declared inside the loop because each parser
        // cuts it up.
        char text[] = "a=1;b=2&c=3";
        // Set after vyx_newlist, so the list itself is not counted: the first allocation is the
        // node of the first pair, which must survive, and the second one fails.
        vyx_fail_alloc_at(2); // the second pair's node
        vyxerrno = 0;
        EXPECT_EQ(parse(l, text), -1);
        vyx_fail_alloc_at(0);
        EXPECT_EQ(vyxerrno, 1);
        ASSERT_EQ(l->count, 1);
        EXPECT_STREQ(l->head->name, "a");
        vyx_freedata(l);
        std::free(l);
    }
}
