// The error code, its messages, the saved system error and the assertion
// stop.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support.h"

using vyxtest::capture_stream;

namespace {

// Read during static initialisation, before any test can set a code.
const int errno_at_start = vyxerrno;
const int syserr_at_start = vyxsyserr;
const std::string message_at_start = vyx_strerror();

class Errors : public vyxtest::FreshLibrary {};

struct Message {
    int code;
    const char *text;
};

const Message messages[] = {
    {0, "No error"},
    {1, "System error"},
    {2, "Attempt to initialize twice"},
    {3, "No method specified"},
    {4, "Bad method specified"},
    {5, "Bad content-length"},
    {6, "Read error on post data"},
    {7, "No query string"},
    {8, "Bad hash control value"},
    {9, "Bad list data/structure"},
    {10, "Invalid insertion directive"},
    {11, "Data not initialized"},
    {12, "Unknown content-type encoding"},
    {13, "Maximum data count exceeded"},
    {14, "Null value passed as argument"},
    {15, "Form data byte limit exceeded"},
};

} // namespace

TEST(ErrorsAtStart, CodeIsZeroAndMessageIsNoError)
{
    EXPECT_EQ(errno_at_start, 0);
    EXPECT_EQ(syserr_at_start, 0);
    EXPECT_EQ(message_at_start, "No error");
}

TEST_F(Errors, TableHoldsTheSixteenMessagesByteForByte)
{
    ASSERT_EQ(sizeof vyxerrlist / sizeof vyxerrlist[0], std::size(messages));
    for (const auto &m : messages)
        EXPECT_STREQ(vyxerrlist[m.code], m.text) << "code " << m.code;
}

TEST_F(Errors, StrerrorGivesTheTableEntryForEveryCodeButOne)
{
    for (const auto &m : messages) {
        if (m.code == 1)
            continue; // the system's text instead, below
        vyxerrno = m.code;
        vyxsyserr = EACCES; // ignored for every code but 1
        EXPECT_STREQ(vyx_strerror(), m.text) << "code " << m.code;
    }
}

TEST_F(Errors, StrerrorOutsideTheTableSaysOutOfRange)
{
    for (int code : {16, 17, -1, INT_MAX, INT_MIN}) {
        vyxerrno = code;
        EXPECT_STREQ(vyx_strerror(), "(vyxerrno out of range!)") << code;
    }
}

// Every code with the status a client should see; the 4xx ones are the
// requests a client can mend, the 500 ones faults of the server's side.
TEST(HttpStatus, EveryCodeHasTheStatusThatFitsIt)
{
    const struct {
        int code, status;
    } cases[] = {
        {0, 200},  {1, 500},       {2, 500},       {3, 500}, // system; program;
                                                             // server left it
                                                             // out
        {4, 405},  {5, 400},       {6, 400},       {7, 400},  {8, 500},
        {9, 500},  {10, 500},      {11, 500}, // the program's faults
        {12, 415}, {13, 413},      {14, 500},      {15, 413}, {-1, 500},
        {16, 500}, {INT_MIN, 500}, {INT_MAX, 500}, // no code of ours
    };
    ASSERT_EQ(std::size(cases), std::size(messages) + 4) << "a code left out";
    for (const auto &c : cases)
        EXPECT_EQ(vyx_http_status(c.code), c.status) << "code " << c.code;
}

TEST_F(Errors, CodeOneGivesTheSystemTextOfTheSavedErrno)
{
    for (int e : {ENOMEM, EACCES, EIO}) {
        errno = e;
        vyx_seterrno(1);
        errno = 0; // later C library calls must not matter: it was saved
        EXPECT_EQ(vyxerrno, 1);
        EXPECT_EQ(vyxsyserr, e);
        EXPECT_STREQ(vyx_strerror(), std::strerror(e));
    }
}

TEST_F(Errors, EveryOtherCodeClearsTheSavedErrno)
{
    for (int code : {0, 2, 8, 14, 15}) {
        errno = EIO;
        vyx_seterrno(1);
        errno = EIO;
        set_error(static_cast<Err>(code));
        EXPECT_EQ(vyxerrno, code);
        EXPECT_EQ(vyxsyserr, 0) << "code " << code;
    }
}

TEST_F(Errors, SuccessNeverClearsTheCode)
{
    vyx_fail_alloc_at(1);
    ASSERT_EQ(vyx_mkpath("d", "f", nullptr), nullptr);
    char *s = vyx_stradd("a", "b"); // succeeds
    ASSERT_NE(s, nullptr);
    std::free(s);
    EXPECT_EQ(vyxerrno, 1);
    EXPECT_EQ(vyxsyserr, ENOMEM);

    vyxerrno = 13;
    vyx_strerror();
    capture_stream([](FILE *f) { vyx_perror(f, "x"); });
    EXPECT_EQ(vyxerrno, 13);
}

TEST_F(Errors, PerrorWritesTextColonBlankMessageLineFeed)
{
    struct Case {
        int code;
        const char *s;
        std::string expected;
    } cases[] = {
        {0, "init", "init: No error\n"},
        {13, "parse", "parse: Maximum data count exceeded\n"},
        {16, "x", "x: (vyxerrno out of range!)\n"},
        {11, "", ": Data not initialized\n"},
        {14, nullptr, "(null): Null value passed as argument\n"}, // no crash
    };
    for (const auto &c : cases) {
        vyxerrno = c.code;
        EXPECT_EQ(capture_stream([&](FILE *f) { vyx_perror(f, c.s); }),
                  c.expected);
    }
    errno = ENOMEM;
    vyx_seterrno(1);
    EXPECT_EQ(capture_stream([](FILE *f) { vyx_perror(f, "alloc"); }),
              std::string("alloc: ") + std::strerror(ENOMEM) + "\n");
}

TEST(ErrorsDeathTest, FailedAssertionStopsTheProcessAndNamesTheCondition)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(VYX_ASSERT(1 + 1 == 3), "assertion failed: 1 \\+ 1 == 3");
}

// Every public parameter documented "(not NULL)" outside the list dumps,
// which have their own test: a NULL stops the process with the message.
TEST(ErrorsDeathTest, NullWhereNotNullIsDocumentedStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void (*const calls[])() = {
        [] { vyx_urlescape(nullptr, stderr); },
        [] { std::free(vyx_strdup(nullptr)); },
        [] { vyx_htmlescape(nullptr, stderr); },
        [] { vyx_htmlunescape(nullptr); },
        [] { vyx_cookietime(nullptr); },
    };
    for (auto call : calls)
        EXPECT_DEATH(call(), "assertion failed: .* != nullptr");
}
