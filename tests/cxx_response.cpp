// The response side of the C++ face: vyx::response's head and body, the
// reason table, vyx::options, vyx::serve() with its answers to refused
// requests (and, built with exceptions, to handlers that throw), and the
// standard streams under FastCGI, driven in-process through a socket pair.
// Built as C++17 without exceptions or RTTI and as C++20 with both
// (tests/CMakeLists.txt).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support.h"
#include "vyx.hpp"

using vyxtest::capture_stdout;
using vyxtest::CleanCgiEnv;
using vyxtest::ScopedEnv;
using vyxtest::with_stdin;

namespace {

using Vars = std::map<std::string, std::optional<std::string>>;
using Strings = std::vector<std::string>;

// Kept as a plain array, so the charset row of the options test has to wrap it in std::string
// before it can append to it.
const char form_type[] = "application/x-www-form-urlencoded";

// Each test may run an accept loop; the responder chooses CGI afresh.
class CxxResponse : public vyxtest::FreshLibrary {
protected:
    // The base class sets up first and the responder is reset after it; TearDown() runs the same
    // two steps in reverse. clean_ is a member, so it is in place before SetUp() and goes only
    // after TearDown().
    void SetUp() override
    {
        FreshLibrary::SetUp();
        vyx_fcgi_reset();
    }
    void TearDown() override
    {
        vyx_fcgi_reset();
        FreshLibrary::TearDown();
    }
    CleanCgiEnv clean_;
};

// The smallest head a response sends: the type line and the blank line that ends the head, with
// bare line feeds. A 200 has no Status line, so tests that expect another status, a header or a
// cookie put those lines in front of this string.
std::string head(const std::string &type = "text/html; charset=utf-8")
{
    return "Content-type: " + type + "\n\n";
}

// ---- the head, then the body
// -------------------------------------------------

TEST(CxxResponseHead, WrittenInOrderBeforeTheFirstByteOfTheBody)
{
    // The calls come in a mixed order on purpose. The expected text shows the order of sending:
    // status, plain headers, cookies, content type, whatever was called first. So the cookie, set
    // first, still follows Cache-Control, and the 404 leaves no trace once 410 replaces it. In the
    // cookie, the blank in "a b" becomes %20.
    std::string out = capture_stdout([] {
        vyx::response res;
        EXPECT_TRUE(
            res.set_cookie("sid", "a b",
                           {60, "/", "", vyx::cookie_flags::http_only}));
        EXPECT_TRUE(res.header("Cache-Control", "no-store"));
        EXPECT_TRUE(res.status(404));
        EXPECT_TRUE(res.content_type("text/plain"));
        EXPECT_TRUE(res.status(410)); // the last one set counts
        EXPECT_FALSE(res.head_sent());
        // ftell() counts bytes that stdio still buffers, so position 0 shows that the setters have
        // written nothing at all, not merely that nothing was flushed. The first << then sends the
        // head ahead of its own text.
        EXPECT_EQ(std::ftell(stdout), 0) << "nothing before the body";
        res << "gone";
        EXPECT_TRUE(res.head_sent());
    });
    EXPECT_EQ(out,
              "Status: 410 Gone\nCache-Control: no-store\n"
              "Set-Cookie: sid=a%20b; Max-Age=60; Path=/; HttpOnly\n" +
                  head("text/plain") + "gone");
}

// Three ways to the same head: the destructor alone, finish() called twice, and a first write. The
// second finish() must add nothing, and neither may the destructor that runs after it. status()
// reports 200 although no Status line is sent for it.
TEST(CxxResponseHead, DefaultsAreA200UTF8PageAndTheHeadAlwaysGoes)
{
    EXPECT_EQ(capture_stdout([] { vyx::response res; }), head());
    EXPECT_EQ(capture_stdout([] {
                  vyx::response res;
                  res.finish();
                  res.finish();
              }),
              head());
    EXPECT_EQ(capture_stdout([] {
                  vyx::response res;
                  EXPECT_EQ(res.status(), 200);
                  res << "x";
              }),
              head() + "x");
}

// Whatever would change the head after the body has begun is refused: the
// call says so, and the page is exactly what it would be without it.
TEST(CxxResponseHead, LateChangesAreRefusedAndThePageStaysIntact)
{
    // Each row is one call that would alter the head. The lambdas capture nothing, so they convert
    // to plain function pointers and can sit in a constant table.
    const struct {
        const char *what;
        bool (*call)(vyx::response &);
    } late[] = {
        {"status", [](vyx::response &r) { return r.status(500); }},
        {"header", [](vyx::response &r) { return r.header("X-Late", "1"); }},
        {"cookie", [](vyx::response &r) { return r.set_cookie("late", "1"); }},
        {"content type",
         [](vyx::response &r) { return r.content_type("text/plain"); }},
        {"error page", [](vyx::response &r) { return r.fail(500); }},
    };
    for (const auto &c : late) {
        SCOPED_TRACE(c.what);
        std::string out = capture_stdout([&] {
            // The status is set to 201, not left at the default, so that a late status(500) or
            // fail(500) that slipped through would show both in status() and in the Status line.
            // The second paragraph is written after the refusal to show that the body carries on
            // where it stopped.
            vyx::response res;
            res.status(201);
            res << "<p>one</p>\n";
            EXPECT_FALSE(c.call(res));
            EXPECT_EQ(res.status(), 201);
            res << "<p>two</p>\n";
        });
        EXPECT_EQ(out, "Status: 201 Created\n" + head() +
                           "<p>one</p>\n<p>two</p>\n");
    }
}

// Refused arguments must leave the response usable: after the failed calls, the later headers are
// accepted and the body goes out as a 200. The codes 199 and 600 sit just outside the accepted
// range of 200 to 599.
TEST(CxxResponseHead, ArgumentsThatCannotBeSentAreRefused)
{
    std::string out = capture_stdout([] {
        vyx::response res;
        for (int code : {0, 100, 199, 600, -404})
            EXPECT_FALSE(res.status(code)) << code;
        EXPECT_FALSE(res.content_type(""));
        // Names are refused for a blank, a colon, a zero byte or bytes outside ASCII, and also
        // when they name the status or the content type, which have setters of their own.
        // "content-TYPE" shows that this last check ignores case. The explicit length 5 is needed
        // because a view made from the bare literal would end at the zero byte.
        for (std::string_view name :
             {std::string_view(""), std::string_view("Bad Name"),
              std::string_view("X:Y"), std::string_view("Nul\0l", 5),
              std::string_view("\xc3\xa9t\xc3\xa9"), std::string_view("Status"),
              std::string_view("content-TYPE")})
            EXPECT_FALSE(res.header(name, "v")) << name;
        EXPECT_FALSE(res.fail(99));
        // A value may not add a line or end the head: as vyx.h's writers,
        // line breaks and zero bytes become blanks.
        EXPECT_TRUE(
            res.header("X-Visitor",
                       std::string_view("a\r\nSet-Cookie: x=1\0z", 20)));
        // Punctuation such as _ . ~ and ! is valid in a header name, and an empty value is
        // allowed: the line then ends right after the colon and its blank.
        EXPECT_TRUE(res.header("x-odd_but.valid~!", ""));
        // Four line-break characters become four blanks, so the text after them stays on the
        // Content-type line and cannot start the body early.
        EXPECT_TRUE(res.content_type("text/plain\r\n\r\n<script>"));
        res << "body";
    });
    EXPECT_EQ(out,
              "X-Visitor: a  Set-Cookie: x=1 z\nx-odd_but.valid~!: \n"
              "Content-type: text/plain    <script>\n\nbody");
}

// ---- the body
// ----------------------------------------------------------------

TEST(CxxResponseBody, WritersOfEveryKind)
{
    // Each writer gets a fresh response, and body is what must follow the default head. It is a
    // std::string, not a C text, so that the row with a zero byte keeps its full length of 3.
    const struct {
        const char *what;
        void (*write)(vyx::response &);
        std::string body;
    } cases[] = {
        {"text",
         [](vyx::response &r) {
             r << "a" << std::string("b") << std::string_view("c");
         },
         "abc"},
        {"null text",
         [](vyx::response &r) { r << static_cast<const char *>(nullptr); },
         "(null)"},
        {"char", [](vyx::response &r) { r << 'x' << '\n'; }, "x\n"},
        {"integers",
         [](vyx::response &r) {
             // The narrow integer types must print as numbers: the unsigned char 200 gives three
             // digits, not one byte. Plain char, in the row above, is written as a character. The
             // unsigned long long is 2^64 - 1, the largest value of that type, and would come out
             // as -1 if it passed through a signed type.
             r << 42 << ' ' << -7L << ' ' << 18446744073709551615ULL << ' '
               << static_cast<short>(-3) << ' '
               << static_cast<unsigned char>(200);
         },
         "42 -7 18446744073709551615 -3 200"},
        {"floating point, shortest form that reads back",
         [](vyx::response &r) { r << 0.1 << ' ' << 1e300 << ' ' << -2.5f; },
         "0.1 1e+300 -2.5"},
        {"escaped",
         [](vyx::response &r) {
             // The byte C3 opens a two-byte UTF-8 sequence, but "(" cannot continue it. The broken
             // byte becomes U+FFFD (EF BF BD) and the "(" is kept, not swallowed with it.
             r << vyx::html("<a href='x'>\"&\"</a> \xc3(");
         },
         "&lt;a href=&#39;x&#39;&gt;&quot;&amp;&quot;&lt;/a&gt; \xef\xbf\xbd("},
        {"bytes with a zero",
         [](vyx::response &r) {
             EXPECT_TRUE(r.write(std::string_view("a\0b", 3)));
         },
         std::string("a\0b", 3)},
        {"page",
         [](vyx::response &r) {
             // html5_begin() returns something that can be written to, so the body can follow in
             // the same expression. The title is escaped, while its valid two-byte UTF-8 letter
             // passes through unchanged.
             r.html5_begin("Caf\xc3\xa9 <&>") << "<p>hi</p>\n";
             r.html_end();
         },
         "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>Caf\xc3\xa9 "
         "&lt;&amp;&gt;</title>\n</head>\n<body>\n<p>hi</p>\n"
         "</BODY>\n</HTML>\n"},
        {"stdio after body()",
         [](vyx::response &r) {
             // body() has to send the head before it hands out the stream, since fputs() knows
             // nothing of the response. The "!" written through << afterwards must land behind the
             // stdio text, so both ways share one stream and its order.
             std::FILE *f = r.body();
             std::fputs("via stdio ", f);
             vyx_htmlencode_utf8("<b>", f);
             r << '!';
         },
         "via stdio &lt;b&gt;!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = capture_stdout([&] {
            vyx::response res;
            c.write(res);
            EXPECT_FALSE(res.failed());
        });
        EXPECT_EQ(out, head() + c.body);
    }
}

// The C++ twin takes any string: a zero byte is dropped as html_escape()
// drops it, and it ends a sequence there too.
TEST(CxxResponseBody, Html5BeginTakesAnyString)
{
    const std::string fffd = "\xef\xbf\xbd";
    // Traced through the six bytes: "a" stays, the zero is dropped, "b" stays, C3 is cut off by
    // the next zero and becomes one U+FFFD, and A9, now a continuation byte with nothing to
    // continue, becomes another. Were the zero removed before decoding, C3 A9 would join into a
    // valid letter.
    EXPECT_EQ(
        capture_stdout(
            [] { vyx::html5_begin(std::string_view("a\0b\xc3\0\xa9", 6)); }),
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>ab" +
            fffd + fffd + "</title>\n</head>\n<body>\n");
}

// fail() starts the head over: the redirect target, the cookie and the JSON type set before it
// must not appear, as they belonged to the answer that was given up. The body is the reason
// phrase, or the caller's message if there is one, and a line feed. A message of one's own leaves
// the phrase in the Status line as it is.
TEST(CxxResponseBody, ErrorPageReplacesWhatWasSetForTheAnswer)
{
    EXPECT_EQ(capture_stdout([] {
                  vyx::response res;
                  res.header("Location", "/elsewhere");
                  res.set_cookie("session", "new");
                  res.content_type("application/json");
                  EXPECT_TRUE(res.fail(404));
              }),
              "Status: 404 Not Found\n" + head("text/plain; charset=utf-8") +
                  "Not Found\n");
    EXPECT_EQ(capture_stdout([] {
                  vyx::response res;
                  EXPECT_TRUE(res.fail(503, "Back at noon"));
              }),
              "Status: 503 Service Unavailable\n" +
                  head("text/plain; charset=utf-8") + "Back at noon\n");
}

// The escaping wrapper is not tied to a response: it works on an ordinary std::ostream, and the
// text around it is left unescaped.
TEST(CxxResponseBody, HtmlIntoAnyStream)
{
    std::ostringstream out;
    out << "<i>" << vyx::html("a<b & \"c\"") << "</i>";
    EXPECT_EQ(out.str(), "<i>a&lt;b &amp; &quot;c&quot;</i>");
}

// The JSON writer after the head, through the response's stream: every
// overload, a refusal that changes nothing, and the destructor closing what
// is open.
TEST(CxxResponseBody, JsonWriterAfterTheHead)
{
    // This holds what number() returned, so false means the call was refused. It starts as true so
    // that the check after the capture also fails if the ASSERT_TRUE inside leaves the lambda
    // early.
    bool refused = true;
    std::string out = capture_stdout([&] {
        vyx::response res;
        res.content_type("application/json");
        // The type has to be set before this line, because body() sends the head. The writer is
        // declared after the response and so is destroyed before it, which puts the closing
        // brackets it still owes into the body while the response is alive.
        vyx::json_writer j(res.body());
        ASSERT_TRUE(j);
        j.object();
        j.string("s", std::string_view("a\0<", 3));
        j.number("i", -7);
        // Numbers are written as doubles: 2^64 - 1 has no exact double and rounds to 2^64, whose
        // shortest digits that read back are 18446744073709552, filled up with zeros to
        // 18446744073709552000.
        j.number("u", 18446744073709551615u);
        j.number("d", 0.1);
        j.boolean("b", true);
        j.null("z");
        refused = j.number(1); // no key inside an object
        j.array("a");
        j.string("x");
        j.number(2);
        j.object();
        j.end();
        // The array "a" and the outer object are still open here. The destructor closes them
        // innermost first, which gives the final ]}.
        j.null();
    });
    EXPECT_FALSE(refused);
    EXPECT_EQ(out, "Content-type: application/json\n\n"
                   R"({"s":"a\u0000\u003c","i":-7,"u":18446744073709552000,)"
                   R"("d":0.1,"b":true,"z":null,"a":["x",2,{},null]})");
}

// ---- statuses
// ------------------------------------------------------------------

static_assert(vyx::reason(404) != nullptr);
// These two checks run while compiling, so reason() must stay constexpr. Null means that the
// status cannot be sent as a final answer.
static_assert(vyx::reason(199) == nullptr);

// The result has three kinds: the registered phrase, the name of the class for an unregistered
// code from 200 to 599, and null for anything else. The last loop ties this to vyx_http_status():
// whatever it gives for the codes -1 to 16 must have a phrase, or a refused request could not be
// answered.
TEST(CxxStatus, ReasonPhrases)
{
    const struct {
        int status;
        const char *reason;
    } cases[] = {
        {200, "OK"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {303, "See Other"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {413, "Content Too Large"},
        {415, "Unsupported Media Type"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {511, "Network Authentication Required"},
        // Unregistered: the name of the class.
        {299, "Success"},
        {399, "Redirection"},
        {418, "Client Error"},
        {599, "Server Error"},
        // Not a final status: nothing to send.
        {199, nullptr},
        {100, nullptr},
        {600, nullptr},
        {0, nullptr},
        {-200, nullptr},
    };
    for (const auto &c : cases) {
        if (c.reason)
            EXPECT_STREQ(vyx::reason(c.status), c.reason) << c.status;
        else
            EXPECT_EQ(vyx::reason(c.status), nullptr) << c.status;
    }
    // Every status vyx_http_status() gives can be sent.
    for (int code = -1; code <= 16; ++code)
        EXPECT_NE(vyx::reason(vyx_http_status(code)), nullptr) << code;
}

// ---- answers
// ---------------------------------------------------------------------

// The C writers over string_view: the same bytes, and a zero byte, which
// would cut a C text short, never lets a shorter text through.
TEST_F(CxxResponse, AnswerWritersOverStringViews)
{
    using namespace std::string_view_literals;
    // Unlike reason(), which falls back on the name of the class, status_text() has no phrase to
    // give for an unregistered code such as 499.
    EXPECT_EQ(vyx::status_text(422), "Unprocessable Content");
    EXPECT_EQ(vyx::status_text(499), "");
    // The field ok is the expected return value and out the expected text on stdout, and the two
    // are independent. not_modified() without a condition returns false, meaning the page must
    // still be sent, yet it has already written the ETag and Last-Modified lines for that page.
    // Time 0 gives the first second of 1970.
    const struct {
        const char *what;
        bool (*call)();
        bool ok;
        const char *out;
    } cases[] = {
        {"status", [] { return vyx::status(404); }, true,
         "Status: 404 Not Found\n"},
        {"status refused", [] { return vyx::status(1000); }, false, ""},
        {"header", [] { return vyx::header("X-Frame-Options", "DENY"); }, true,
         "X-Frame-Options: DENY\n"},
        {"header, zero byte in value",
         [] { return vyx::header("X-A", "a\0b\r\nX-B: c"sv); }, true,
         "X-A: a b  X-B: c\n"},
        {"header, zero byte in name",
         [] { return vyx::header("X-A\0Set-Cookie"sv, "v"); }, false, ""},
        {"redirect, zero byte", [] { return vyx::redirect(303, "/a\0/b"sv); },
         false, ""},
        {"redirect, bad status", [] { return vyx::redirect(200, "/a"); }, false,
         ""},
        {"error page refused", [] { return vyx::error_page(302); }, false, ""},
        {"not_modified, bad etag", [] { return vyx::not_modified("v1"); },
         false, ""},
        {"not_modified, no condition",
         [] { return vyx::not_modified("\"v1\"", std::time_t{0}); }, false,
         "ETag: \"v1\"\nLast-Modified: Thu, 01 Jan 1970 00:00:00 GMT\n"},
        {"not_modified, nothing", [] { return vyx::not_modified(""); }, false,
         ""},
    };
    for (const auto &c : cases) {
        // It starts as the opposite of the expected value, so a call that never ran cannot pass
        // for one that returned the right answer.
        bool ok = !c.ok;
        EXPECT_EQ(capture_stdout([&] { ok = c.call(); }), c.out) << c.what;
        EXPECT_EQ(ok, c.ok) << c.what;
    }

    // The zero byte in the message is dropped and the "!" behind it survives, which shows that the
    // whole view is read. rfind() with position 0 can match only at the start, so it serves as a
    // test for a prefix.
    std::string page = capture_stdout(
        [] { EXPECT_TRUE(vyx::error_page(404, "no <note>\0!"sv)); });
    EXPECT_EQ(page.rfind("Status: 404 Not Found\n", 0), 0u);
    EXPECT_NE(page.find("<p>no &lt;note&gt;!</p>"), std::string::npos);
    std::string moved =
        capture_stdout([] { EXPECT_TRUE(vyx::redirect(303, "/n?a=1")); });
    EXPECT_EQ(moved.rfind("Status: 303 See Other\nLocation: /n?a=1\n", 0), 0u);
}

// The browser sends the weak form W/"v1" and the page has the strong "v1"; If-None-Match compares
// them weakly, so they match. The answer is then complete, down to the blank line that ends the
// head, and true tells the caller to send no body.
TEST_F(CxxResponse, NotModifiedAnswers304)
{
    ScopedEnv env({{"REQUEST_METHOD", "GET"},
                   {"HTTP_IF_NONE_MATCH", "W/\"v1\""}});
    bool done = false;
    EXPECT_EQ(capture_stdout([&] { done = vyx::not_modified("\"v1\""); }),
              "Status: 304 Not Modified\nETag: \"v1\"\n\n");
    EXPECT_TRUE(done);
}

TEST_F(CxxResponse, PickReturnsTheCallersOwnElement)
{
    // JSON has no q value and so counts as 1, which beats the 0.5 of HTML although HTML is offered
    // first. No "de-CH" is offered, so that language has to match the more general "de".
    ScopedEnv env({{"HTTP_ACCEPT", "application/json, text/html;q=0.5"},
                   {"HTTP_ACCEPT_LANGUAGE", "de-CH"}});
    auto type = vyx::pick_type({"text/html", "application/json"});
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, "application/json");

    const std::vector<std::string> languages = {"en", "de"};
    auto language = vyx::pick_language(languages);
    ASSERT_TRUE(language);
    // Comparing addresses, not text, proves that the result is a view into the caller's vector.
    // The vector therefore has to outlive the result; a temporary one would leave it dangling.
    EXPECT_EQ(language->data(), languages[1].data());

    EXPECT_FALSE(vyx::pick_type({"image/png"}));
    EXPECT_FALSE(vyx::pick_language(std::vector<std::string_view>{}));
    // A zero byte cannot make an offered type match a shorter one.
    EXPECT_FALSE(vyx::pick_type({std::string_view("application/json\0x", 18)}));
}

// ---- options
// ---------------------------------------------------------------------

Vars post(const std::string &type, std::size_t length)
{
    // The length is passed separately from the body, so that a test can declare a length its body
    // does not have, such as 9 for the three bytes "a=1".
    return {{"REQUEST_METHOD", "POST"},
            {"CONTENT_TYPE", type},
            {"CONTENT_LENGTH", std::to_string(length)}};
}

// Each row is first read with its options and then, where the byte limit plays no part, again with
// the globals alone. Between the two runs the test checks that constructing the request left each
// global at the program's value.
TEST_F(CxxResponse, OptionsReadTheRequestAndLeaveTheSettingsAsTheyWere)
{
    const std::string upload =
        "--b\r\nContent-Disposition: form-data; name=\"f\"; "
        "filename=\"a\"\r\n\r\n"
        "data\r\n--b--\r\n";
    vyx::options relaxed, multipart, small, few;
    relaxed.relaxed = true;
    multipart.multipart = true;
    small.max_data = 3;
    few.max_count = 1;
    const struct {
        const char *what;
        Vars env;
        std::string body;
        vyx::options o;
        // The error codes expected with the row's options and without them. In the "bytes" row, 7
        // declared bytes exceed max_data of 3 and give 15; in the "pairs" row, the same body has
        // two pairs against max_count of 1 and gives 13.
        int code_with, code_without;
    } cases[] = {
        {"relaxed: HEAD", {{"REQUEST_METHOD", "HEAD"}}, "", relaxed, 0, 4},
        {"relaxed: a charset",
         post(std::string(form_type) + "; charset=UTF-8", 3), "a=1", relaxed, 0,
         12},
        {"multipart", post("multipart/form-data; boundary=b", upload.size()),
         upload, multipart, 0, 12},
        {"bytes", post(form_type, 7), "a=1&b=2", small, 15, 0},
        {"pairs", post(form_type, 7), "a=1&b=2", few, 13, 0},
    };
    // Settings of the program's own, which a request with options keeps.
    vyx_def_maxdata = 77777;
    vyx_def_maxcount = 555;
    vyx_def_hcontrol = -1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env(c.env);
        with_stdin(c.body, [&] {
            vyx::request req(c.o);
            EXPECT_EQ(req.error().code, c.code_with);
            if (c.o.multipart) {
                EXPECT_EQ(req.files().get("f")->data, "data");
            }
            vyx_def_maxdata = 77777;    // the request put it back already
            // A new list takes its maxcount from the global. The request is still alive here, so
            // finding 555 and not the 1 of the "pairs" row shows that the settings return once the
            // constructor is done, not when the request is destroyed.
            vyxlist *l = vyx_newlist(); // made with the program's settings
            EXPECT_EQ(l->maxcount, 555);
            vyx_freedata(l);
            // vyx_freedata() releases what the list holds; the list itself came from vyx_newlist()
            // and is freed separately.
            std::free(l);
        });
        EXPECT_EQ(vyx_def_relaxed, 0);
        EXPECT_EQ(vyx_def_multipart, 0);
        EXPECT_EQ(vyx_def_maxdata, 77777);
        EXPECT_EQ(vyx_def_maxcount, 555);
        EXPECT_EQ(vyx_def_hcontrol, -1);
        // The "bytes" row stops here, as its code_with is 15. The other rows run again under
        // roomier limits, with the body supplied anew because the first request may have read it.
        // Afterwards 77777 and 555 are put back, since the checks for the next row expect them.
        if (c.code_without != 15 && c.code_with != 15) {
            vyx_def_maxdata = 1048576;
            vyx_def_maxcount = 1000;
            with_stdin(c.body, [&] {
                vyx::request plain; // the globals, as before options
                EXPECT_EQ(plain.error().code, c.code_without);
            });
            vyx_def_maxdata = 77777;
            vyx_def_maxcount = 555;
        }
    }
}

// ---- serve(), as CGI
// ---------------------------------------------------------------

struct Served {
    // serve() returns 0 or 1 in these tests, so -1 shows that it never returned a value.
    int result = -1;
    int calls = 0;
    std::string out;
};

// Runs serve() with the given environment, body and options. The handler is wrapped to count its
// calls, which lets a test tell an answer written by the handler from one that serve() wrote
// itself. The capture ends before the environment and stdin are restored, so the whole answer is
// made under the test's settings.
template <class Handler>
Served serve_cgi(const Vars &env, const std::string &body,
                 const vyx::options &o, Handler handler)
{
    Served s;
    ScopedEnv e(env);
    with_stdin(body, [&] {
        s.out = capture_stdout([&] {
            s.result = vyx::serve(o, [&](const vyx::request &req,
                                         vyx::response &res) {
                ++s.calls;
                handler(req, res);
            });
        });
    });
    return s;
}

// As CGI there is one request per process, so serve() calls the handler once and returns 0 instead
// of waiting for more. The query value %3CAda%3E is decoded to <Ada> by the form and escaped again
// by html().
TEST_F(CxxResponse, ServeAnswersOnceAsCgi)
{
    Served s = serve_cgi(
        {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "who=%3CAda%3E"}}, "", {},
        [](const vyx::request &req, vyx::response &res) {
            EXPECT_TRUE(req);
            res << "Hello, " << vyx::html(req.form().get("who").value_or("?"));
        });
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.out, head() + "Hello, &lt;Ada&gt;");
}

// Every refusal a request can cause, answered with the status that fits it
// and the library's message; the handler never runs.
TEST_F(CxxResponse, ServeAnswersRefusedRequestsWithTheFittingStatus)
{
    vyx::options few;
    few.max_count = 2;
    // In the "bytes" row the declared length is 1048577, one more than 2^20, and no body is
    // supplied. The expected answer is the byte limit and not a read error, so the length must be
    // judged before the body is read. In the "short body" row the length is acceptable and the
    // read fails, with 3 bytes out of 9.
    const struct {
        const char *what;
        Vars env;
        std::string body;
        vyx::options o;
        const char *status_line, *message;
    } cases[] = {
        // (An absent method reads as an empty one: code 4 too, never 3.)
        {"method",
         {{"REQUEST_METHOD", "PUT"}},
         "",
         {},
         "405 Method Not Allowed",
         "Bad method specified"},
        {"length",
         post(form_type, 0),
         "",
         {},
         "400 Bad Request",
         "Bad content-length"},
        {"short body",
         post(form_type, 9),
         "a=1",
         {},
         "400 Bad Request",
         "Read error on post data"},
        {"type",
         post("text/plain", 3),
         "a=1",
         {},
         "415 Unsupported Media Type",
         "Unknown content-type encoding"},
        {"pairs", post(form_type, 11), "a=1&b=2&c=3", few,
         "413 Content Too Large", "Maximum data count exceeded"},
        {"bytes",
         post(form_type, 1048577),
         "",
         {},
         "413 Content Too Large",
         "Form data byte limit exceeded"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Served s = serve_cgi(c.env, c.body, c.o,
                             [](const vyx::request &, vyx::response &) {});
        EXPECT_EQ(s.calls, 0);
        // A refused request was still answered, so serve() counts it as success; it returns 1 when
        // it cannot take requests at all.
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(s.out, std::string("Status: ") + c.status_line + "\n" +
                             head("text/plain; charset=utf-8") + c.message +
                             "\n");
        // The fixture resets the responder only between tests, while this loop serves once per
        // row. Without the reset, the state left by this row would carry over into the next one.
        vyx_fcgi_reset();
    }
}

// With handle_refused set, serve() writes no error page and passes the request on; the handler has
// to look at error() itself. Code 12 is raised from the content type alone, before the body is
// touched.
TEST_F(CxxResponse, ServeHandsRefusedRequestsOnWhenAsked)
{
    vyx::options o;
    o.handle_refused = true;
    Served s = serve_cgi(post("text/plain", 5), "hello", o,
                         [](const vyx::request &req, vyx::response &res) {
                             EXPECT_FALSE(req);
                             EXPECT_EQ(req.error().code, 12);
                             // The body is still there to read.
                             char buf[8] = {};
                             // The buffer holds 8 zeroed bytes and 5 are read, so the text is
                             // terminated when it is written as a C string.
                             EXPECT_EQ(std::fread(buf, 1, 5, stdin), 5u);
                             res.content_type("text/plain");
                             res << "got " << buf;
                         });
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.out, head("text/plain") + "got hello");
}

// The directory does not exist, so the listening socket cannot be created. serve() must return 1
// without calling the handler, and the log line must name the variable and its value so that the
// setting at fault can be found.
TEST_F(CxxResponse, ServeSaysWhyNoRequestCanCome)
{
    ScopedEnv env(Vars{{"VYX_LISTEN", "unix:/nonexistent-dir/sock"}});
    testing::internal::CaptureStderr();
    int result = vyx::serve([](const vyx::request &, vyx::response &) {
        ADD_FAILURE() << "a request was served";
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 1);
    EXPECT_NE(err.find("VYX_LISTEN=unix:/nonexistent-dir/sock: "),
              std::string::npos)
        << err;
}

// As CGI the standard streams are the program's business.
TEST_F(CxxResponse, RequestAsCgiLeavesTheStandardStreamsAlone)
{
    // The buffers are compared while the request is alive; a check after its destruction would
    // miss a change that the destructor undoes.
    std::streambuf *out = std::cout.rdbuf(), *in = std::cin.rdbuf();
    ScopedEnv env(Vars{{"REQUEST_METHOD", "GET"}});
    vyx::request req;
    EXPECT_EQ(std::cout.rdbuf(), out);
    EXPECT_EQ(std::cin.rdbuf(), in);
}

// ---- FastCGI, in-process
// ---------------------------------------------------------

using Params = std::vector<std::pair<std::string, std::string>>;

// One request as the web server would send it: params takes the place of the environment and body
// that of stdin.
struct FcgiRequest {
    Params params;
    std::string body;
};

// Builds one FastCGI record: version, type, request id and content length, each of the last two as
// high byte then low byte, no padding, and a reserved byte. A content of 300 bytes gives the
// length bytes 1 and 44. The length has two bytes, so content must stay below 65536.
std::string record(std::uint8_t type, int id, const std::string &content)
{
    std::string r{char(1),
                  static_cast<char>(type),
                  char(id >> 8),
                  char(id & 0xff),
                  static_cast<char>(content.size() >> 8),
                  static_cast<char>(content.size() & 0xff),
                  char(0),
                  char(0)};
    return r + content;
}

std::string wire(int id, const FcgiRequest &r)
{
    std::string pairs;
    // A length below 128 takes one byte; a set high bit would announce the four-byte form, which
    // is not built here. QUERY_STRING with the value n=1 starts with the bytes 12 and 3.
    for (const auto &[n, v] : r.params) // short names and values only
        pairs += std::string{static_cast<char>(n.size()),
                             static_cast<char>(v.size())} +
                 n + v;
    // The begin record asks for the responder role and sets the flag that keeps the connection
    // open, without which the second request on it would go unanswered. An empty record ends the
    // params and another ends the body. An empty body therefore adds no data record, as that would
    // already be the end mark.
    return record(1, id,
                  std::string{char(0), char(1), char(1), 0, 0, 0, 0, 0}) +
           record(4, id, pairs) + record(4, id, "") +
           (r.body.empty() ? "" : record(5, id, r.body)) + record(5, id, "");
}

// Sends the requests on one kept connection, runs program (an accept loop)
// on the other end in this process, and returns each request's answer.
template <class Program>
Strings fastcgi(const std::vector<FcgiRequest> &requests, Program program)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // No second thread is involved: the requests are written in full before anything reads them,
    // and the answers are written in full before this function reads them. Both directions have to
    // fit into the socket buffers, or a write would block for good.
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    std::string in;
    for (std::size_t i = 0; i < requests.size(); ++i)
        in += wire(static_cast<int>(i) + 1, requests[i]);
    EXPECT_EQ(write(sv[0], in.data(), in.size()),
              static_cast<ssize_t>(in.size()));
    // Closing the sending direction gives the program an end of file after the last request, which
    // is what ends its accept loop. The other direction stays open for the answers.
    shutdown(sv[0], SHUT_WR);

    vyx_fcgi_serve(sv[1], 5000);
    program();
    // The read loop below ends when the far end is closed, and this function closes sv[0] alone.
    // It relies on the library letting go of sv[1] by the time this call returns.
    vyx_fcgi_reset();

    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(sv[0]);
    Strings answers(requests.size());
    // Walks the records by their headers. Type 6 is standard output, and its pieces are joined per
    // request id, so a test need not care how many records an answer was split into. Other types
    // are stepped over. Each step covers the 8 header bytes, the content and the padding given in
    // byte 6.
    for (std::size_t i = 0; i + 8 <= out.size();) {
        // The conversion to unsigned char matters where char is signed: a length byte of 200 would
        // otherwise read as -56 and spoil both the length and the step.
        auto byte = [&](std::size_t k) {
            return static_cast<unsigned char>(out[i + k]);
        };
        std::size_t id = static_cast<std::size_t>(byte(2) << 8 | byte(3));
        std::size_t len = static_cast<std::size_t>(byte(4) << 8 | byte(5));
        if (byte(1) == 6 && id >= 1 && id <= answers.size())
            answers[id - 1] += out.substr(i + 8, len);
        i += 8 + len + byte(6);
    }
    return answers;
}

FcgiRequest fcgi_get(const std::string &query)
{
    return {{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}}, ""};
}

// Two requests go over one connection, and each answer mixes both kinds of output. Text from cout
// must take its place among the printf text without an explicit flush, and the unflushed "last"
// must still be delivered when its request ends.
TEST_F(CxxResponse, CoutAndPrintfInterleaveInOneAnswerUnderFastCgi)
{
    Strings answers = fastcgi({fcgi_get("n=1"), fcgi_get("n=2")}, [] {
        while (vyx_accept() >= 0) {
            vyx::request req;
            std::printf("Content-type: text/plain\n\n");
            std::cout << "cout " << req.form().get("n").value_or("?") << ' ';
            std::printf("printf %d ", 7);
            std::cout << 3.5 << std::endl; // flushes: a record of its own
            std::fputs("fputs\n", stdout);
            std::cout << "last";
        }
    });
    EXPECT_EQ(
        answers,
        (Strings{
            "Content-type: text/plain\n\ncout 1 printf 7 3.5\nfputs\nlast",
            "Content-type: text/plain\n\ncout 2 printf 7 3.5\nfputs\nlast"}));
    // Between requests they are the process's own again, as stdio is.
    EXPECT_EQ(capture_stdout([] { std::cout << "own" << std::flush; }), "own");
}

// The same request is sent twice to show that nothing of the first remains. Reading 42 stops
// before the final line feed, so that byte is left over; if it reached the second request,
// getline() would return an empty line there. A failed or ended state left in cin would spoil the
// second answer too.
TEST_F(CxxResponse, CinReadsTheBodyUnderFastCgi)
{
    vyx::options o;
    o.handle_refused = true; // a text body: refused, left unread
    FcgiRequest text{{{"REQUEST_METHOD", "POST"},
                      {"CONTENT_TYPE", "text/plain"},
                      {"CONTENT_LENGTH", "16"}},
                     "first\nsecond 42\n"};
    Strings answers = fastcgi({text, text}, [&] {
        vyx::serve(o, [](const vyx::request &req, vyx::response &res) {
            EXPECT_EQ(req.error().code, 12);
            std::string line, word;
            int n = 0;
            std::getline(std::cin, line);
            std::cin >> word >> n;
            res.content_type("text/plain");
            res << line << '|' << word << '|' << n;
        });
    });
    EXPECT_EQ(answers, (Strings{head("text/plain") + "first|second|42",
                                head("text/plain") + "first|second|42"}));
}

// Options are read afresh for every request: neither they nor a program's
// own assignment reach the next visitor.
TEST_F(CxxResponse, OptionsDoNotLeakFromOneRequestToTheNext)
{
    // HEAD suits this test because its error code tells the setting directly: 0 when relaxed, 4
    // when not.
    FcgiRequest head_request{{{"REQUEST_METHOD", "HEAD"}}, ""};
    Strings answers = fastcgi(std::vector<FcgiRequest>(4, head_request), [] {
        vyx::options relaxed;
        relaxed.relaxed = true;
        int turn = 0;
        while (vyx_accept() >= 0) {
            ++turn;
            // Turns 1 and 3 with options; turn 2 without; turn 4 after the
            // program set the global itself in turn 3.
            vyx::request req(turn % 2 ? relaxed : vyx::options{});
            // The second number is the global as it stands after the request was built: 0 even in
            // turns 1 and 3, whose options are relaxed. Turn 4 must also give 0 and code 4, so the
            // 1 assigned at the end of turn 3 has to be undone before that request is read.
            std::printf("Content-type: text/plain\n\n%d %d", req.error().code,
                        vyx_def_relaxed);
            if (turn == 3)
                vyx_def_relaxed = 1;
        }
    });
    EXPECT_EQ(answers,
              (Strings{head("text/plain") + "0 0", head("text/plain") + "4 0",
                       head("text/plain") + "0 0",
                       head("text/plain") + "4 0"}));
    // serve() applies its options to every request it reads.
    vyx::options relaxed;
    relaxed.relaxed = true;
    // The handler writes the method, so an answer of HEAD proves that the request was accepted;
    // without the options each would be refused with code 4 and the handler would not run.
    answers = fastcgi(std::vector<FcgiRequest>(3, head_request), [&] {
        vyx::serve(relaxed, [](const vyx::request &req, vyx::response &res) {
            res << req.env().request_method();
        });
    });
    EXPECT_EQ(answers, Strings(3, head() + "HEAD"));
}

#if defined(__cpp_exceptions)
// A handler that throws costs its own request a 500 (and its headers and
// cookies), never the next request; what it threw goes to the log. One
// that throws after its head went out has its answer cut: the connection
// ends there, with what had gone out and no more (vyx_answer_failed), so
// that the server reports the failure rather than a whole answer.
TEST_F(CxxResponse, AHandlerThatThrowsGetsA500AndTheLoopGoesOn)
{
    // The cookie is set before anything is thrown, so that its absence from the 500 shows that the
    // half-made head was dropped. The form value is optional: for a request without "throw" the
    // comparisons are simply false. The thrown 42 is not a std::exception, so serve() needs a
    // handler for other types as well, and there is no message of it to look for in the log.
    auto handler = [](const vyx::request &req, vyx::response &res) {
        res.set_cookie("session", "half-made");
        auto when = req.form().get("throw");
        if (when == "before")
            throw std::runtime_error("no such record");
        if (when == "other")
            throw 42;
        res << "page " << req.form().get("n").value_or("?");
        if (when == "after")
            throw std::logic_error("half way");
    };
    testing::internal::CaptureStderr();
    Strings answers = fastcgi({fcgi_get("n=1"), fcgi_get("throw=before"),
                               fcgi_get("throw=other"), fcgi_get("n=5")},
                              [&] { EXPECT_EQ(vyx::serve(handler), 0); });
    // This case needs a connection of its own, because the cut ends it: the request n=6 waiting
    // behind it gets no answer, and among the four above it would take its neighbours along.
    // serve() still returns 0.
    Strings cut = fastcgi({fcgi_get("throw=after"), fcgi_get("n=6")},
                          [&] { EXPECT_EQ(vyx::serve(handler), 0); });
    std::string err = testing::internal::GetCapturedStderr();
    const std::string failed = "Status: 500 Internal Server Error\n" +
                               head("text/plain; charset=utf-8") +
                               "Internal Server Error\n";
    const std::string cookie = "Set-Cookie: session=half-made\n";
    EXPECT_EQ(answers, (Strings{cookie + head() + "page 1", failed, failed,
                                cookie + head() + "page 5"}));
    // The head with its cookie had gone out and cannot be taken back. The text "page ?" was
    // written by the handler but had not yet been sent, and it must not follow.
    EXPECT_EQ(cut, (Strings{cookie + head(), ""}));
    EXPECT_NE(err.find("the handler threw: no such record"), std::string::npos)
        << err;
    EXPECT_NE(err.find("the handler threw: half way"), std::string::npos)
        << err;
    EXPECT_NE(err.find("the answer had begun; it ends there"),
              std::string::npos)
        << err;
}
#endif

} // namespace
