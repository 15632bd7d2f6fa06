// The string helpers: exact results, exact allocation sizes, and what a
// failed allocation leaves behind.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support.h"

namespace {

// Each test calls a string helper through run, which takes ownership of the returned text and
// reports how many allocations the call made and how large the last one was, so results and memory
// use are checked together. The failure test calls the helpers directly instead, because it has to
// arm the allocator first. The allocation counter, vyxerrno and vyxsyserr are global, so the
// fixture resets library state around each test.
struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using Owned = std::unique_ptr<char, FreeDeleter>;

class Strings : public vyxtest::FreshLibrary {};

// Result, number of allocations and size of the last one for one call.
struct Outcome {
    Owned text;
    int allocations;
    std::size_t size;
};

// f must return null or memory from malloc, since Owned passes the pointer to free. A helper that
// handed back one of its arguments would make this free a string literal.
template <class F> Outcome run(F f)
{
    // This call discards the count left by earlier work, so the value returned by the second call
    // covers f alone. Passing 0 arms no failure.
    vyx_fail_alloc_at(0);
    Owned text(f());
    int allocations = vyx_fail_alloc_at(0);
    return {std::move(text), allocations, vyx_last_alloc_size()};
}

} // namespace

TEST_F(Strings, StraddJoinsAndRequestsExactlyTheBytesNeeded)
{
    struct Case {
        const char *s1, *s2, *expected;
    } cases[] = {
        {"abc", "def", "abcdef"},
        {"abc", nullptr, "abc"}, // a NULL argument counts as empty
        {nullptr, "xy", "xy"},
        {"", "", ""},
        {"", "z", "z"},
        {"\xff\x80", "\x01", "\xff\x80\x01"}, // bytes, no character set
    };
    for (const auto &c : cases) {
        Outcome o = run([&] { return vyx_stradd(c.s1, c.s2); });
        ASSERT_NE(o.text, nullptr) << c.expected;
        EXPECT_STREQ(o.text.get(), c.expected);
        EXPECT_EQ(o.allocations, 1);
        // "abc" and "def" need 3 + 3 + 1 = 7 bytes, the last for the terminator.
        EXPECT_EQ(o.size, std::strlen(c.expected) + 1) << c.expected;
        EXPECT_NE(o.text.get(), c.s1);
    }
    EXPECT_EQ(vyxerrno, 0);
}

TEST_F(Strings, StraddOfTwoNullsGivesNullWithoutCodeOrAllocation)
{
    // A nonzero start value shows that the code is left alone; starting from 0 could not tell
    // untouched from cleared.
    vyxerrno = 6;
    Outcome o = run([] { return vyx_stradd(nullptr, nullptr); });
    EXPECT_EQ(o.text, nullptr);
    EXPECT_EQ(o.allocations, 0);
    EXPECT_EQ(vyxerrno, 6);
}

TEST_F(Strings, MkpathJoinsWithSlashAndDotOnlyWherePartsArePresent)
{
    struct Case {
        const char *p, *f, *x, *expected;
        std::size_t size; // len(p) + len(f) + 2, + len(x) + 1 with an x
    } cases[] = {
        {"dir", "file", "txt", "dir/file.txt", 13},
        {nullptr, "file", "txt", "file.txt", 10}, // separator byte unused
        {"dir", nullptr, "txt", "dir.txt", 9},
        {"dir", "file", nullptr, "dir/file", 9},
        {"dir", nullptr, nullptr, "dir", 5},
        {nullptr, "file", nullptr, "file", 6},
        {"dir/", "file", nullptr, "dir//file", 10}, // slash not folded
        {"d", "f", ".x", "d/f..x", 7},              // dot not folded
        {"", "f", "", "/f.", 4},                    // empty is present
        {"/", "", nullptr, "//", 3},
    };
    for (const auto &c : cases) {
        Outcome o = run([&] { return vyx_mkpath(c.p, c.f, c.x); });
        ASSERT_NE(o.text, nullptr) << c.expected;
        EXPECT_STREQ(o.text.get(), c.expected);
        EXPECT_EQ(o.allocations, 1);
        // For "dir", "file", "txt" this is 3 + 4 + 2 + 3 + 1 = 13, exactly the text and its
        // terminator. With "dir" alone it is 3 + 2 = 5, one more than the text needs.
        EXPECT_EQ(o.size, c.size) << c.expected;
    }
    EXPECT_EQ(vyxerrno, 0);
}

TEST_F(Strings, MkpathWithoutDirectoryAndFileGivesNullWithoutCode)
{
    vyxerrno = 6;
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // deduce.
    for (const char *x : {static_cast<const char *>(nullptr), "txt", ""}) {
        Outcome o = run([&] { return vyx_mkpath(nullptr, nullptr, x); });
        EXPECT_EQ(o.text, nullptr);
        EXPECT_EQ(o.allocations, 0);
    }
    EXPECT_EQ(vyxerrno, 6);
}

TEST_F(Strings, StrdupCopiesWholeTextIntoNewMemory)
{
    for (const char *s : {"", "a", "a=1&b=2", "\xc3\xa9\xff"}) {
        Outcome o = run([&] { return vyx_strdup(s); });
        ASSERT_NE(o.text, nullptr);
        EXPECT_STREQ(o.text.get(), s);
        EXPECT_NE(o.text.get(), s);
        EXPECT_EQ(o.size, std::strlen(s) + 1); // "" takes one byte
    }
}

TEST_F(Strings, FailedAllocationGivesNullAndCodeOneButStrdupSetsNoCode)
{
    struct Case {
        const char *what;
        char *(*call)();
        int code; // vyxerrno afterwards; 5 is what it was before
    } cases[] = {
        {"stradd", [] { return vyx_stradd("a", "b"); }, 1},
        {"stradd, one null", [] { return vyx_stradd(nullptr, "b"); }, 1},
        {"mkpath", [] { return vyx_mkpath("d", "f", "x"); }, 1},
        {"mkpath, file only", [] { return vyx_mkpath(nullptr, "f", nullptr); },
         1},
        {"strdup", [] { return vyx_strdup("abc"); }, 5}, // callers set 1
    };
    for (const auto &c : cases) {
        vyxerrno = 5;
        vyxsyserr = 0;
        // Counting starts at 1, so the first allocation inside c.call() fails. Both error
        // variables are preset above, which ties any change to this call.
        vyx_fail_alloc_at(1);
        EXPECT_EQ(c.call(), nullptr) << c.what;
        EXPECT_EQ(vyxerrno, c.code) << c.what;
        EXPECT_EQ(vyxsyserr, c.code == 1 ? ENOMEM : 0) << c.what;
        if (c.code == 1) { // the system's text, not the table's
            EXPECT_STREQ(vyx_strerror(), std::strerror(ENOMEM)) << c.what;
            EXPECT_STRNE(vyx_strerror(), "System error") << c.what;
        }
    }
}
