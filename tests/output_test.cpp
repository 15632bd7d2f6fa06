// Response header and page framing writers, byte for byte.
#include <climits>
#include <ctime>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"
#include "vyx.h"

using vyxtest::capture_stdout;

namespace {

// One writer call and the exact bytes it must print. The call is stored unevaluated, so that the
// test can run it inside capture_stdout; what only labels a failure.
struct WriterCase {
    const char *what;
    std::function<void()> call;
    const char *expected;
};

// A null argument prints as the text (null) in every writer here except vyx_html5_begin, which
// gives an empty title. Content type writers end with a blank line and so close the header block,
// while the other header writers end with one newline and leave it open. In the escaped title, the
// byte c3 lacks its second byte and turns into ef bf bd, and the 01 after it disappears.
const WriterCase writer_cases[] = {
    {"html header", [] { vyx_html_header(); }, "Content-type: text/html\n\n"},
    {"content header", [] { vyx_content_header("image/png"); },
     "Content-type: image/png\n\n"},
    {"content header, null type", [] { vyx_content_header(nullptr); },
     "Content-type: (null)\n\n"},
    {"nph header", [] { vyx_nph_header("HTTP/1.0", "200 OK"); },
     "HTTP/1.0 200 OK\n"},
    {"nph header, nulls", [] { vyx_nph_header(nullptr, nullptr); },
     "(null) (null)\n"},
    {"status", [] { vyx_status_header("404 Not Found"); },
     "Status: 404 Not Found\n"},
    {"location", [] { vyx_location_header("/next?a=1"); },
     "Location: /next?a=1\n"},
    {"location, null", [] { vyx_location_header(nullptr); },
     "Location: (null)\n"},
    {"pragma", [] { vyx_pragma_header("no-cache"); }, "Pragma: no-cache\n"},
    {"pragma, null", [] { vyx_pragma_header(nullptr); }, "Pragma: (null)\n"},
    {"status, null", [] { vyx_status_header(nullptr); }, "Status: (null)\n"},
    {"html begin", [] { vyx_html_begin("Hi"); },
     "<HTML>\n<HEAD>\n<TITLE>Hi</TITLE>\n</HEAD>\n<BODY>\n"},
    {"html begin, null title", [] { vyx_html_begin(nullptr); },
     "<HTML>\n<HEAD>\n<TITLE>(null)</TITLE>\n</HEAD>\n<BODY>\n"},
    {"html end", [] { vyx_html_end(); }, "</BODY>\n</HTML>\n"},
    {"html5 begin", [] { vyx_html5_begin("Hi"); },
     "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
     "<title>Hi</title>\n</head>\n<body>\n"},
    // Unlike the old opening, the title is escaped for a UTF-8 page: markup
    // shows as text, ill-formed bytes are mended, control bytes dropped.
    {"html5 begin, escaped title",
     [] { vyx_html5_begin("</title><b>Zo\xc3\xa9 & \"\xc3\x01'"); },
     "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
     "<title>&lt;/title&gt;&lt;b&gt;Zo\xc3\xa9 &amp; &quot;\xef\xbf\xbd&#39;"
     "</title>\n</head>\n<body>\n"},
    {"html5 end, the case html5 begin opens in", [] { vyx_html5_end(); },
     "</body>\n</html>\n"},
    {"html5 begin, null title", [] { vyx_html5_begin(nullptr); },
     "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
     "<title></title>\n</head>\n<body>\n"},
    // Levels outside 1..6 are clamped, the same number in both tags.
    {"heading 0", [] { vyx_put_heading(0, "a"); }, "<h1>a</h1>\n"},
    {"heading -5", [] { vyx_put_heading(-5, "a"); }, "<h1>a</h1>\n"},
    {"heading 1", [] { vyx_put_heading(1, "a"); }, "<h1>a</h1>\n"},
    {"heading 3", [] { vyx_put_heading(3, "a"); }, "<h3>a</h3>\n"},
    {"heading 6", [] { vyx_put_heading(6, "a"); }, "<h6>a</h6>\n"},
    {"heading 9", [] { vyx_put_heading(9, "a"); }, "<h6>a</h6>\n"},
    {"heading, null text", [] { vyx_put_heading(2, nullptr); },
     "<h2>(null)</h2>\n"},
    {"hidden", [] { vyx_put_hidden("id", "42"); },
     "<input type=hidden name=\"id\" value=\"42\">\n"},
    // Not escaped: the quote ends the attribute early; callers escape first.
    {"hidden, quote in value", [] { vyx_put_hidden("q", "a\"b"); },
     "<input type=hidden name=\"q\" value=\"a\"b\">\n"},
    {"hidden, nulls", [] { vyx_put_hidden(nullptr, nullptr); },
     "<input type=hidden name=\"(null)\" value=\"(null)\">\n"},
};

} // namespace

// Compares whole outputs, so a changed letter case, blank or newline fails as surely as a missing
// tag. Pages in use may depend on these bytes, so a changed expectation here is a change in what
// programs send.
TEST(ResponseWriters, WriteExactBytes)
{
    for (const auto &c : writer_cases)
        EXPECT_EQ(capture_stdout(c.call), c.expected) << c.what;
}

// The writers must go through the same stdout stream as the caller's own output. With a buffer of
// their own, the text from fputs could come out before the headers or after the closing tags.
TEST(ResponseWriters, InterleaveWithCallerOutputInCallOrder)
{
    std::string out = capture_stdout([] {
        vyx_status_header("302 Found");
        vyx_location_header("/x");
        vyx_html_header();
        std::fputs("body\n", stdout);
        vyx_html_end();
    });
    EXPECT_EQ(out,
              "Status: 302 Found\nLocation: /x\nContent-type: text/html"
              "\n\nbody\n</BODY>\n</HTML>\n");
}

// The writers that end a header block or a page flush, so a CGI program that
// then blocks or crashes has still sent them.
TEST(ResponseWriters, HeaderAndEndFlush)
{
    // Each of these four calls must flush by itself. Writers that leave the header block open,
    // such as the status one, are not held to this, since more header lines follow them.
    const std::function<void()> flushing[] = {
        [] { vyx_html_header(); },
        [] { vyx_content_header("text/plain"); },
        [] { vyx_html_end(); },
        [] { vyx_html5_end(); },
    };
    for (const auto &call : flushing) {
        // The check runs inside the capture, while stdout still leads to the file and before
        // capture_stdout has collected the output. Checked afterwards, the size would say nothing
        // about who flushed.
        capture_stdout([&] {
            call();
            // What reached the file before anyone else flushed.
            struct stat st;
            // The file size counts only bytes that have left the stdio buffer. It stays 0 if the
            // writer merely buffered its text, so any size above 0 proves the flush.
            ASSERT_EQ(fstat(STDOUT_FILENO, &st), 0);
            EXPECT_GT(st.st_size, 0);
        });
    }
}

// A visitor's text in any header writer: every CR and LF becomes a blank, so
// no header line can be added and the block cannot end early; every other
// byte is written as it came.
TEST(ResponseWriters, LineBreaksInTextBecomeBlanks)
{
    // Each row passes the hostile text in one argument and fixed harmless values in the others, so
    // before and after are constant. The expected output is before, the text with its breaks
    // replaced, then after. In the path and domain rows expires is null, which leaves that
    // attribute out of the line.
    const struct {
        const char *what;
        std::function<void(const char *)> call;
        const char *before, *after; // what surrounds the text
    } writers[] = {
        {"content", [](const char *t) { vyx_content_header(t); },
         "Content-type: ", "\n\n"},
        {"nph version", [](const char *t) { vyx_nph_header(t, "200 OK"); }, "",
         " 200 OK\n"},
        {"nph status", [](const char *t) { vyx_nph_header("HTTP/1.0", t); },
         "HTTP/1.0 ", "\n"},
        {"status", [](const char *t) { vyx_status_header(t); },
         "Status: ", "\n"},
        {"location", [](const char *t) { vyx_location_header(t); },
         "Location: ", "\n"},
        {"pragma", [](const char *t) { vyx_pragma_header(t); },
         "Pragma: ", "\n"},
        {"any header", [](const char *t) { vyx_header("X-Note", t); },
         "X-Note: ", "\n"},
        {"cookie name",
         [](const char *t) { vyx_put_cookie(t, "v", "e", "/", "d", 0); },
         "Set-Cookie: ", "=v; expires=e; path=/; domain=d;\n"},
        {"cookie value",
         [](const char *t) { vyx_put_cookie("sid", t, "e", "/", "d", 1); },
         "Set-Cookie: sid=", "; expires=e; path=/; domain=d; secure\n"},
        {"cookie expires",
         [](const char *t) { vyx_put_cookie("sid", "v", t, "/", "d", 0); },
         "Set-Cookie: sid=v; expires=", "; path=/; domain=d;\n"},
        {"cookie path",
         [](const char *t) { vyx_put_cookie("sid", "v", nullptr, t, "d", 0); },
         "Set-Cookie: sid=v; path=", "; domain=d;\n"},
        {"cookie domain",
         [](const char *t) { vyx_put_cookie("sid", "v", nullptr, "/", t, 0); },
         "Set-Cookie: sid=v; path=/; domain=", ";\n"},
    };
    const std::string payloads[] = {"\r", "\n", "\r\n", "\r\n\r\n"};
    for (const auto &w : writers) {
        for (const auto &pl : payloads) {
            // One blank stands for each replaced byte, so the length of the text is kept: \r\n
            // turns into two blanks, and \r\n\r\n, which would have ended the header block, into
            // four.
            const std::string blanks(pl.size(), ' ');
            // The break is tried at the start, in the middle, at the end and as the whole text,
            // paired with what must be printed. A writer that treats the first or last byte
            // differently fails one of these.
            const std::string place[][2] = {
                {pl + "X-Injected: 1", blanks + "X-Injected: 1"},
                {"a" + pl + "X-Injected: 1", "a" + blanks + "X-Injected: 1"},
                {"a" + pl, "a" + blanks},
                {pl, blanks},
            };
            for (const auto &[text, shown] : place) {
                std::string out = capture_stdout([&] { w.call(text.c_str()); });
                EXPECT_EQ(out, w.before + shown + w.after)
                    << w.what << ": " << testing::PrintToString(text);
            }
        }
    }
}

TEST(PutCookie, WritesAttributesInOrder)
{
    // A null attribute is left out together with its label, and those given come in the fixed
    // order expires, path, domain, secure. Every line ends with a semicolon unless secure is set,
    // which comes last and has none: id=42 alone prints as id=42; but with the flag as id=42;
    // secure. An empty name or value is accepted, unlike a null one.
    const WriterCase cases[] = {
        {"name and value only",
         [] { vyx_put_cookie("id", "42", nullptr, nullptr, nullptr, 0); },
         "Set-Cookie: id=42;\n"},
        {"everything",
         [] {
             vyx_put_cookie("id", "42", "Thursday, 01-Jan-70 00:00:00 GMT", "/",
                            "example.org", 1);
         },
         "Set-Cookie: id=42; expires=Thursday, 01-Jan-70 00:00:00 GMT; "
         "path=/; domain=example.org; secure\n"},
        // secure is any non-zero flag and ends the line without a semicolon
        {"secure only",
         [] { vyx_put_cookie("a", "b", nullptr, nullptr, nullptr, -7); },
         "Set-Cookie: a=b; secure\n"},
        {"path only",
         [] { vyx_put_cookie("a", "b", nullptr, "/x", nullptr, 0); },
         "Set-Cookie: a=b; path=/x;\n"},
        {"domain and expires",
         [] { vyx_put_cookie("a", "b", "soon", nullptr, "d.org", 0); },
         "Set-Cookie: a=b; expires=soon; domain=d.org;\n"},
        // Written unchanged: callers encode such values.
        {"semicolon in value",
         [] { vyx_put_cookie("a", "x;y=z", nullptr, nullptr, nullptr, 0); },
         "Set-Cookie: a=x;y=z;\n"},
        {"empty name and value",
         [] { vyx_put_cookie("", "", nullptr, nullptr, nullptr, 0); },
         "Set-Cookie: =;\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(capture_stdout(c.call), c.expected) << c.what;
}

TEST(PutCookie, NullNameOrValueWritesNothingAndSetsCode14)
{
    // The first turn passes a null name and the second a null value, each with all other arguments
    // given. rc starts at 0, the success value, so the -1 must come from the call, and the empty
    // output shows that the arguments are checked before anything is printed.
    for (int which = 0; which < 2; ++which) {
        vyxerrno = 0;
        int rc = 0;
        std::string out = capture_stdout([&] {
            rc = which ? vyx_put_cookie("a", nullptr, "e", "/", "d", 1)
                       : vyx_put_cookie(nullptr, "v", "e", "/", "d", 1);
        });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(vyxerrno, 14);
        EXPECT_EQ(out, "");
    }
    // Success leaves the old code.
    capture_stdout([] {
        EXPECT_EQ(vyx_put_cookie("a", "b", nullptr, nullptr, nullptr, 0), 0);
    });
    // The 14 is left over from the last turn of the loop above. A successful call does not clear
    // it, so a caller must look at the return value first and at vyxerrno only after a -1.
    EXPECT_EQ(vyxerrno, 14);
}

TEST(CookieTime, FormatsUtcWithTwoDigitYear)
{
    // The year is cut to two digits, so the year 9999 prints as 99, just as 1999 would. 951782400
    // falls on the leap day of 2000, and 2147483648 is one second past the largest signed 32-bit
    // value, which needs a wider time_t.
    const struct {
        time_t t;
        const char *text;
    } cases[] = {
        {0, "Thursday, 01-Jan-70 00:00:00 GMT"},
        {-1, "Wednesday, 31-Dec-69 23:59:59 GMT"}, // the longest day name
        {951782400, "Tuesday, 29-Feb-00 00:00:00 GMT"},
        {2147483648, "Tuesday, 19-Jan-38 03:14:08 GMT"},  // past 32 bits
        {253402300799, "Friday, 31-Dec-99 23:59:59 GMT"}, // year 9999
    };
    for (const auto &c : cases)
        EXPECT_STREQ(vyx_cookietime(&c.t), c.text) << c.t;
}

TEST(CookieTime, EachCallOverwritesOneBuffer)
{
    // Both calls return the same address, so first shows the date of the second call by the time
    // it is read. A caller that needs two dates at once must copy the first before asking for the
    // next.
    time_t a = 0, b = 951782400;
    const char *first = vyx_cookietime(&a);
    const char *second = vyx_cookietime(&b);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Tuesday, 29-Feb-00 00:00:00 GMT");
}

// A time whose year does not fit the calendar gives the empty text, not the
// previous date or stale bytes.
TEST(CookieTime, UnconvertibleTimeGivesEmptyText)
{
    for (time_t t :
         {static_cast<time_t>(LLONG_MAX), static_cast<time_t>(LLONG_MIN)}) {
        // A valid date is formatted first, so the shared buffer holds text when the failing call
        // comes. Without this step an implementation that simply leaves the buffer alone could
        // pass with a buffer that was still empty.
        time_t zero = 0;
        vyx_cookietime(&zero);
        EXPECT_STREQ(vyx_cookietime(&t), "") << t;
    }
}
