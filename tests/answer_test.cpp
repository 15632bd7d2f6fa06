// Status lines, any header, redirects and error pages, byte for byte, with
// their refusals; and every header writer, old and new, against response
// splitting.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "vyx.h"

using vyxtest::capture_stdout;

namespace {

// Fixture for the tests that capture output or look at the error state. The StatusText tests do
// without it, since they only compare a returned text.
class Answers : public vyxtest::FreshLibrary {};

// A refused call: -1, the code (with EINVAL for code 1), a detail line, and
// not one byte written.
void expect_refused(const std::function<int()> &call, int code,
                    const std::string &what)
{
    // Cleared before the call, so that a code left by an earlier row of the caller's table cannot
    // pass for this call's own.
    vyxerrno = 0;
    // Starts at a value that fails the check below, so the -1 has to come from the call itself.
    // The lambda sets it by reference because capture_stdout() hands back the written text, not
    // the call's result.
    int rc = 0;
    std::string out = capture_stdout([&] { rc = call(); });
    EXPECT_EQ(rc, -1) << what;
    EXPECT_EQ(vyxerrno, code) << what;
    // vyxsyserr is not cleared here as vyxerrno is. A refusal with code 14 that follows one with
    // code 1, as in the header and redirect tables, therefore has to bring it back to 0 by itself,
    // or the old EINVAL shows up.
    EXPECT_EQ(vyxsyserr, code == 1 ? EINVAL : 0) << what;
    // Only the presence of a detail is checked, so its wording may change without touching these
    // tests.
    EXPECT_STRNE(vyx_errdetail(), "") << what;
    EXPECT_EQ(out, "") << what;
}

// The page both whole answers write, around what its body holds.
std::string page(const std::string &title, const std::string &body)
{
    // Nothing is escaped here: callers pass title and body as they must appear in the output. The
    // body also brings its own final newline, since the closing body tag follows it directly.
    return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
           "<title>" +
           title + "</title>\n</head>\n<body>\n" + body +
           "</body>\n</html>\n";
}

} // namespace

// Rows pair a number with the exact phrase. Two of the odd numbers catch careless lookups: -404
// would find "Not Found" if the sign were dropped, and 1000404 if only the last three digits
// counted.
TEST(StatusText, GivesRegisteredPhrasesInCurrentWording)
{
    const struct {
        int status;
        const char *text;
    } cases[] = {
        {100, "Continue"},
        {103, "Early Hints"},
        {200, "OK"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {303, "See Other"},
        {304, "Not Modified"},
        {308, "Permanent Redirect"},
        {404, "Not Found"},
        {413, "Content Too Large"},     // not the old "Payload Too Large"
        {416, "Range Not Satisfiable"}, // not "Requested Range ..."
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"}, // not "Unprocessable Entity"
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {505, "HTTP Version Not Supported"},
        {511, "Network Authentication Required"},
        // Unregistered, "(Unused)", or no status at all: the empty text.
        {102, ""},
        {306, ""},
        {418, ""},
        {499, ""},
        {600, ""},
        {99, ""},
        {0, ""},
        {-404, ""},
        {1000404, ""},
    };
    // EXPECT_STREQ tells a null pointer from an empty text, so an unknown status must yield "" and
    // not null. Callers can then print the result without a check.
    for (const auto &c : cases)
        EXPECT_STREQ(vyx_status_text(c.status), c.text) << c.status;
}

// Every answer vyx_http_status() can give has its phrase.
TEST(StatusText, CoversEveryRefusalStatus)
{
    // For example code 12 maps to 415, whose phrase is "Unsupported Media Type". The loop also
    // takes in -1, so a negative code has to map to a status with a phrase as well.
    for (int code = -1; code <= 16; ++code)
        EXPECT_STRNE(vyx_status_text(vyx_http_status(code)), "") << code;
}

// The accepted range is 100 to 999, tried at both ends and just outside them with 99 and 1000.
// Within it a status needs no phrase: 299 and 999 are written as bare numbers.
TEST_F(Answers, StatusWritesLineOrRefusesOutOfRange)
{
    const struct {
        int status;
        const char *line; // nullptr: refused
    } cases[] = {
        {404, "Status: 404 Not Found\n"},
        {415, "Status: 415 Unsupported Media Type\n"},
        {100, "Status: 100 Continue\n"},
        {299, "Status: 299\n"}, // no phrase: no trailing blank either
        {999, "Status: 999\n"},
        {99, nullptr},
        {1000, nullptr},
        {0, nullptr},
        {-200, nullptr},
    };
    for (const auto &c : cases) {
        if (!c.line) {
            expect_refused([&] { return vyx_status(c.status); }, 1,
                           std::to_string(c.status));
            // Must skip the rest: comparing the captured string with a null line would be
            // undefined behaviour.
            continue;
        }
        // Starts at -1 so that the 0 expected below must come from the call. The capture is
        // finished before rc is read, as the two checks are separate statements.
        int rc = -1;
        EXPECT_EQ(capture_stdout([&] { rc = vyx_status(c.status); }), c.line);
        EXPECT_EQ(rc, 0);
    }
}

// A name must be a non-empty HTTP token, so blanks, colons, line breaks, parentheses, quotes and
// bytes above ASCII are refused. A value is freer: it may be empty, and UTF-8 or control bytes
// such as 0x01 and 0x7f pass unchanged. A null pointer for either gives code 14 instead of 1.
TEST_F(Answers, HeaderWritesTokenNamesAndRefusesOthers)
{
    const struct {
        const char *name, *value, *line; // line nullptr: refused
        // Read only for refused rows; accepted ones carry 0 as a filler.
        int code;
    } cases[] = {
        {"Cache-Control", "no-store", "Cache-Control: no-store\n", 0},
        {"Content-Security-Policy", "default-src 'self'",
         "Content-Security-Policy: default-src 'self'\n", 0},
        {"X-Content-Type-Options", "nosniff",
         "X-Content-Type-Options: nosniff\n", 0},
        {"x!#$%&'*+-.^_`|~9", "", "x!#$%&'*+-.^_`|~9: \n", 0}, // every sign
        {"Vary", "Accept, Accept-Language",
         "Vary: Accept, Accept-Language\n", 0},
        {"X-Bytes", "\xc3\xa9\x01\x7f", "X-Bytes: \xc3\xa9\x01\x7f\n", 0},
        {"", "v", nullptr, 1},
        {"Bad Name", "v", nullptr, 1},
        {"Name:", "v", nullptr, 1},
        {"X-A\r\nX-B", "v", nullptr, 1},
        {"X\tTab", "v", nullptr, 1},
        {"X(y)", "v", nullptr, 1},
        {"Caf\xc3\xa9", "v", nullptr, 1},
        {"X\"Q", "v", nullptr, 1},
        {nullptr, "v", nullptr, 14},
        {"X-Null", nullptr, nullptr, 14},
    };
    for (const auto &c : cases) {
        // A std::string must not be built from a null pointer, and one row passes a null name on
        // purpose.
        std::string what = c.name ? c.name : "(NULL name)";
        if (!c.line) {
            expect_refused([&] { return vyx_header(c.name, c.value); }, c.code,
                           what);
            continue;
        }
        int rc = -1;
        EXPECT_EQ(capture_stdout([&] { rc = vyx_header(c.name, c.value); }),
                  c.line)
            << what;
        EXPECT_EQ(rc, 0) << what;
    }
}

TEST_F(Answers, RedirectWritesHeadAndLinkPage)
{
    const struct {
        int status;
        // head stops before the Content-type line, which is the same for all rows and is added in
        // the loop. link is the whole anchor, where the escaped location stands twice: once as the
        // attribute and once as the visible text.
        const char *location, *head, *link;
    } cases[] = {
        {303, "/notes/7", "Status: 303 See Other\nLocation: /notes/7\n",
         "<a href=\"/notes/7\">/notes/7</a>"},
        {301, "https://example.org/", 
         "Status: 301 Moved Permanently\nLocation: https://example.org/\n",
         "<a href=\"https://example.org/\">https://example.org/</a>"},
        {302, "/", "Status: 302 Found\nLocation: /\n", "<a href=\"/\">/</a>"},
        {307, "/a", "Status: 307 Temporary Redirect\nLocation: /a\n",
         "<a href=\"/a\">/a</a>"},
        {308, "/b", "Status: 308 Permanent Redirect\nLocation: /b\n",
         "<a href=\"/b\">/b</a>"},
        // The header carries the location as given; the page escapes it,
        // so a quote cannot leave the attribute.
        {303, "/q?a=1&b=\"><script>",
         "Status: 303 See Other\nLocation: /q?a=1&b=\"><script>\n",
         "<a href=\"/q?a=1&amp;b=&quot;&gt;&lt;script&gt;\">"
         "/q?a=1&amp;b=&quot;&gt;&lt;script&gt;</a>"},
        {303, "/caf\xc3\xa9", "Status: 303 See Other\nLocation: /caf\xc3\xa9\n",
         "<a href=\"/caf\xc3\xa9\">/caf\xc3\xa9</a>"},
    };
    for (const auto &c : cases) {
        int rc = -1;
        std::string out =
            capture_stdout([&] { rc = vyx_redirect(c.status, c.location); });
        EXPECT_EQ(rc, 0) << c.location;
        // The whole output is compared, so an extra header or a missing blank line fails too. The
        // page title takes its phrase from vyx_status_text(), but head spells the phrase out, so a
        // wrong phrase is still caught there.
        EXPECT_EQ(out, std::string(c.head) +
                           "Content-type: text/html; charset=utf-8\n\n" +
                           page(std::to_string(c.status) + " " +
                                    vyx_status_text(c.status),
                                "<p>" + std::string(c.link) + "</p>\n"))
            << c.location;
    }
}

// The refused 300, 304 and 305 lie in the 3xx range, so being a 3xx status is not enough. The
// location rule is stricter than the one for header values: a tab, 0x01 or 0x7f is refused here,
// though vyx_header() lets the last two through in a value.
TEST_F(Answers, RedirectRefusesOtherStatusesAndControlBytes)
{
    const struct {
        int status;
        const char *location;
        int code;
    } cases[] = {
        {200, "/x", 1},
        {300, "/x", 1},
        {304, "/x", 1},
        {305, "/x", 1},
        {404, "/x", 1},
        {-303, "/x", 1},
        {303, "/x\r\nSet-Cookie: a=b", 1}, // refused, not mangled
        {303, "/x\n", 1},
        {303, "\r/x", 1},
        {303, "/x\ty", 1},
        {303, "/x\x7f", 1},
        {303, "/x\x01", 1},
        {303, nullptr, 14},
        {200, nullptr, 1}, // the status is looked at first
    };
    // PrintToString() shows control bytes as escapes, so a failing row can be told from its
    // neighbours in the log.
    for (const auto &c : cases)
        expect_refused([&] { return vyx_redirect(c.status, c.location); },
                       c.code,
                       std::to_string(c.status) + " " +
                           testing::PrintToString(c.location ? c.location
                                                             : "(NULL)"));
}

TEST_F(Answers, ErrorPageWritesHeadTitleAndEscapedMessage)
{
    const struct {
        int status;
        // A null message leaves the paragraph out, while an empty one keeps it as an empty
        // element. In the 400 row, 0xc3 opens a two-byte sequence but 0x28 cannot continue it, so
        // 0xc3 alone becomes U+FFFD (ef bf bd) and the "(" stays; the final 0x01 vanishes.
        const char *message, *title, *body;
    } cases[] = {
        {404, "No note 7.", "404 Not Found",
         "<h1>404 Not Found</h1>\n<p>No note 7.</p>\n"},
        {415, nullptr, "415 Unsupported Media Type",
         "<h1>415 Unsupported Media Type</h1>\n"},
        {500, "", "500 Internal Server Error",
         "<h1>500 Internal Server Error</h1>\n<p></p>\n"},
        // No phrase: the number alone.
        {499, "gone", "499", "<h1>499</h1>\n<p>gone</p>\n"},
        // Escaped as vyx_htmlencode_utf8() does: markup and quotes shown,
        // ill-formed UTF-8 mended, control bytes dropped.
        {400, "<script>x</script> & \"\xc3\x28'\x01", "400 Bad Request",
         "<h1>400 Bad Request</h1>\n<p>&lt;script&gt;x&lt;/script&gt; &amp; "
         "&quot;\xef\xbf\xbd(&#39;</p>\n"},
    };
    for (const auto &c : cases) {
        int rc = -1;
        std::string out =
            capture_stdout([&] { rc = vyx_error_page(c.status, c.message); });
        EXPECT_EQ(rc, 0) << c.status;
        // The same title text is expected in the status line and in the title element, and the
        // body rows repeat it in the heading. For 499 all three are the bare number.
        EXPECT_EQ(out, "Status: " + std::string(c.title) +
                           "\nContent-type: text/html; charset=utf-8\n\n" +
                           page(c.title, c.body))
            << c.status;
    }
}

TEST_F(Answers, ErrorPageRefusesStatusesOutside400To599)
{
    // 399 and 600 are the nearest values outside the range. 999 shows that this check is narrower
    // than that of vyx_status(), which accepts it. The message is harmless, so only the status can
    // cause the refusal.
    for (int status : {0, 200, 304, 399, 600, 999, -404})
        expect_refused([&] { return vyx_error_page(status, "m"); }, 1,
                       std::to_string(status));
}

// The one-line answer to a refused request gives the status the refusal
// calls for.
TEST_F(Answers, ErrorPageAnswersRefusalsWithTheirStatus)
{
    const struct {
        int code;
        const char *status_line;
    } cases[] = {
        {12, "Status: 415 Unsupported Media Type\n"},
        {15, "Status: 413 Content Too Large\n"},
        {4, "Status: 405 Method Not Allowed\n"},
        {5, "Status: 400 Bad Request\n"},
        {1, "Status: 500 Internal Server Error\n"},
    };
    for (const auto &c : cases) {
        // Set by hand to stand for an earlier refusal. Both arguments of vyx_error_page() are
        // worked out from it before that function starts, so the page cannot disturb what it
        // reports.
        vyxerrno = c.code;
        std::string out = capture_stdout(
            [] { vyx_error_page(vyx_http_status(vyxerrno), vyx_strerror()); });
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the output begins with the status line.
        EXPECT_EQ(out.rfind(c.status_line, 0), 0u) << c.code;
        // vyx_strerror() is asked again after the page is written, so writing it must leave the
        // code in place. The search is for the raw text, which works only while these messages
        // hold nothing that the page escapes.
        EXPECT_NE(out.find(vyx_strerror()), std::string::npos) << c.code;
    }
}

// A visitor's text in any header writer can neither add a header line nor
// end the head early: whatever it holds, the head has as many lines as it
// has for a harmless text, and no line of it starts with the text's own
// header. A writer that refuses the text writes nothing at all.
TEST_F(Answers, NoHeaderWriterCanBeSplit)
{
    const struct {
        const char *what;
        // Puts the text into one argument and keeps the others fixed and harmless. Writers without
        // a result are wrapped to return 0, so they never count as refusing and must give a sound
        // head for each text. Add a row here for any new header writer.
        std::function<int(const char *)> call;
    } writers[] = {
        {"content header", [](const char *t) { vyx_content_header(t); return 0; }},
        {"nph version", [](const char *t) { vyx_nph_header(t, "200 OK"); return 0; }},
        {"nph status", [](const char *t) { vyx_nph_header("HTTP/1.0", t); return 0; }},
        {"status header", [](const char *t) { vyx_status_header(t); return 0; }},
        {"location header", [](const char *t) { vyx_location_header(t); return 0; }},
        {"pragma header", [](const char *t) { vyx_pragma_header(t); return 0; }},
        {"put_cookie name", [](const char *t) { return vyx_put_cookie(t, "v", "e", "/", "d", 1); }},
        {"put_cookie value", [](const char *t) { return vyx_put_cookie("n", t, "e", "/", "d", 1); }},
        {"put_cookie expires", [](const char *t) { return vyx_put_cookie("n", "v", t, "/", "d", 1); }},
        {"put_cookie path", [](const char *t) { return vyx_put_cookie("n", "v", "e", t, "d", 1); }},
        {"put_cookie domain", [](const char *t) { return vyx_put_cookie("n", "v", "e", "/", t, 1); }},
        {"set_cookie name", [](const char *t) { return vyx_set_cookie(t, "v", 60, "/", "d", 2); }},
        {"set_cookie value", [](const char *t) { return vyx_set_cookie("n", t, 60, "/", "d", 2); }},
        {"set_cookie path", [](const char *t) { return vyx_set_cookie("n", "v", 60, t, "d", 2); }},
        {"set_cookie domain", [](const char *t) { return vyx_set_cookie("n", "v", 60, "/", t, 2); }},
        {"header name", [](const char *t) { return vyx_header(t, "v"); }},
        {"header value", [](const char *t) { return vyx_header("X-Note", t); }},
        {"redirect location", [](const char *t) { return vyx_redirect(303, t); }},
        {"error page message", [](const char *t) { return vyx_error_page(404, t); }},
        {"not_modified etag", [](const char *t) { return vyx_not_modified(t, -1); }},
    };
    // A zero byte ends a C text: what follows it is never written.
    const std::string payloads[] = {
        std::string("\r"),      std::string("\n"),   std::string("\r\n"),
        std::string("\0", 1),   std::string("\r\n "), // obs-fold
        std::string("\r\n\t"),  std::string("\n "),   std::string("\r\n\r\n"),
    };
    const std::string injected = "X-Injected: 1";
    // The head: the text before the first empty line, cut into lines as a
    // server would, at LF and at a lone CR alike.
    auto head_lines = [](const std::string &out) {
        // Without an empty line find() gives npos and the whole output is taken, which suits
        // writers that emit one header and leave the head open.
        std::string head = out.substr(0, out.find("\n\n"));
        // Begins with one empty line, and each break opens another: "a\r\nb" gives three entries,
        // the middle one empty. A final newline thus adds an empty entry, which does no harm
        // because counts are compared only within one writer.
        std::vector<std::string> lines(1);
        for (char c : head)
            if (c == '\n' || c == '\r')
                lines.emplace_back();
            else
                lines.back() += c;
        return lines;
    };
    for (const auto &w : writers) {
        // Fixes the request variables, so that the answers do not depend on the environment the
        // tests run in. It lives for the whole loop body, giving the harmless call and the payload
        // calls the same request.
        vyxtest::ScopedEnv env({{"REQUEST_METHOD", "GET"},
                                {"HTTP_IF_NONE_MATCH", std::nullopt},
                                {"HTTP_IF_MODIFIED_SINCE", std::nullopt}});
        // The text is in quotes, the form HTTP gives an entity tag. Its result is not checked:
        // vyx_header() refuses a quote in a name, so that writer's baseline is empty, but the
        // texts below are refused there too and never reach the comparison.
        std::string harmless = capture_stdout([&] { w.call("\"a\""); });
        std::size_t expected = head_lines(harmless).size();
        for (const auto &pl : payloads) {
            // The break is tried at the start, after a closed quoted string, inside the quotes,
            // and at the very end. The last adds no header of its own, but a trailing newline
            // followed by the writer's own would make an empty line and end the head early.
            const std::string texts[] = {
                pl + injected,
                "\"a\"" + pl + injected,
                "\"a" + pl + injected + "\"",
                "\"a\"" + pl,
            };
            for (const auto &text : texts) {
                // The bytes up to the end of the string literal, zero included.
                std::string c_text(text.data(), text.size());
                int rc = 0;
                std::string out =
                    capture_stdout([&] { rc = w.call(c_text.c_str()); });
                std::string shown = std::string(w.what) + ": " +
                                    testing::PrintToString(text);
                // A refusal ends the check here, as there is no head to count. Partial output
                // before the refusal is a failure.
                if (rc < 0) {
                    EXPECT_EQ(out, "") << shown;
                    continue;
                }
                auto lines = head_lines(out);
                // Equality catches both directions: an added header gives more lines, and a head
                // cut short by an early empty line gives fewer.
                EXPECT_EQ(lines.size(), expected) << shown << "\n" << out;
                // The count alone would miss an injected line that took the place of a proper one.
                for (const auto &l : lines)
                    EXPECT_NE(l.rfind("X-Injected", 0), 0u) << shown;
            }
        }
    }
}
