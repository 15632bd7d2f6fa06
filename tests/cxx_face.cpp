// The C++ face, vyx.hpp, through nothing but its own declarations: the
// request's life, lookups, ranges and iteration, the environment, the
// escapers and the header writers. Built as C++17 without exceptions or
// RTTI and as C++20 (tests/CMakeLists.txt).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#if __cplusplus >= 202002L
#include <ranges>
#endif
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"
#include "vyx.hpp"

using vyxtest::capture_stdout;
using vyxtest::capture_stream;
using vyxtest::CleanCgiEnv;
using vyxtest::ScopedEnv;
using vyxtest::with_stdin;

namespace {

using Vars = std::map<std::string, std::optional<std::string>>;
using Strings = std::vector<std::string>;

// Shared by the tests that read a request or touch the library's global state. The escaper and
// header tests below use plain TEST, as they work on their arguments alone.
class CxxFace : public vyxtest::FreshLibrary {
protected:
    // Being a member, it is in place before a test body sets its own variables and goes away after
    // the body's ScopedEnv objects have been destroyed.
    CleanCgiEnv clean_;
};

// Describes a GET request for ScopedEnv. Without cookies the HTTP_COOKIE entry is left out
// altogether instead of being set to an empty text; the test for a missing cookie header builds on
// that.
Vars get(const std::string &query, const std::string &cookies = "")
{
    Vars v{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}};
    if (!cookies.empty())
        v["HTTP_COOKIE"] = cookies;
    return v;
}

// Copies the views into strings of their own, so the result can be compared freely and does not
// depend on the request staying alive.
template <class Range> Strings strings(const Range &r)
{
    Strings out;
    for (std::string_view s : r)
        out.emplace_back(s);
    return out;
}

// Flattens a list to name=value texts in list order. An empty name or value stays visible, as in
// "=e" and "c=".
Strings pairs(const vyx::text_list &l)
{
    Strings out;
    for (auto [name, value] : l)
        out.push_back(std::string(name) + "=" + std::string(value));
    return out;
}

// What the C interface gives for the same name, array released.
Strings c_values(const char **(*reader)(int *, const char *), const char *name)
{
    // The reader is passed in, so form values and cookies go through the same code. The texts are
    // copied before the array is released, and just the array is released: the texts it points to
    // are not the caller's to free.
    int count = 0;
    const char **v = reader(&count, name);
    Strings out;
    for (int i = 0; i < count; ++i)
        out.emplace_back(v[i]);
    std::free(static_cast<void *>(v));
    return out;
}

// ---- the request's life -------------------------------------------------

TEST_F(CxxFace, ReadsOnConstructionAndReleasesOnDestruction)
{
    // Declared outside the block, so the variables are still set when the second request at the
    // end reads them again.
    ScopedEnv env(get("who=Ada", "sid=7"));
    {
        // The inner block bounds the request's life. Its destructor runs at the closing brace, and
        // the checks after it look at the C globals, which must be null by then.
        vyx::request req;
        ASSERT_TRUE(req);
        EXPECT_FALSE(req.error());
        EXPECT_EQ(req.error().code, 0);
        EXPECT_STREQ(req.error().message, "No error");
        EXPECT_EQ(req.form().get("who"), "Ada");
        EXPECT_EQ(req.cookies().get("sid"), "7");
        EXPECT_NE(vyx_Formdata, nullptr);
    }
    EXPECT_EQ(vyx_Env, nullptr);
    EXPECT_EQ(vyx_Formdata, nullptr);
    EXPECT_EQ(vyx_Cookies, nullptr);
    // Released for good: the next request reads afresh instead of being
    // refused as a second read.
    vyx::request again;
    EXPECT_TRUE(again);
}

TEST_F(CxxFace, PostedBodyIsRead)
{
    // The length is that of the body below: "a=1&" has 4 bytes, "b=" 2, "x+y" 3 and "%21" 3,
    // together 12.
    ScopedEnv env({{"REQUEST_METHOD", "POST"},
                   {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                   {"CONTENT_LENGTH", "12"}});
    with_stdin("a=1&b=x+y%21", [] {
        vyx::request req;
        ASSERT_TRUE(req);
        EXPECT_EQ(pairs(req.form()), (Strings{"a=1", "b=x y!"}));
    });
}

// A failed read must leave a request object that can still be asked: it gives its own copy of the
// error, empty lists and the captured environment.
TEST_F(CxxFace, FailedReadKeepsItsCodeAndWhatWasCaptured)
{
    // No body is supplied for these rows, since each must be refused on its variables alone: the
    // method, the type, or a length of 99999999 against the limit of 1048576.
    struct Case {
        const char *method, *type, *length;
        int code;
        const char *message, *detail;
    } cases[] = {
        {"PUT", "", "", 4, "Bad method specified",
         "REQUEST_METHOD \"PUT\" is not read: GET and POST are; HEAD, PUT, "
         "PATCH and DELETE are read with vyx_def_relaxed = 1"},
        {"POST", "text/plain", "3", 12, "Unknown content-type encoding",
         "CONTENT_TYPE \"text/plain\" is not a type read here: text/plain "
         "is read with vyx_def_relaxed = 1"},
        {"POST", "application/x-www-form-urlencoded", "99999999", 15,
         "Form data byte limit exceeded",
         "CONTENT_LENGTH \"99999999\" is over the limit of 1048576 bytes "
         "set by vyx_def_maxdata"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        ScopedEnv env({{"REQUEST_METHOD", c.method},
                       {"CONTENT_TYPE", c.type},
                       {"CONTENT_LENGTH", c.length}});
        vyx::request req;
        EXPECT_FALSE(req);
        ASSERT_TRUE(req.error());
        EXPECT_EQ(req.error().code, c.code);
        EXPECT_STREQ(req.error().message, c.message);
        EXPECT_STREQ(req.error().detail, c.detail);
        // A later failure elsewhere (whose detail is "") does not rewrite
        // why the read failed.
        vyxerrno = 14;
        // vyxerrno was just overwritten with 14, so the old code can only come from what the
        // request stored when it was built.
        EXPECT_EQ(req.error().code, c.code);
        EXPECT_STREQ(req.error().detail, c.detail);
        // Lookups on a failed request have to answer as for an empty form, so a caller that
        // forgets to test the request gets absent values.
        EXPECT_TRUE(req.form().empty());
        EXPECT_EQ(req.form().get("a"), std::nullopt);
        EXPECT_TRUE(req.form().all("a").empty());
        // The environment is captured before the method is judged, which is why even the refused
        // PUT can be read back here.
        EXPECT_EQ(req.env().request_method(), c.method);
    }
}

TEST_F(CxxFace, SecondLiveRequestStopsTheProcess)
{
    // In this style the child process runs the test binary anew instead of going on from a bare
    // fork, which holds up better if threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnv env(get("a=1"));
    // Both requests are made in the child, so the parent never has a live one. The text is matched
    // against what the child writes to standard error before it dies.
    EXPECT_DEATH(
        {
            vyx::request one;
            vyx::request two;
        },
        "a second request while one is live");
}

// ---- lookups, ranges and iteration --------------------------------------

TEST_F(CxxFace, LookupsTakeEitherKindOfName)
{
    // a comes twice and b is empty: get() gives the first value, all() gives both, and an empty
    // value differs from an absent name.
    ScopedEnv env(get("a=1&b=&a=2"));
    vyx::request req;
    const std::string b = "b";
    EXPECT_EQ(req.form().get("a"), "1");
    EXPECT_EQ(req.form().get(b), ""); // present and empty is not absent
    EXPECT_EQ(req.form().get("c"), std::nullopt);
    EXPECT_TRUE(req.form().contains(b));
    EXPECT_FALSE(req.form().contains("c"));
    EXPECT_EQ(strings(req.form().all(std::string("a"))), (Strings{"1", "2"}));
    EXPECT_TRUE(req.form().all("c").empty());
    EXPECT_EQ(req.form().all("c").size(), 0u);
}

// The ranges follow the list's own chains, so they must give what the C
// readers give, in their order, before and after the list builds its
// index (it does from the 13th pair) and with values repeated far apart.
TEST_F(CxxFace, ValuesMatchTheCReadersWithAndWithoutIndex)
{
    // The second row has 16 form pairs and 14 cookies, so both lists pass the 13th pair. In the
    // query a=3 is that 13th pair, with values of a before and after it; chaining must join those
    // found on either side.
    struct Case {
        const char *what;
        std::string query, cookies;
    } cases[] = {
        {"few pairs, scanned", "a=1&b=2&a=3&a=4", "a=x; b=y; a=z"},
        {"many pairs, indexed",
         "a=1&f0=0&f1=1&f2=2&a=2&f3=3&f4=4&f5=5&f6=6&f7=7&f8=8&f9=9&a=3&f10="
         "&a=4&a=5",
         "a=x; c0=0; c1=1; c2=2; c3=3; c4=4; c5=5; c6=6; c7=7; c8=8; c9=9; "
         "c10=; a=y; a=z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env(get(c.query, c.cookies));
        vyx::request req;
        ASSERT_TRUE(req);
        // a is repeated, f10 and c10 are empty values that exist in just one of the two lists, and
        // none is in neither. An absent name must give an empty result on both sides.
        for (const char *name : {"a", "f10", "c10", "none"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(strings(req.form().all(name)),
                      c_values(vyx_getvalues, name));
            EXPECT_EQ(strings(req.cookies().all(name)),
                      c_values(vyx_getcookies, name));
            // Counts through the range itself, whereas the comparisons above walk it, so a size
            // that disagrees with the walk is caught.
            EXPECT_EQ(req.form().all(name).size(),
                      c_values(vyx_getvalues, name).size());
        }
    }
}

#if __cplusplus >= 202002L
// Views compose with the standard ones.
static_assert(std::ranges::forward_range<vyx::text_list>);
// A forward range can be walked more than once with the same result. This is checked while
// compiling, and in the C++20 build alone, because C++17 has no ranges header.
static_assert(std::ranges::forward_range<vyx::text_values>);
static_assert(std::ranges::forward_range<vyx::file_list>);
#endif

TEST_F(CxxFace, IterationGivesEveryPairInOrder)
{
    // Covers the odd pairs: "=e" has no name and "c=" no value, yet both count towards the size of
    // 5. The cookie t holds %3B, which must be decoded after the header is split at its
    // semicolons, or it would cut the value in two.
    ScopedEnv env(get("a=1&b=x+y&a=2&=e&c=", "s=1; t=%3B; s=3"));
    vyx::request req;
    EXPECT_EQ(pairs(req.form()), (Strings{"a=1", "b=x y", "a=2", "=e", "c="}));
    EXPECT_EQ(req.form().size(), 5u);
    EXPECT_EQ(pairs(req.cookies()), (Strings{"s=1", "t=;", "s=3"}));
}

// A C walk and a lookup share the list's cursor; the C++ walk does not, so
// a lookup inside the loop leaves the walk where it was.
TEST_F(CxxFace, LookupsInsideALoopDoNotDisturbIt)
{
    ScopedEnv env(get("a=1&b=2&c=3&a=4"));
    vyx::request req;
    Strings seen;
    for (auto [name, value] : req.form()) {
        // One lookup hits the first pair and the other runs through without a match. If they moved
        // the walk, the loop would start over or end early, and seen would not hold the four pairs
        // once each.
        EXPECT_TRUE(req.form().get("a"));
        EXPECT_FALSE(req.form().get("zz"));
        seen.push_back(std::string(name) + "=" + std::string(value));
    }
    EXPECT_EQ(seen, (Strings{"a=1", "b=2", "c=3", "a=4"}));
}

// Without the header there is no C list at all: c_list() is null. Each accessor used here
// therefore has to cope with a null list, including begin() and end(), which must compare equal.
TEST_F(CxxFace, NoCookieHeaderIsAnEmptyList)
{
    ScopedEnv env(get("a=1"));
    vyx::request req;
    ASSERT_TRUE(req);
    EXPECT_TRUE(req.cookies().empty());
    EXPECT_EQ(req.cookies().size(), 0u);
    EXPECT_EQ(req.cookies().begin(), req.cookies().end());
    EXPECT_EQ(req.cookies().get("a"), std::nullopt);
    EXPECT_EQ(req.cookies().c_list(), nullptr);
}

// ---- uploaded files -------------------------------------------------------

std::string part(const std::string &disposition, const std::string &type,
                 const std::string &data)
{
    // Builds one part of a body: delimiter line, headers, blank line, data. The line break after
    // the data belongs to the next delimiter and is not part of the content. Callers add the
    // closing "--b--" themselves.
    std::string p = "--b\r\nContent-Disposition: form-data; " + disposition +
                    "\r\n";
    // An empty type leaves the Content-Type line out, so the parser also meets parts without one.
    if (!type.empty())
        p += "Content-Type: " + type + "\r\n";
    return p + "\r\n" + data + "\r\n";
}

// Posts body as multipart/form-data (boundary "b") and runs fn on the
// request made of it.
template <class Fn> void with_upload(const std::string &body, Fn fn)
{
    // The length is taken from the finished body, so zero bytes in the data are counted like the
    // rest.
    ScopedEnv env({{"REQUEST_METHOD", "POST"},
                   {"CONTENT_TYPE", "multipart/form-data; boundary=b"},
                   {"CONTENT_LENGTH", std::to_string(body.size())}});
    with_stdin(body, [&] {
        vyx::request req;
        // An ASSERT leaves just the lambda it stands in: fn is skipped when the read failed, but
        // the calling test carries on.
        ASSERT_TRUE(req) << req.error().message;
        fn(req);
    });
}

TEST_F(CxxFace, FilesReadAsViewsOfTheBody)
{
    // Must be set before the request is built, since the constructor is what reads the body.
    vyx_def_multipart = 1;
    // The count of 9 takes in the literal's closing zero, so the data starts and ends with a zero
    // byte. In between lies a line break with "--b" that is not followed by another full line
    // break; it has to be kept as data and not end the part.
    const std::string binary("\0\r\n--b\r\xff", 9);
    const std::string body = part("name=\"up\"; filename=\"C:\\dir\\a.txt\"",
                                  "text/plain", "hello") +
                             part("name=\"note\"", "", "a field") +
                             part("name=\"up\"; filename=\"b.bin\"",
                                  "application/octet-stream", binary) +
                             part("name=\"empty\"; filename=\"\"", "", "") +
                             "--b--\r\n";
    with_upload(body, [&](const vyx::request &req) {
        auto first = req.files().get("up");
        ASSERT_TRUE(first);
        // The directories the client sent are dropped, and just the last component remains.
        EXPECT_EQ(first->filename, "a.txt");
        EXPECT_EQ(first->type, "text/plain");
        EXPECT_EQ(first->data, "hello");

        Strings seen;
        for (const vyx::file &f : req.files().all("up"))
            seen.push_back(std::string(f.filename) + ":" + std::string(f.data));
        EXPECT_EQ(seen, (Strings{"a.txt:hello", "b.bin:" + binary}));
        int count = 0;
        const vyxfile **c = vyx_getfiles(&count, "up");
        ASSERT_EQ(count, 2);
        // Compares addresses, not contents: the view must point at the same bytes the C reader
        // hands out, so no copy was made. The array c is released afterwards, the file data stays
        // with the request.
        EXPECT_EQ((*req.files().all("up").begin()).data.data(), c[0]->data);
        std::free(static_cast<void *>(c));

        seen.clear();
        for (auto [field, f] : req.files())
            seen.push_back(std::string(field) + "=" + std::string(f.filename) +
                           "/" + std::to_string(f.data.size()));
        // The part with an empty filename still counts as a file, of size 0, while the note part
        // has no filename and shows up in the form instead.
        EXPECT_EQ(seen, (Strings{"up=a.txt/5", "up=b.bin/9", "empty=/0"}));
        EXPECT_EQ(req.form().get("note"), "a field");
        EXPECT_FALSE(req.files().get("note"));
    });
}

// Spooled or not, a file reads the same through the C++ face: its size,
// its bytes (from data, or from the descriptor), and save().
TEST_F(CxxFace, SpooledFilesGiveTheirDescriptorAndSave)
{
    // Declared before the request, so the directory is still there while the files are saved into
    // it.
    vyxtest::TempDir dir;
    const std::string body =
        part("name=\"big\"; filename=\"big.txt\"", "text/plain", "hello") +
        part("name=\"small\"; filename=\"s.txt\"", "", "hi") + "--b--\r\n";
    ScopedEnv env({{"REQUEST_METHOD", "POST"},
                   {"CONTENT_TYPE", "multipart/form-data; boundary=b"},
                   {"CONTENT_LENGTH", std::to_string(body.size())}});
    vyx::options o;
    o.multipart = true;
    o.spool = 4; // "hello" goes to a file, "hi" stays in memory
    with_stdin(body, [&] {
        vyx::request req(o);
        ASSERT_TRUE(req) << req.error().message;
        // The options hold for this one request; the global default must be back at 0 once the
        // constructor has returned.
        EXPECT_EQ(vyx_def_spool, 0);
        auto big = req.files().get("big");
        auto small = req.files().get("small");
        ASSERT_TRUE(big && small);
        EXPECT_GE(big->fd, 0);
        // A spooled file has an empty data view although its size is 5. Code that measures a file
        // must use size, since data.size() would give 0 here.
        EXPECT_TRUE(big->data.empty());
        EXPECT_EQ(big->size, 5u);
        char got[8] = {};
        // pread takes its own offset and leaves the descriptor's position alone, so save() below
        // does not start at the end of the file. got is zero-filled, which terminates the 5 bytes
        // for the comparison.
        EXPECT_EQ(pread(big->fd, got, sizeof got, 0), 5);
        EXPECT_STREQ(got, "hello");
        EXPECT_EQ(small->fd, -1);
        EXPECT_EQ(small->data, "hi");
        EXPECT_EQ(small->size, 2u);

        // The loop works on copies of the two file objects. Their views and descriptor still
        // belong to the request, which is alive until the lambda ends.
        for (const auto &[f, text] :
             {std::pair{*big, "hello"}, std::pair{*small, "hi"}}) {
            std::string path = dir.path() + "/" + std::string(f.filename);
            EXPECT_TRUE(f.save(path.c_str())) << vyx_strerror();
            EXPECT_EQ(vyxtest::read_file(path), text);
            // The path exists by now, from the save just above, so the second attempt must fail
            // with code 1 and leave the first file in place.
            EXPECT_FALSE(f.save(path.c_str())); // never replaces
            EXPECT_EQ(vyxerrno, 1);
        }
    });
}

TEST_F(CxxFace, BodyIsTheRelaxedRequestsBodyAsSent)
{
    // The count of 10 includes the literal's closing zero, so the body holds one zero byte inside
    // the quotes and another at its end. Reading it as a C text would cut it at the first.
    const std::string json("{\"a\":\"\0\"}", 10);
    vyx::options relaxed;
    relaxed.relaxed = true;
    {
        // The block ends the PUT variables before the GET ones are set below.
        ScopedEnv env({{"REQUEST_METHOD", "PUT"},
                       {"CONTENT_TYPE", "application/json"},
                       {"CONTENT_LENGTH", std::to_string(json.size())}});
        with_stdin(json, [&] {
            vyx::request req(relaxed);
            ASSERT_TRUE(req) << req.error().message;
            EXPECT_EQ(req.body(), json);
        });
    }
    ScopedEnv env(get("a=1"));
    vyx::request req(relaxed);
    // A GET carries no body, so even with the relaxed options the view is empty.
    EXPECT_TRUE(req.body().empty());
}

// The name up exists, but as a form field; it must not turn up among the files.
TEST_F(CxxFace, NoFilesWithoutMultipart)
{
    ScopedEnv env(get("up=x"));
    vyx::request req;
    EXPECT_TRUE(req.files().empty());
    EXPECT_FALSE(req.files().get("up"));
}

// ---- the environment ----------------------------------------------------

TEST_F(CxxFace, EveryEnvironmentFieldReadsItsOwnVariable)
{
    using Field = std::string_view (vyx::environment::*)() const noexcept;
    using E = vyx::environment;
    // In the order of vyxtest::cgi_variables.
    const Field fields[] = {
        &E::auth_type,       &E::content_length,    &E::content_type,
        &E::document_root,   &E::gateway_interface, &E::http_accept,
        &E::http_cookie,     &E::http_pragma,       &E::http_user_agent,
        &E::path_info,       &E::path_translated,   &E::query_string,
        &E::remote_addr,     &E::remote_host,       &E::remote_ident,
        &E::remote_port,     &E::remote_user,       &E::request_method,
        &E::request_uri,     &E::script_filename,   &E::script_name,
        &E::server_admin,    &E::server_name,       &E::server_port,
        &E::server_protocol, &E::server_software,
    };
    // The two arrays are matched by position, so their sizes have to agree before the loops index
    // one by the other. A new variable must be added to both at the same place.
    ASSERT_EQ(std::size(fields), vyxtest::cgi_variables.size());
    Vars vars;
    // Each variable gets a different text, "0v", "1v" and so on, so a field that reads its
    // neighbour's variable is noticed.
    for (std::size_t i = 0; i < std::size(fields); ++i)
        vars[vyxtest::cgi_variables[i]] = std::to_string(i) + "v";
    // These two override the numbered values, as the request must have a method that is read and a
    // cookie header that parses.
    vars["REQUEST_METHOD"] = "GET";
    vars["HTTP_COOKIE"] = "k=v";
    ScopedEnv env(vars);
    vyx::request req;
    ASSERT_TRUE(req);
    // Calls each accessor through its member pointer and compares it with the value set for the
    // variable at the same index.
    for (std::size_t i = 0; i < std::size(fields); ++i)
        EXPECT_EQ((req.env().*fields[i])(), *vars[vyxtest::cgi_variables[i]])
            << vyxtest::cgi_variables[i];
}

// Two kinds of absence must both read as an empty view: a variable that was not set, and an
// environment object with no captured record behind it.
TEST_F(CxxFace, AbsentVariablesAndAbsentRecordReadEmpty)
{
    ScopedEnv env(get(""));
    {
        vyx::request req;
        EXPECT_EQ(req.env().request_method(), "GET");
        EXPECT_EQ(req.env().remote_user(), "");
    }
    EXPECT_EQ(vyx::environment().request_method(), "");
}

// ---- escaping -------------------------------------------------------------

TEST(CxxUrlEscape, WritesTheEscapesItShould)
{
    // The escapes use lower-case hex digits, unlike those vyx_set_cookie writes. in is a view
    // because one row holds a zero byte, which a C text could not carry.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {"plain-text_1.2~/x", "plain-text_1.2~/x"},
        {"a b", "a%20b"},
        {"\"#%&:;<=>?@", "%22%23%25%26%3a%3b%3c%3d%3e%3f%40"},
        {"C++", "C%2b%2b"},           // '+' would read as a blank
        {"\r\n\t", "%0d%0a%09"},      // never raw in a header
        {"Jos\xc3\xa9", "Jos%c3%a9"}, // UTF-8, byte by byte
        {"\x7f", "%7f"},
        {std::string_view("a\0b", 3), "a%00b"}, // a view may hold a zero
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(vyx::url_escape(c.in), c.out);
        std::string appended = "x=";
        // The second form appends, so the "x=" already there must survive. Together with the
        // returned string above and the stream below, three ways of calling must give the same
        // bytes.
        vyx::url_escape(appended, c.in);
        EXPECT_EQ(appended, "x=" + std::string(c.out));
        EXPECT_EQ(capture_stream([&](FILE *fw) {
                      EXPECT_TRUE(vyx::url_escape(fw, c.in));
                  }),
                  c.out);
    }
}

// Every byte, alone and between others, comes back through the form reader
// as it went in; and where the C escaper writes a byte unchanged or as an
// escape, this one agrees unless the byte is one it adds.
TEST(CxxUrlEscape, EveryByteRoundTripsThroughTheFormReader)
{
    for (int b = 1; b < 256; ++b) { // a decoded zero byte ends the value
        SCOPED_TRACE(b);
        const std::string value = {'<', static_cast<char>(b), '>'};
        std::string query = "k=";
        vyx::url_escape(query, value);
        vyxlist *l = vyx_newlist();
        // The parser is given a writable buffer, hence data() on a non-const string. The count of
        // 1 below proves that an ampersand in the value was escaped and did not start a second
        // pair.
        ASSERT_EQ(vyx_parsecgibuf(l, query.data()), 0);
        ASSERT_EQ(l->count, 1);
        EXPECT_EQ(std::string_view(static_cast<const char *>(l->head->value)),
                  value);
        // Releasing takes two steps: vyx_freedata() empties the list, and the list itself is freed
        // separately.
        vyx_freedata(l);
        std::free(l);

        std::string one(1, static_cast<char>(b));
        std::string c = capture_stream(
            [&](FILE *fw) { vyx_urlescape(one.c_str(), fw); });
        // Control bytes, DEL, bytes from 0x80 and '+' are escaped here in any case, so for them no
        // agreement with the C escaper is asked.
        bool added = b < 0x20 || b >= 0x7f || b == '+';
        if (!added) {
            EXPECT_EQ(vyx::url_escape(one), c);
        }
    }
}

TEST(CxxUrlEscape, StreamReportsAFailedWrite)
{
    std::FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without a buffer every write reaches the device at once. With one, the error would surface
    // at a later flush or at fclose, after the call had already reported success.
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_FALSE(vyx::url_escape(full, "abc"));
    // A blank is written as an escape, so this covers a failing write on that path, while "abc"
    // covers plain characters.
    EXPECT_FALSE(vyx::url_escape(full, " "));
    EXPECT_TRUE(vyx::url_escape(full, "")); // nothing to write, nothing fails
    std::fclose(full);
}

// The C escaper over the whole text, for comparison.
std::string c_html(const std::string &s)
{
    // Passes a C text, so it stops at the first zero byte. It is fit for comparison only with
    // inputs that contain none, such as those built from the units below.
    return capture_stream(
        [&](FILE *fw) { vyx_htmlescape_utf8(s.c_str(), fw); });
}

// Runs the string and the stream version on the same input and demands equal output. The leading
// bracket shows that the string version appends instead of replacing; it is cut off before
// returning.
std::string cxx_html(std::string_view s)
{
    std::string out = "[";
    EXPECT_TRUE(vyx::html_escape(out, s));
    std::string streamed = capture_stream(
        [&](FILE *fw) { EXPECT_TRUE(vyx::html_escape(fw, s)); });
    EXPECT_EQ("[" + streamed, out) << "string and stream versions differ";
    return out.substr(1);
}

TEST(CxxHtmlEscape, EscapesAsTheUtf8Escaper)
{
    // The replacement character U+FFFD in UTF-8, which stands in for malformed bytes. In the row
    // "\xc3(" the lead byte lacks its continuation and is replaced, while the bracket after it is
    // kept.
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string_view in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"<a href='x'>\"&\"</a>",
         "&lt;a href=&#39;x&#39;&gt;&quot;&amp;&quot;&lt;/a&gt;"},
        {"Zo\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
         "Zo\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
        {"\xc3(", fffd + "("},
        // A zero byte is dropped like any control byte, and it ends a
        // sequence: the bytes around it do not join into one character.
        {std::string_view("a\0b", 3), "ab"},
        {std::string_view("\xc3\0\xa9", 3), fffd + fffd},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(cxx_html(c.in), c.out);
    }
}

// Long texts go to the C escaper in pieces: whatever the pieces, the page
// must be what one call over the whole text writes. Sequences are placed
// across every cut the header could make, then random texts follow.
TEST(CxxHtmlEscape, LongTextsMatchOneCallOverTheWhole)
{
    // Whole characters of one to four bytes, then malformed ones: stray continuation bytes,
    // sequences cut short, a surrogate, an overlong form, a value above U+10FFFF, and a byte that
    // UTF-8 does not use.
    const std::string units[] = {
        "a",
        "<",
        "\xc3\xa9",
        "\xe6\x97\xa5",
        "\xf0\x9f\x98\x80",
        "\x80",
        "\xbf\xbf\xbf\xbf\xbf",
        "\xe6\x97",
        "\xf0\x9f\x98",
        "\xed\xa0\x80",
        "\xc0\xaf",
        "\xf4\x90\x80\x80",
        "\xff",
    };
    // Each step of lead moves the units by one byte. A four-byte character after 510 x's covers
    // bytes 510 to 513, so a cut in that region falls at a different point of the sequence each
    // time. The last unit also puts broken sequences at the very end of the text.
    for (const std::string &u : units)
        for (std::size_t lead = 500; lead < 515; ++lead) {
            std::string s = std::string(lead, 'x') + u + u + "y" +
                            std::string(600, 'z') + u;
            ASSERT_EQ(cxx_html(s), c_html(s))
                << "unit " << u.size() << " bytes after " << lead;
        }
    // A fixed start makes the texts the same in every run, so the round number is enough to find a
    // failing one again. The arithmetic is unsigned, where overflow wraps and is well defined.
    unsigned seed = 12345;
    for (int round = 0; round < 200; ++round) {
        std::string s;
        // Gives a target of 1 to 3000 bytes. The loop adds whole units, the longest being 5 bytes,
        // so a text can end up to 4 bytes over.
        std::size_t len = 1 + (seed = seed * 1103515245u + 12345u) % 3000;
        while (s.size() < len) {
            seed = seed * 1103515245u + 12345u;
            // The low bits of this kind of generator repeat after a few steps, so the upper ones
            // choose the unit.
            s += units[(seed >> 16) % std::size(units)];
        }
        ASSERT_EQ(cxx_html(s), c_html(s)) << "round " << round;
    }
}

TEST(CxxHtmlEscape, StreamReportsAFailedWrite)
{
    std::FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_FALSE(vyx::html_escape(full, "abc"));
    // A text this long is handed on in pieces, and a failed write must still come out in the one
    // result.
    EXPECT_FALSE(vyx::html_escape(full, std::string(2000, '<')));
    std::fclose(full);
}

// ---- response headers ------------------------------------------------------

TEST(CxxHeaders, WritersTakeAnyString)
{
    // The status view ends after 13 characters, but its text goes on with " and more" and has no
    // zero at the cut. A writer that passed the bare pointer to C would print too much.
    // content_header() comes last because it also writes the blank line that ends the headers.
    const std::string where = "/next?page=2";
    std::string_view status = "404 Not Found and more";
    EXPECT_EQ(capture_stdout([&] {
                  vyx::status_header(status.substr(0, 13));
                  vyx::location_header(where);
                  vyx::content_header(std::string_view("text/plain"));
              }),
              "Status: 404 Not Found\nLocation: /next?page=2\n"
              "Content-type: text/plain\n\n");
}

TEST(CxxHeaders, CookiesAsTheCWriterWritesThem)
{
    using F = vyx::cookie_flags;
    // Options left at their defaults write no attributes, and an empty path or domain is omitted.
    // The C function differs there: given an empty domain, it writes "Domain=". A max_age of 0 is
    // still written.
    struct Case {
        std::string_view name, value;
        vyx::cookie_options o;
        const char *want;
    } cases[] = {
        {"sid", "a b;c", {}, "Set-Cookie: sid=a%20b%3Bc\n"},
        {"sid",
         "1",
         {3600, "/", "", F::http_only | F::same_site_lax},
         "Set-Cookie: sid=1; Max-Age=3600; Path=/; HttpOnly; SameSite=Lax\n"},
        {"x",
         "",
         {0, "", "example.org", F::same_site_none},
         "Set-Cookie: x=; Max-Age=0; Domain=example.org; Secure; "
         "SameSite=None\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(capture_stdout(
                      [&] { vyx::set_cookie(c.name, c.value, c.o); }),
                  c.want);
    }
    // The flags are an own type with their own operators; masking must keep a shared bit and give
    // none when no bit is shared.
    EXPECT_EQ(F::secure & (F::secure | F::http_only), F::secure);
    EXPECT_EQ(F::secure & F::http_only, F::none);
}

// ---- one process, many requests -------------------------------------------

// Started as CGI, the accept loop turns once; a request made inside it is
// read and released within the turn.
TEST_F(CxxFace, ARequestPerTurnOfTheAcceptLoop)
{
    ScopedEnv env(get("who=Ada"));
    int turns = 0;
    // The request is destroyed at the end of the turn, before vyx_accept() is called again. The
    // second call returns a negative number and ends the loop, so turns stays at 1.
    while (vyx_accept() >= 0) {
        vyx::request req;
        EXPECT_EQ(req.form().get("who"), "Ada");
        ++turns;
    }
    EXPECT_EQ(turns, 1);
    EXPECT_EQ(vyx_Formdata, nullptr);
}

// ---- trusted input --------------------------------------------------------

TEST_F(CxxFace, TypedGetGivesAValueOnlyWhenItIsOfItsKind)
{
    // The value of t is 5 bytes but 3 characters, and its bounds count characters: 1 to 2 refuses
    // it, 1 to 3 accepts it. The number 300 fits an int but exceeds both the bound of 150 and the
    // 255 of an unsigned char.
    ScopedEnv env(get("age=42&big=300&neg=-1&n=2.5&ok=yes&t=%C3%A9t%C3%A9&bad=x&e="));
    vyx::request req;
    ASSERT_TRUE(req);
    EXPECT_EQ(req.get<int>("age", 0, 150), std::optional<int>(42));
    EXPECT_EQ(req.get<int>("big", 0, 150), std::nullopt) << "out of bounds";
    EXPECT_EQ(req.get<unsigned char>("big"), std::nullopt) << "out of the type";
    // A negative number must be refused for an unsigned type and not wrap to a large value.
    EXPECT_EQ(req.get<unsigned>("neg"), std::nullopt);
    EXPECT_EQ(req.get<long long>("neg"), std::optional<long long>(-1));
    EXPECT_EQ(req.get<double>("n"), std::optional<double>(2.5));
    EXPECT_EQ(req.get<int>("n"), std::nullopt);
    EXPECT_EQ(req.get<bool>("ok"), std::optional<bool>(true));
    EXPECT_EQ(req.get<std::string_view>("t", 1, 2), std::nullopt) << "3 characters";
    EXPECT_EQ(req.get<std::string_view>("t", 1, 3), std::optional<std::string_view>("\xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(req.get<int>("bad"), std::nullopt);
    EXPECT_EQ(req.get<int>("e"), std::nullopt) << "empty";
    EXPECT_EQ(req.get<int>("missing"), std::nullopt);
    // A value of the wrong kind is an ordinary answer, not a library failure, so none of the
    // refusals above may touch the error code.
    EXPECT_EQ(vyxerrno, 0);
}

TEST_F(CxxFace, ChecksTableGivesEachFieldsReason)
{
    ScopedEnv env(get("age=200&title=Hi&kind=d&mail=a%40b"));
    // run() below is handed no request; this constructor is what reads the form, so it has to come
    // first.
    vyx::request req;
    vyx::checks form;
    form.integer("age", vyx::need::required, 0, 150)
        .text("title", vyx::need::required, 1, 80)
        .choice("kind", "a|b|c")
        .email("mail")
        .date("when", vyx::need::required)
        .boolean("agree");
    // The result is the number of fields that failed: age is over 150, kind is not one of a, b or
    // c, and when is missing although required. agree is missing too, but it is optional and
    // passes with 0.
    EXPECT_EQ(form.run(), 3);
    EXPECT_EQ(form.why("age"), "must be at most 150");
    // The rejected text stays available next to its reason, so a page can show the field again as
    // it was filled in.
    EXPECT_EQ(form.value("age"), "200");
    EXPECT_EQ(form.why("title"), "");
    EXPECT_EQ(form.why("kind"), "must be one of the choices offered");
    EXPECT_EQ(form.why("mail"), "");
    EXPECT_EQ(form.why("when"), "is required");
    EXPECT_EQ(form.find("agree")->i, 0);
    EXPECT_EQ(form.find("nothing"), nullptr);
    std::size_t n = 0;
    // In the raw entries a passed check has a null reason, whereas why() above gives an empty text
    // for it.
    for (const vyxcheck &c : form)
        n += c.why != nullptr;
    EXPECT_EQ(n, 3u);
}

TEST_F(CxxFace, SignInHeadersAndOriginGuard)
{
    {
        // Each header gets a block of its own, so the Basic one is gone before the Bearer one is
        // set. A reader asked for the other scheme must give nullopt.
        ScopedEnv env({{"HTTP_AUTHORIZATION", std::string("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==")}});
        auto who = vyx::basic_auth();
        ASSERT_TRUE(who);
        EXPECT_EQ(who->first, "Aladdin");
        EXPECT_EQ(who->second, "open sesame");
        EXPECT_TRUE(vyx::secret_equal(who->second, "open sesame"));
        EXPECT_FALSE(vyx::secret_equal(who->second, std::string("open")));
        EXPECT_EQ(vyx::bearer_token(), std::nullopt);
    }
    {
        ScopedEnv env({{"HTTP_AUTHORIZATION", std::string("Bearer mF_9.B5f-4.1JqM")}});
        EXPECT_EQ(vyx::basic_auth(), std::nullopt);
        EXPECT_EQ(vyx::bearer_token(), std::optional<std::string_view>("mF_9.B5f-4.1JqM"));
    }
    ScopedEnv env({{"REQUEST_METHOD", std::string("POST")},
                   {"HTTP_ORIGIN", std::string("https://admin.example.org")},
                   {"HTTP_HOST", std::string("example.org")}});
    // The origin's host is admin.example.org and the request's host is example.org; a subdomain is
    // not the same host, so this is refused until the origin is listed by name.
    EXPECT_FALSE(vyx::origin_ok());
    EXPECT_TRUE(vyx::origin_ok({"https://other.example", "https://admin.example.org"}));
}

} // namespace

// Plays two requests of one visitor: the first stores a value and hands out a cookie, the second
// brings the cookie back, finds the value and ends the session.
TEST_F(CxxFace, SessionKeepsValuesAcrossRequestsAndRefusesZeroBytes)
{
    vyxtest::TempDir dir;
    std::string id;
    std::string head = vyxtest::capture_stdout([&] {
        // The session object lives inside the captured function, so its end falls within the
        // capture too and the cookie header lands in head.
        vyx::session s(dir.path());
        ASSERT_TRUE(s) << vyx::session::error();
        // The value holds a line break followed by what looks like another entry; it has to come
        // back below as one value. The zero byte in the next call is refused, and nothing is
        // stored under that name.
        EXPECT_TRUE(s.set("user", "ann\nrole=admin"));
        EXPECT_FALSE(s.set("bad", std::string_view("a\0b", 3)));
        EXPECT_FALSE(s.get("bad"));
        EXPECT_EQ(s.get("user").value_or(""), "ann\nrole=admin");
    });
    std::size_t at = head.find("vyxsid=");
    ASSERT_NE(at, std::string::npos) << head;
    // Skips the 7 characters of "vyxsid=" and takes the 43 of the id.
    id = head.substr(at + 7, 43);
    // Drops the library's state, so the second session has to find its values through the
    // directory and the cookie.
    vyx_freeall();
    vyxtest::ScopedEnv env({{"HTTP_COOKIE", "vyxsid=" + id}});
    vyxtest::capture_stdout([&] {
        vyx::session s(dir.path());
        ASSERT_TRUE(s);
        EXPECT_EQ(s.get("user").value_or(""), "ann\nrole=admin");
        EXPECT_TRUE(s.erase("user"));
        EXPECT_TRUE(s.end());
        EXPECT_FALSE(s.get("user"));
    });
    EXPECT_EQ(vyx_Session, nullptr);
}
