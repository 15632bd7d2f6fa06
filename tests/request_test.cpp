// The request data lifecycle: what vyx_init accepts from the environment and
// standard input, what it refuses and with which code, and the release.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support.h"

using vyxtest::capture_stdout;
using vyxtest::CleanCgiEnv;
using vyxtest::ScopedEnv;
using vyxtest::with_stdin;

namespace {

using Vars = std::map<std::string, std::optional<std::string>>;

const char form_type[] = "application/x-www-form-urlencoded";

// vyxerrno and the unread input are saved here because both can change as soon as something else
// runs. left shows whether a refusal came before or after the body was read.
struct Outcome {
    int result = 0;
    int code = 0;
    std::string left; // what the call left unread on standard input
};

// Runs fn with body on standard input, then reads what it left there.
Outcome feed(const std::string &body, int (*fn)())
{
    Outcome o;
    with_stdin(body, [&] {
        vyxerrno = 0;
        o.result = fn();
        // Taken right after the call, before the reading below or a later library call could
        // change it.
        o.code = vyxerrno;
        char buf[4096];
        std::size_t n;
        // Reads through stdin, the stream, and not the descriptor, so bytes that a read inside fn
        // had already pulled into the stream's buffer still count as unread.
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
            o.left.append(buf, n);
    });
    return o;
}

// The variables are set only for the length of this call. What vyx_init read stays in the library
// until vyx_freeall, so a test can look up values after this returns, but a second reading needs
// its own environment.
Outcome init_with(const Vars &vars, const std::string &body = "")
{
    ScopedEnv env(vars);
    return feed(body, vyx_init);
}

// Passing nullopt leaves the variable unset, which differs from leaving the type argument out:
// that gives the urlencoded type.
Vars post(const std::optional<std::string> &length,
          const std::optional<std::string> &type = form_type)
{
    return {{"REQUEST_METHOD", "POST"},
            {"CONTENT_LENGTH", length},
            {"CONTENT_TYPE", type}};
}

// The strings are copied and the array stays the caller's to free. count gives the number of
// values, and the element after the last must be NULL, so a program may walk the array without
// using the count.
std::vector<std::string> values(const char **v, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.emplace_back(v[i]);
    EXPECT_EQ(v[count], nullptr) << "the array ends with NULL";
    return out;
}

std::vector<std::string> form_values(const char *name)
{
    // Starts at a number the call would not return, so the 0 expected for an absent name must have
    // been written by vyx_getvalues. Only the array is freed here; its strings belong to the form
    // data.
    int count = -7;
    const char **v = vyx_getvalues(&count, name);
    if (!v) {
        EXPECT_EQ(count, 0);
        return {};
    }
    std::vector<std::string> out = values(v, count);
    std::free(v);
    return out;
}

// Whatever a test read is released at its end, and nothing stays behind.
class Request : public vyxtest::FreshLibrary {
protected:
    void TearDown() override
    {
        // The base class releases first, and the checks after it then demand that every global of
        // the library is null again. Each test in this file ends with this check, so a new kind of
        // stored request data should get a line here too.
        FreshLibrary::TearDown();
        EXPECT_EQ(vyx_Env, nullptr);
        EXPECT_EQ(vyx_Formdata, nullptr);
        EXPECT_EQ(vyx_Cookies, nullptr);
        EXPECT_EQ(vyx_Files, nullptr);
        EXPECT_EQ(vyx_request_buffers().form, nullptr);
        EXPECT_EQ(vyx_request_buffers().cookies, nullptr);
        EXPECT_EQ(vyx_body(nullptr), nullptr);
    }
    // A member, so it is made before the test body runs and lasts until after TearDown. Any
    // ScopedEnv in a test body is nested inside it and is gone before the checks above.
    CleanCgiEnv clean_;
};

} // namespace

TEST_F(Request, GetReadsTheQueryStringWithRepeatedNames)
{
    ScopedEnv env(
        Vars{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1&a=2&b=x+y%21"}});
    // The body is there only to be ignored. It also names a field a, so reading it by mistake
    // would show up in the values as well as in what is left on standard input.
    Outcome o = feed("a=body", vyx_init);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.left, "a=body"); // a GET never reads standard input
    ASSERT_NE(vyx_Formdata, nullptr);
    // 2 means the pairs came from the query string, and 1, as in the POST tests, that they came
    // from the body.
    EXPECT_EQ(vyx_Formdata->source, 2);
    EXPECT_EQ(form_values("a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_STREQ(vyx_getvalue("a"), "1");
    EXPECT_STREQ(vyx_getvalue("b"), "x y!");
    EXPECT_EQ(vyx_getvalue("c"), nullptr);
    EXPECT_EQ(vyxerrno, 0); // an absent name is no error
    // The environment itself is not cut up: the parser works on a copy.
    EXPECT_STREQ(std::getenv("QUERY_STRING"), "a=1&a=2&b=x+y%21");
}

TEST_F(Request, GetWithoutQueryGivesAnEmptyForm)
{
    Outcome o = init_with({{"REQUEST_METHOD", "GET"}});
    ASSERT_EQ(o.result, 0);
    // A request without data still gets a list, with no nodes in it. That is what lets a lookup
    // report an absent name with code 0, where a missing list would give 11.
    ASSERT_NE(vyx_Formdata, nullptr);
    EXPECT_EQ(vyx_Formdata->count, 0);
    EXPECT_EQ(vyx_getvalue("a"), nullptr);
    EXPECT_EQ(form_values("a"), std::vector<std::string>{});
    EXPECT_EQ(vyx_Cookies, nullptr);
    EXPECT_EQ(vyxerrno, 0);
}

TEST_F(Request, PostReadsExactlyTheAnnouncedLength)
{
    Outcome o = init_with(post("7"), "a=1&b=2");
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(vyx_Formdata->source, 1);
    EXPECT_STREQ(vyx_getvalue("a"), "1");
    EXPECT_STREQ(vyx_getvalue("b"), "2");
    EXPECT_EQ(o.left, "");
    // Needed between two readings in one test: form data that was already read makes the next
    // vyx_init fail with code 2.
    vyx_freeall();

    // Bytes beyond the announced length are not the form's, and stay unread.
    o = init_with(post("7"), "a=1&b=2&c=3");
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(vyx_Formdata->count, 2);
    EXPECT_EQ(vyx_getvalue("c"), nullptr);
    EXPECT_EQ(o.left, "&c=3");
}

TEST_F(Request, PostAcceptsABodyOfExactlyTheLimit)
{
    // The two characters of a= count towards the length, so the value is two shorter than the
    // limit. The limit itself is inclusive: 1048576 bytes pass here, and the next test refuses
    // 1048577.
    std::string body = "a=" + std::string(1048576 - 2, 'x');
    Outcome o = init_with(post("1048576"), body);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(std::string(vyx_getvalue("a")).size(), 1048576u - 2);
    EXPECT_EQ(o.left, "");
}

TEST_F(Request, PostRefusesAShortBody)
{
    // The body has 7 bytes and 8 are announced. The missing byte is found only when the input
    // ends, so this refusal, unlike one for a bad length, comes after reading.
    Outcome o = init_with(post("8"), "a=1&b=2");
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.code, 6);
}

TEST_F(Request, PostRefusesLengthsOutsideOneToTheLimitBeforeReading)
{
    // Code 15 stands for a length that is negative or over the limit, and 5 for one that is zero
    // or no number. The large values must be judged at full width: 4294967297 is 2^32 + 1, and cut
    // to 32 bits it would pass as a length of 1.
    const struct {
        std::optional<std::string> length;
        int code;
    } cases[] = {
        {"1048577", 15},
        {"-1", 15},
        {"4294967297", 15},              // would be 1 if cut to 32 bits
        {"4294967296", 15},              // would be 0
        {"-4294967296", 15},             // would be 0 as well
        {"99999999999999999999999", 15}, // beyond strtol's range
        {"0", 5},
        {"-0", 5},
        {"", 5},
        {"abc", 5},        // no number at all reads as 0
        {std::nullopt, 5}, // absent: the empty string
    };
    for (const auto &c : cases) {
        Outcome o = init_with(post(c.length), "a=1&b=2");
        EXPECT_EQ(o.result, -1) << c.length.value_or("(unset)");
        EXPECT_EQ(o.code, c.code) << c.length.value_or("(unset)");
        EXPECT_EQ(o.left, "a=1&b=2") << c.length.value_or("(unset)");
        vyx_freeall();
    }
}

TEST_F(Request, PostHonoursTheProgramsByteLimit)
{
    vyx_def_maxdata = 6;
    Outcome o = init_with(post("7"), "a=1&b=2");
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.code, 15);
}

TEST_F(Request, PostBufferHoldsTheLengthAndATerminatorWithoutWrapping)
{
    // A negative limit reads as the largest 32-bit one; the largest length
    // then asks for 2^32 bytes, not for a wrapped 0. The request is made to
    // fail so that nothing that large is taken.
    vyx_def_maxdata = -1;
    // 4294967295 is 2^32 - 1, so with one byte more for the terminator the request is for 2^32.
    // Computed in 32 bits that sum would be 0, and the body would be read into a buffer with no
    // room.
    ScopedEnv env(post("4294967295"));
    // Called before the failure is set, so that its allocation is not counted and the second one
    // is the body buffer.
    ASSERT_EQ(vyx_initenv(), 0);
    vyx_fail_alloc_at(2); // the form list, then the body buffer
    Outcome o = feed("a=1", vyx_initformdata);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.code, 1);
    // The shift is done in size_t, since shifting an int by 32 is undefined. The test therefore
    // needs a size_t of more than 32 bits.
    EXPECT_EQ(vyx_last_alloc_size(), std::size_t{1} << 32);
    EXPECT_EQ(o.left, "a=1");
}

TEST_F(Request, PostRefusesAnyOtherContentType)
{
    // Near misses of the one accepted type. By default the comparison is exact, so a parameter, a
    // blank at the end or a capital letter is enough for code 12, and the body stays unread.
    const std::optional<std::string> types[] = {
        "application/x-www-form-urlencoded; charset=UTF-8",
        "application/x-www-form-urlencoded ",
        "Application/x-www-form-urlencoded",
        "multipart/form-data; boundary=x",
        "",
        std::nullopt,
    };
    for (const auto &t : types) {
        Outcome o = init_with(post("7", t), "a=1&b=2");
        EXPECT_EQ(o.result, -1) << t.value_or("(unset)");
        EXPECT_EQ(o.code, 12) << t.value_or("(unset)");
        EXPECT_EQ(o.left, "a=1&b=2");
        vyx_freeall();
    }
}

TEST_F(Request, OtherMethodsAreRefusedBeforeCookiesAndPrintNothing)
{
    // Method names match byte for byte, so get and Post are refused like PUT. An unset variable
    // acts as an empty method and gives 4 too, which is not the 3 for a null field in the
    // environment record.
    const std::optional<std::string> methods[] = {"HEAD", "",    "get",
                                                  "Post", "PUT", std::nullopt};
    for (const auto &m : methods) {
        Outcome o;
        std::string out = capture_stdout([&] {
            o = init_with({{"REQUEST_METHOD", m},
                           {"HTTP_COOKIE", "a=1"},
                           {"QUERY_STRING", "q=1"}});
        });
        EXPECT_EQ(o.result, -1) << m.value_or("(unset)");
        EXPECT_EQ(o.code, 4) << m.value_or("(unset)");
        EXPECT_EQ(out, "");
        EXPECT_EQ(vyx_Cookies, nullptr) << "cookies are not read";
        ASSERT_NE(vyx_Formdata, nullptr); // stays, empty, until released
        EXPECT_EQ(vyx_Formdata->count, 0);
        vyx_freeall();
    }
}

TEST_F(Request, AMethodFieldSetToNullIsNoMethod)
{
    ASSERT_EQ(vyx_initenv(), 0);
    vyx_Env->request_method = nullptr;
    EXPECT_EQ(vyx_initformdata(), -1);
    EXPECT_EQ(vyxerrno, 3);
}

TEST_F(Request, FormDataIsReadOnceUntilReleased)
{
    ScopedEnv env(Vars{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1"}});
    ASSERT_EQ(vyx_init(), 0);
    // Reading again without a release would replace the list whose strings the program may still
    // hold, so it fails with 2 and leaves the first data as it was.
    EXPECT_EQ(vyx_initformdata(), -1);
    EXPECT_EQ(vyxerrno, 2);
    EXPECT_EQ(vyx_init(), -1);
    EXPECT_EQ(vyxerrno, 2);
    EXPECT_STREQ(vyx_getvalue("a"), "1"); // the first reading is intact
    // Releases the form but keeps the environment record, which is why vyx_initformdata can read
    // the same query again without another vyx_initenv.
    vyx_freeformdata();
    EXPECT_EQ(vyx_getvalue("a"), nullptr);
    EXPECT_EQ(vyxerrno, 11);
    EXPECT_EQ(vyx_initformdata(), 0);
    EXPECT_STREQ(vyx_getvalue("a"), "1");

    // A failed reading counts as a reading too.
    vyx_freeformdata();
    ScopedEnv head(Vars{{"REQUEST_METHOD", "HEAD"}});
    // The record still describes the earlier GET, so it must be filled again before the reading
    // can see HEAD.
    ASSERT_EQ(vyx_initenv(), 0);
    EXPECT_EQ(vyx_initformdata(), -1);
    EXPECT_EQ(vyxerrno, 4);
    EXPECT_EQ(vyx_initformdata(), -1);
    EXPECT_EQ(vyxerrno, 2);
}

TEST_F(Request, CookiesAreReadAndEachReadingReplacesTheList)
{
    ScopedEnv env(
        Vars{{"REQUEST_METHOD", "GET"}, {"HTTP_COOKIE", "a=1; b=2; a=3"}});
    ASSERT_EQ(vyx_init(), 0);
    ASSERT_NE(vyx_Cookies, nullptr);
    // Repeated names are kept as separate nodes in the order sent: vyx_getcookies gives 1 and 3
    // for a, while vyx_getcookie is asked for a name that occurs once.
    EXPECT_EQ(vyx_Cookies->count, 3);
    EXPECT_STREQ(vyx_getcookie("b"), "2");
    int count = 0;
    const char **v = vyx_getcookies(&count, "a");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(values(v, count), (std::vector<std::string>{"1", "3"}));
    std::free(v);

    ScopedEnv next(Vars{{"HTTP_COOKIE", "c=4"}});
    ASSERT_EQ(vyx_initenv(), 0);
    // Unlike form data, cookies may be read again without a release. A header that is present
    // replaces the whole list, so a and b are gone and not merged with c.
    ASSERT_EQ(vyx_initcookies(), 0);
    EXPECT_EQ(vyx_Cookies->count, 1);
    EXPECT_EQ(vyx_getcookie("a"), nullptr);
    EXPECT_STREQ(vyx_getcookie("c"), "4");

    // No header keeps what was read before.
    ScopedEnv none(Vars{{"HTTP_COOKIE", std::nullopt}});
    ASSERT_EQ(vyx_initenv(), 0);
    ASSERT_EQ(vyx_initcookies(), 0);
    EXPECT_STREQ(vyx_getcookie("c"), "4");
}

TEST_F(Request, ReadersWithoutTheirListFailWithoutTouchingCount)
{
    // Each reader looks for "a"; an array reader's count starts at 42.
    using Reader = const void *(*)(int *count);
    // These wrappers give the four readers one signature for the table below. Those for a single
    // value ignore the count, which is why their rows expect it to stay at 42.
    const Reader getvalue = [](int *) -> const void * {
        return vyx_getvalue("a");
    };
    const Reader getvalues = [](int *n) -> const void * {
        return vyx_getvalues(n, "a");
    };
    const Reader getcookie = [](int *) -> const void * {
        return vyx_getcookie("a");
    };
    const Reader getcookies = [](int *n) -> const void * {
        return vyx_getcookies(n, "a");
    };
    // Two situations must stay distinct. Without a list the code is 11 and the count is left
    // alone; with a list that lacks the name the code is 0, and an array reader sets the count to
    // 0. A GET without a cookie header makes a form list but no cookie list, so the cookie readers
    // still report 11 after it.
    const struct {
        const char *what;
        Reader read;
        bool got; // a GET without cookie header was read: a form list only
        int code;
        int count; // after the call
    } cases[] = {
        {"getvalue", getvalue, false, 11, 42},
        {"getvalues", getvalues, false, 11, 42},
        {"getcookie", getcookie, false, 11, 42},
        {"getcookies", getcookies, false, 11, 42},
        {"getcookie", getcookie, true, 11, 42},
        {"getcookies", getcookies, true, 11, 42},
        {"getvalue", getvalue, true, 0, 42}, // an absent name, no error
        {"getvalues", getvalues, true, 0, 0},
    };
    ScopedEnv env(Vars{{"REQUEST_METHOD", "GET"}});
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) +
                     (c.got ? " after a GET" : " before reading"));
        // The rows without a reading rely on the vyx_freeall at the end of each turn, which puts
        // the library back to a state with no lists.
        if (c.got) {
            ASSERT_EQ(vyx_init(), 0);
        }
        vyxerrno = 0;
        int count = 42;
        EXPECT_EQ(c.read(&count), nullptr);
        EXPECT_EQ(vyxerrno, c.code);
        EXPECT_EQ(count, c.count);
        vyx_freeall();
    }
}

TEST_F(Request, ReadingWithoutEnvironmentIsRefused)
{
    EXPECT_EQ(vyx_initformdata(), -1);
    EXPECT_EQ(vyxerrno, 11);
    vyxerrno = 0;
    EXPECT_EQ(vyx_initcookies(), -1);
    EXPECT_EQ(vyxerrno, 11);
}

TEST_F(Request, TooManyPairsStopTheFormAtTheLimit)
{
    std::string q;
    // Builds k=0&k=1 and so on up to k=1000, with no separator before the first pair. All 1001
    // share one name, so the limit counts pairs and not distinct names.
    for (int i = 0; i < 1001; ++i)
        q.append(i ? "&" : "").append("k=").append(std::to_string(i));
    ScopedEnv env(Vars{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", q}});
    EXPECT_EQ(vyx_init(), -1);
    EXPECT_EQ(vyxerrno, 13);
    // The reading failed, yet the first 1000 pairs stay in the list until released. A program that
    // ignores the result of vyx_init works with a cut form.
    EXPECT_EQ(vyx_Formdata->count, 1000);
}

TEST_F(Request, OutOfMemoryIsReportedAndReleasedLikeAnyFailure)
{
    // The n-th allocation of a reading fails; whatever was made before it is
    // released by vyx_freeall (the leak checker watches).
    const struct {
        const char *what;
        Vars vars;
        std::string body;
        // Element n - 1 is the code expected when allocation n fails, so the order must follow the
        // order in which vyx_init allocates.
        std::vector<int> codes; // per allocation of a successful vyx_init
    } cases[] = {
        // record, form list, query copy, node, cookie list, header copy,
        // node. A cookie list that could not be made reaches the parser as
        // a NULL list: 14.
        {"get",
         {{"REQUEST_METHOD", "GET"},
          {"QUERY_STRING", "a=1"},
          {"HTTP_COOKIE", "c=1"}},
         "",
         {1, 1, 1, 1, 14, 1, 1}},
        // record, form list, body buffer, node.
        {"post", post("3"), "a=1", {1, 1, 1, 1}},
    };
    for (const auto &c : cases) {
        ScopedEnv env(c.vars);
        // Passing 0 switches the failure off and restarts the count; the next call returns how
        // many allocations were made since. That is how the successful run below is measured.
        vyx_fail_alloc_at(0);
        ASSERT_EQ(feed(c.body, vyx_init).result, 0) << c.what;
        // If a change to the library adds or drops an allocation, this fails first and shows that
        // the list of codes has to be brought in line.
        EXPECT_EQ(vyx_fail_alloc_at(0), static_cast<int>(c.codes.size()))
            << c.what;
        vyx_freeall();
        for (std::size_t n = 1; n <= c.codes.size(); ++n) {
            vyx_fail_alloc_at(static_cast<int>(n));
            Outcome o = feed(c.body, vyx_init);
            // Switched off before the checks, so that neither they nor the release run with a
            // failure still set.
            vyx_fail_alloc_at(0);
            EXPECT_EQ(o.result, -1) << c.what << " allocation " << n;
            EXPECT_EQ(o.code, c.codes[n - 1]) << c.what << " allocation " << n;
            vyx_freeall();
        }
    }
}

// ---- the opt-in request shapes ---------------------------------------------

namespace {

// "src S {pairs | files}" after a reading, "code N {...}" after a failure;
// the files part only when vyx_Files exists, "unread" when stdin was left.
std::string reading(const Outcome &o)
{
    // Needs the form list to exist, which holds after a reading that got as far as making it, even
    // when the reading then failed. It also has to run before vyx_freeall, as it takes everything
    // but the result, the code and the unread input from the library's globals.
    std::string s = o.result == 0
                        ? "src " + std::to_string(vyx_Formdata->source)
                        : "code " + std::to_string(o.code);
    std::string parts;
    for (vyxnode *n = vyx_Formdata->head; n; n = n->next)
        parts.append(parts.empty() ? "" : " ")
            .append(n->name)
            .append("=")
            .append(static_cast<const char *>(n->value));
    // The bar shows that the list of files exists, even with nothing in it. An empty form prints
    // as {} without that list and as { |} with it; a field and a file print as {a=1 |
    // f=[x.txt|text/plain|hi]}.
    if (vyx_Files) {
        parts += " |";
        for (vyxnode *n = vyx_Files->head; n; n = n->next) {
            auto *f = static_cast<const vyxfile *>(n->value);
            parts.append(" ")
                .append(n->name)
                .append("=[")
                .append(f->filename)
                .append("|")
                .append(f->type)
                .append("|")
                .append(f->data, f->size)
                .append("]");
        }
    }
    return s + " {" + parts + "}" + (o.left.empty() ? "" : " unread");
}

// One plain field and one file, closed by the last delimiter. The closing line has seven bytes, so
// the case that announces four fewer ends right after --b, where the reader cannot yet tell a
// closing delimiter from another part.
const std::string upload =
    "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
    "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\nhi\r\n--b--\r\n";

// The type comes first and the length second, the reverse of post() above. Both are strings, so
// swapped arguments still compile.
Vars post_as(const std::string &type, const std::string &length)
{
    return {{"REQUEST_METHOD", "POST"},
            {"CONTENT_TYPE", type},
            {"CONTENT_LENGTH", length}};
}

} // namespace

TEST_F(Request, EachCombinationOfTheOptInSettingsReadsWhatItOptsInto)
{
    const std::string n = std::to_string(upload.size());
    const std::string urlenc = "application/x-www-form-urlencoded";
    const std::string mp = "multipart/form-data; boundary=b";
    const std::string file = "f=[x.txt|text/plain|hi]";
    // The two settings are independent. Multipart alone creates the list of files for every
    // request, even a GET. Relaxed widens the methods and types, and takes a missing or zero
    // length as an empty form. With an upload type and length 0, neither setting gives 12 since
    // the type is judged first, multipart alone gives 5, and relaxed gives an empty form.
    const struct {
        const char *what;
        Vars vars;
        std::string body;
        // neither setting, relaxed, multipart, both
        std::string outcome[4];
    } cases[] = {
        {"GET",
         {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1"}},
         "",
         {"src 2 {a=1}", "src 2 {a=1}", "src 2 {a=1 |}", "src 2 {a=1 |}"}},
        {"HEAD",
         {{"REQUEST_METHOD", "HEAD"}, {"QUERY_STRING", "a=1"}},
         "",
         {"code 4 {}", "src 2 {a=1}", "code 4 { |}", "src 2 {a=1 |}"}},
        {"head",
         {{"REQUEST_METHOD", "head"}},
         "",
         {"code 4 {}", "code 4 {}", "code 4 { |}", "code 4 { |}"}},
        {"PUT",
         {{"REQUEST_METHOD", "PUT"},
          {"CONTENT_TYPE", urlenc},
          {"CONTENT_LENGTH", "3"}},
         "a=1",
         {"code 4 {} unread", "src 1 {a=1}", "code 4 { |} unread",
          "src 1 {a=1 |}"}},
        {"PATCH, an upload",
         {{"REQUEST_METHOD", "PATCH"},
          {"CONTENT_TYPE", mp},
          {"CONTENT_LENGTH", n}},
         upload,
         {"code 4 {} unread", "code 12 {} unread", "code 4 { |} unread",
          "src 1 {a=1 | " + file + "}"}},
        // The body is vyx_body()'s; the form is the query string's.
        {"JSON",
         {{"REQUEST_METHOD", "POST"},
          {"CONTENT_TYPE", "application/json"},
          {"CONTENT_LENGTH", "3"},
          {"QUERY_STRING", "q=1"}},
         "[1]",
         {"code 12 {} unread", "src 2 {q=1}", "code 12 { |} unread",
          "src 2 {q=1 |}"}},
        {"urlencoded",
         post_as(urlenc, "3"),
         "a=1",
         {"src 1 {a=1}", "src 1 {a=1}", "src 1 {a=1 |}", "src 1 {a=1 |}"}},
        {"urlencoded with a charset",
         post_as(urlenc + "; charset=UTF-8", "3"),
         "a=1",
         {"code 12 {} unread", "src 1 {a=1}", "code 12 { |} unread",
          "src 1 {a=1 |}"}},
        {"urlencoded in other letter case",
         post_as("Application/X-WWW-Form-URLencoded", "3"),
         "a=1",
         {"code 12 {} unread", "src 1 {a=1}", "code 12 { |} unread",
          "src 1 {a=1 |}"}},
        {"urlencoded, blanks around ';'",
         post_as(" " + urlenc + " ;charset=UTF-8", "3"),
         "a=1",
         {"code 12 {} unread", "src 1 {a=1}", "code 12 { |} unread",
          "src 1 {a=1 |}"}},
        {"urlencoded, length 0",
         post_as(urlenc, "0"),
         "a=1",
         {"code 5 {} unread", "src 1 {} unread", "code 5 { |} unread",
          "src 1 { |} unread"}},
        {"urlencoded, length empty",
         post_as(urlenc, ""),
         "a=1",
         {"code 5 {} unread", "src 1 {} unread", "code 5 { |} unread",
          "src 1 { |} unread"}},
        {"no type, no length",
         {{"REQUEST_METHOD", "POST"}},
         "a=1",
         {"code 12 {} unread", "src 1 {} unread", "code 12 { |} unread",
          "src 1 { |} unread"}},
        {"urlencoded, length no number",
         post_as(urlenc, "abc"),
         "a=1",
         {"code 5 {} unread", "code 5 {} unread", "code 5 { |} unread",
          "code 5 { |} unread"}},
        {"urlencoded, length over the limit",
         post_as(urlenc, "1048577"),
         "a=1",
         {"code 15 {} unread", "code 15 {} unread", "code 15 { |} unread",
          "code 15 { |} unread"}},
        {"multipart",
         post_as(mp, n),
         upload,
         {"code 12 {} unread", "code 12 {} unread",
          "src 1 {a=1 | " + file + "}", "src 1 {a=1 | " + file + "}"}},
        {"multipart, other letter case, quoted boundary",
         post_as("Multipart/Form-Data; Boundary=\"b\"", n),
         upload,
         {"code 12 {} unread", "code 12 {} unread",
          "src 1 {a=1 | " + file + "}", "src 1 {a=1 | " + file + "}"}},
        {"multipart without boundary",
         post_as("multipart/form-data", n),
         upload,
         {"code 12 {} unread", "code 12 {} unread", "code 12 { |} unread",
          "code 12 { |} unread"}},
        {"multipart, boundary too long",
         post_as("multipart/form-data; boundary=" + std::string(71, 'b'), n),
         upload,
         {"code 12 {} unread", "code 12 {} unread", "code 12 { |} unread",
          "code 12 { |} unread"}},
        {"multipart, length 0",
         post_as(mp, "0"),
         upload,
         {"code 12 {} unread", "src 1 {} unread", "code 5 { |} unread",
          "src 1 { |} unread"}},
        {"multipart, short body",
         post_as(mp, std::to_string(upload.size() + 1)),
         upload,
         {"code 12 {} unread", "code 12 {} unread", "code 6 { |}",
          "code 6 { |}"}},
        // Cut right after the last delimiter: the file before it is whole.
        {"multipart, no closing boundary",
         post_as(mp, std::to_string(upload.size() - 4)),
         upload,
         {"code 12 {} unread", "code 12 {} unread",
          "code 6 {a=1 | " + file + "} unread",
          "code 6 {a=1 | " + file + "} unread"}},
        {"multipart, over the limit",
         post_as(mp, "1048577"),
         upload,
         {"code 12 {} unread", "code 12 {} unread", "code 15 { |} unread",
          "code 15 { |} unread"}},
    };
    for (const auto &c : cases) {
        // The low bit of s is relaxed and the high bit multipart, which gives the column order of
        // the table: 0 neither, 1 relaxed, 2 multipart, 3 both.
        for (int s = 0; s < 4; ++s) {
            vyx_def_relaxed = s & 1;
            vyx_def_multipart = s >> 1;
            ScopedEnv env(c.vars);
            Outcome o = feed(c.body, vyx_init);
            EXPECT_EQ(reading(o), c.outcome[s])
                << c.what << ", relaxed " << (s & 1) << ", multipart "
                << (s >> 1);
            vyx_freeall();
        }
    }
}

TEST_F(Request, FilesAreReadBackByName)
{
    std::string body;
    // Each string serves as header parameters and again as file content, so a file's data tells
    // which part it came from. No part has a Content-Type and the names are unquoted, and both
    // must be accepted.
    for (const char *part : {"name=f; filename=1.txt", "name=g; filename=2",
                             "name=f; filename=3.txt"})
        body += "--b\r\nContent-Disposition: form-data; " + std::string(part) +
                "\r\n\r\ndata " + part + "\r\n";
    // No line break follows the closing delimiter, so the body may end right there.
    body += "--b--";
    vyx_def_multipart = 1;
    ScopedEnv env(post_as("multipart/form-data; boundary=b",
                          std::to_string(body.size())));
    ASSERT_EQ(feed(body, vyx_init).result, 0);
    const vyxfile *g = vyx_getfile("g");
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->filename, "2");
    // Built from the pointer and the size, because file data may hold zero bytes and must not be
    // read as a C string.
    EXPECT_EQ(std::string(g->data, g->size), "data name=g; filename=2");
    int count = -1;
    // The files come in the order sent, with the one named g left out, and a null pointer ends the
    // array. The caller frees the array, but the file records stay with the library.
    const vyxfile **fs = vyx_getfiles(&count, "f");
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(fs[0]->filename, "1.txt");
    EXPECT_STREQ(fs[1]->filename, "3.txt");
    EXPECT_EQ(fs[2], nullptr);
    std::free(fs);
    vyxerrno = 0;
    EXPECT_EQ(vyx_getfile("h"), nullptr);
    EXPECT_EQ(vyx_getfiles(&count, "h"), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(vyxerrno, 0);                // absent is no error
    EXPECT_EQ(vyx_getvalue("f"), nullptr); // files are no form fields

    // Uploaded files belong to the form data and are released with it. From here on the readers
    // behave as if nothing had been read: code 11, and the count of 42 left as it was.
    vyx_freeformdata();
    EXPECT_EQ(vyx_Files, nullptr);
    count = 42;
    EXPECT_EQ(vyx_getfile("f"), nullptr);
    EXPECT_EQ(vyxerrno, 11);
    EXPECT_EQ(vyx_getfiles(&count, "f"), nullptr);
    EXPECT_EQ(count, 42);
}

TEST_F(Request, OutOfMemoryInAnUploadIsReportedAndReleased)
{
    // record, form list, file list, body buffer, field node, file record,
    // file node.
    vyx_def_multipart = 1;
    ScopedEnv env(post_as("multipart/form-data; boundary=b",
                          std::to_string(upload.size())));
    vyx_fail_alloc_at(0);
    ASSERT_EQ(feed(upload, vyx_init).result, 0);
    // The successful run fixes the number of allocations at 7, which the loop below relies on to
    // fail each of them once. All give code 1, whether the failing one was for a list, the body, a
    // node or a file record.
    EXPECT_EQ(vyx_fail_alloc_at(0), 7);
    vyx_freeall();
    for (int n = 1; n <= 7; ++n) {
        vyx_fail_alloc_at(n);
        Outcome o = feed(upload, vyx_init);
        vyx_fail_alloc_at(0);
        EXPECT_EQ(o.result, -1) << "allocation " << n;
        EXPECT_EQ(o.code, 1) << "allocation " << n;
        vyx_freeall();
    }
}

// ---- bodies of any type ----------------------------------------------------

namespace {

// reading() and what vyx_body() gives: "body[...]" with bytes outside the
// visible ASCII range as \xNN, or "no body".
std::string with_body(const Outcome &o)
{
    // Starts at 42 so that the 0 expected when there is no body must have been stored by vyx_body.
    std::size_t size = 42;
    const char *b = vyx_body(&size);
    if (!b) {
        EXPECT_EQ(size, 0u);
        return reading(o) + " no body";
    }
    // The zero byte lies just past the counted size, so a program can read a text body as a C
    // string, but size remains the only true length for a body with zeros inside.
    EXPECT_EQ(b[size], '\0') << "the body ends with a zero byte";
    std::string shown;
    for (std::size_t i = 0; i < size; ++i) {
        // Converted to unsigned first, so that a byte such as ff prints as two digits and not as a
        // sign-extended number.
        unsigned char c = static_cast<unsigned char>(b[i]);
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        // The blank and the backslash are escaped too. A backslash in the output therefore always
        // starts an escape, and blanks in the expected text only separate its parts.
        shown += c > 0x20 && c < 0x7f && c != '\\' ? std::string(1, b[i]) : hex;
    }
    return reading(o) + " body[" + shown + "]";
}

// The query string is always present and names q twice, so a form taken from it shows as src 2
// {q=1 q=2} and cannot be confused with one parsed from the body.
Vars request(const char *method, const std::optional<std::string> &type,
             const std::optional<std::string> &length)
{
    return {{"REQUEST_METHOD", method},
            {"CONTENT_TYPE", type},
            {"CONTENT_LENGTH", length},
            {"QUERY_STRING", "q=1&q=2"}};
}

} // namespace

TEST_F(Request, RelaxedKeepsABodyOfAnyOtherTypeAsSent)
{
    const std::string json = R"({"a":[1,2],"b":"x y"})";
    const std::string n = std::to_string(json.size());
    // The length is given because the data starts with a zero byte, where the plain constructor
    // would stop.
    const std::string binary("\0\x01\xff\r\n\0z", 7);
    const std::string urlenc = "application/x-www-form-urlencoded";
    // In strict mode a POST fails on its type with 12, but other methods fail before that with 4.
    // In relaxed mode a body of another type is kept and the form comes from the query, while a
    // urlencoded body is parsed as the form and is not kept: PUT of a form gives src 1 and no
    // body.
    const struct {
        const char *what;
        Vars vars;
        std::string body;
        std::string outcome[2]; // strict, relaxed
    } cases[] = {
        {"JSON",
         request("POST", "application/json", n),
         json,
         {"code 12 {} unread",
          R"(src 2 {q=1 q=2} body[{"a":[1,2],"b":"x\x20y"}])"}},
        {"JSON with a charset, other letter case",
         request("POST", "Application/JSON; charset=UTF-8", n),
         json,
         {"code 12 {} unread",
          R"(src 2 {q=1 q=2} body[{"a":[1,2],"b":"x\x20y"}])"}},
        {"text",
         request("POST", "text/plain", "5"),
         "a=1&b",
         {"code 12 {} unread", "src 2 {q=1 q=2} body[a=1&b]"}}, // not parsed
        {"binary with zero bytes",
         request("POST", "application/octet-stream", "7"),
         binary,
         {"code 12 {} unread",
          "src 2 {q=1 q=2} body[\\x00\\x01\\xff\\x0d\\x0a\\x00z]"}},
        {"no type",
         request("POST", std::nullopt, "3"),
         "abc",
         {"code 12 {} unread", "src 2 {q=1 q=2} body[abc]"}},
        {"an empty type",
         request("POST", "", "3"),
         "abc",
         {"code 12 {} unread", "src 2 {q=1 q=2} body[abc]"}},
        {"PUT",
         request("PUT", "application/json", n),
         json,
         {"code 4 {} unread",
          R"(src 2 {q=1 q=2} body[{"a":[1,2],"b":"x\x20y"}])"}},
        {"PATCH",
         request("PATCH", "application/merge-patch+json", "2"),
         "{}",
         {"code 4 {} unread", "src 2 {q=1 q=2} body[{}]"}},
        {"DELETE",
         request("DELETE", "text/plain", "2"),
         "id",
         {"code 4 {} unread", "src 2 {q=1 q=2} body[id]"}},
        {"put, in lower case",
         request("put", "text/plain", "2"),
         "id",
         {"code 4 {} unread", "code 4 {} unread no body"}},
        {"PUT of a form",
         request("PUT", urlenc, "3"),
         "a=1",
         {"code 4 {} unread", "src 1 {a=1} no body"}},
        {"DELETE without a body",
         request("DELETE", std::nullopt, std::nullopt),
         "",
         {"code 4 {}", "src 1 {} no body"}}, // as POST: an empty form
        {"JSON of length 0",
         request("POST", "application/json", "0"),
         "{}",
         {"code 12 {} unread", "src 1 {} unread no body"}},
        {"bytes beyond the length",
         request("POST", "text/plain", "3"),
         "abcdef",
         {"code 12 {} unread", "src 2 {q=1 q=2} unread body[abc]"}},
        {"a short body",
         request("POST", "application/json", "9"),
         "[1,2]",
         {"code 12 {} unread", "code 6 {} no body"}},
        {"over the limit",
         request("PUT", "application/json", "1048577"),
         json,
         {"code 4 {} unread", "code 15 {} unread no body"}},
        {"a length that is no number",
         request("POST", "text/plain", "abc"),
         "abc",
         {"code 12 {} unread", "code 5 {} unread no body"}},
        {"an upload not opted into",
         request("POST", "multipart/form-data; boundary=b", "3"),
         "abc",
         {"code 12 {} unread", "code 12 {} unread no body"}},
    };
    for (const auto &c : cases) {
        for (int relaxed = 0; relaxed < 2; ++relaxed) {
            vyx_def_relaxed = relaxed;
            ScopedEnv env(c.vars);
            Outcome o = feed(c.body, vyx_init);
            std::string got = relaxed ? with_body(o) : reading(o);
            // A strict reading must not keep a body for any type, so this is checked apart from
            // the expected text, which only the relaxed column extends with the body.
            if (!relaxed) {
                EXPECT_EQ(vyx_body(nullptr), nullptr) << c.what;
            }
            EXPECT_EQ(got, c.outcome[relaxed])
                << c.what << ", relaxed " << relaxed;
            vyx_freeall();
            EXPECT_EQ(vyx_body(nullptr), nullptr) << c.what << ": released";
        }
    }
}

TEST_F(Request, ABodyOfExactlyTheLimitIsKept)
{
    vyx_def_relaxed = 1;
    // With a limit of 4 the body abcd is kept whole and abcde is refused unread. No query string
    // is set here, so the form beside the kept body is empty.
    vyx_def_maxdata = 4;
    for (const auto &[body, outcome] :
         std::vector<std::pair<std::string, std::string>>{
             {"abcd", "src 2 {} body[abcd]"},
             {"abcde", "code 15 {} unread no body"}}) {
        ScopedEnv env(post(std::to_string(body.size()), "application/json"));
        Outcome o = feed(body, vyx_init);
        EXPECT_EQ(with_body(o), outcome);
        vyx_freeall();
    }
}

TEST_F(Request, OutOfMemoryAroundAKeptBodyIsReportedAndReleased)
{
    // record, form list, body buffer, query copy, query node. Once the body
    // is read whole it stays, even when its query's pairs fail after it.
    vyx_def_relaxed = 1;
    ScopedEnv env(Vars{{"REQUEST_METHOD", "PUT"},
                       {"CONTENT_TYPE", "text/plain"},
                       {"CONTENT_LENGTH", "2"},
                       {"QUERY_STRING", "q=1"}});
    vyx_fail_alloc_at(0);
    ASSERT_EQ(feed("hi", vyx_init).result, 0);
    EXPECT_EQ(vyx_fail_alloc_at(0), 5);
    vyx_freeall();
    // Allocation 3 is the body buffer, so a failure up to there leaves no body. Allocations 4 and
    // 5 belong to the query, which is parsed after the body is in. The call still fails, but
    // vyx_body already gives the data.
    const bool kept[] = {false, false, false, true, true};
    for (int n = 1; n <= 5; ++n) {
        vyx_fail_alloc_at(n);
        Outcome o = feed("hi", vyx_init);
        vyx_fail_alloc_at(0);
        EXPECT_EQ(o.result, -1) << "allocation " << n;
        EXPECT_EQ(o.code, 1) << "allocation " << n;
        EXPECT_EQ(vyx_body(nullptr) != nullptr, kept[n - 1])
            << "allocation " << n;
        vyx_freeall();
    }
}

// Every refusal of vyx_init() says what to do: the setting that would read
// the body or the method, or the limit a body is over and its setting. The
// detail is checked for each piece it must hold.
TEST_F(Request, EachRefusalNamesWhatWouldReadIt)
{
    const std::string up_type = "multipart/form-data; boundary=b";
    const std::string up =
        "--b\r\nContent-Disposition: form-data; "
        "name=a\r\n\r\n1\r\n--b--\r\n";
    const std::string up_len = std::to_string(up.size());
    // A row sets every limit and mode itself. A maxupload of 0 sets no separate upload limit, so
    // uploads fall under maxdata. says lists fragments that must all occur in the detail, which
    // leaves the wording around them free.
    struct Case {
        const char *what;
        int relaxed, multipart, maxdata, maxupload;
        Vars vars;
        std::string body;
        int code;
        std::vector<std::string> says;
    };
    const int mib = 1048576;
    // clang-format off
    const Case cases[] = {
        {"JSON, strict", 0, 0, mib, 0, post("2", "application/json"), "{}", 12,
         {"\"application/json\"",
          "application/json is read with vyx_def_relaxed = 1"}},
        {"no type, strict", 0, 0, mib, 0, post("2", std::nullopt), "{}", 12,
         {"CONTENT_TYPE is not set", "vyx_def_relaxed = 1"}},
        {"urlencoded with a charset, strict", 0, 0, mib, 0,
         post("3", std::string(form_type) + "; charset=UTF-8"), "a=1", 12,
         {"application/x-www-form-urlencoded is read with vyx_def_relaxed = 1"}},
        {"upload, strict", 0, 0, mib, 0, post(up_len, up_type), up, 12,
         {"multipart/form-data is read with vyx_def_multipart = 1"}},
        {"upload, relaxed", 1, 0, mib, 0, post(up_len, up_type), up, 12,
         {"multipart/form-data is read with vyx_def_multipart = 1"}},
        {"upload without a boundary", 0, 1, mib, 0,
         post("3", "multipart/form-data"), "a=1", 12,
         {"has no boundary parameter"}},
        {"PUT, strict", 0, 0, mib, 0,
         {{"REQUEST_METHOD", "PUT"}, {"CONTENT_LENGTH", "2"}}, "{}", 4,
         {"\"PUT\"", "GET and POST",
          "HEAD, PUT, PATCH and DELETE are read with vyx_def_relaxed = 1"}},
        {"HEAD, strict", 0, 0, mib, 0, {{"REQUEST_METHOD", "HEAD"}}, "", 4,
         {"\"HEAD\"", "vyx_def_relaxed = 1"}},
        {"OPTIONS, relaxed", 1, 0, mib, 0, {{"REQUEST_METHOD", "OPTIONS"}}, "",
         4, {"\"OPTIONS\"", "GET, HEAD, POST, PUT, PATCH and DELETE",
             "no setting reads others"}},
        {"no method", 0, 0, mib, 0, {}, "", 4, {"REQUEST_METHOD is not set"}},
        {"empty body, strict", 0, 0, mib, 0, post("0"), "", 5,
         {"\"0\"", "an empty body is read with vyx_def_relaxed = 1"}},
        {"length no number", 1, 0, mib, 0, post("abc"), "", 5,
         {"\"abc\" is no length above 0"}},
        {"negative length", 0, 0, mib, 0, post("-5"), "", 15,
         {"\"-5\" is negative"}},
        {"form over maxdata", 0, 0, 100, 0, post("101"), "", 15,
         {"\"101\"", "limit of 100 bytes", "vyx_def_maxdata"}},
        {"form over maxdata, maxupload set", 0, 0, 100, 100000, post("101"),
         "", 15, {"limit of 100 bytes", "vyx_def_maxdata"}},
        {"JSON over maxdata, maxupload set", 1, 1, 100, 100000,
         post("101", "application/json"), "", 15,
         {"limit of 100 bytes", "vyx_def_maxdata"}},
        {"length beyond 32 bits", 0, 0, 100, 0, post("4294967296"), "", 15,
         {"limit of 100 bytes", "vyx_def_maxdata"}},
        {"upload over maxupload", 0, 1, mib, 10, post(up_len, up_type), up, 15,
         {"limit of 10 bytes", "vyx_def_maxupload"}},
        {"upload over maxdata, no maxupload", 0, 1, 10, 0,
         post(up_len, up_type), up, 15,
         {"limit of 10 bytes", "vyx_def_maxdata"}},
        {"short body", 0, 0, mib, 0, post("10"), "a=1", 6,
         {"ended after 3 of 10 bytes"}},
        {"too many pairs", 0, 0, mib, 0, post("11"), "a=1&b=2&c=3", 13,
         {"vyx_def_maxcount"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        vyx_def_relaxed = c.relaxed;
        vyx_def_multipart = c.multipart;
        vyx_def_maxdata = c.maxdata;
        vyx_def_maxupload = c.maxupload;
        // Only the row with this exact name gets the limit of 2, so that a=1&b=2&c=3 fails at its
        // third pair. Renaming the row without changing this line would let its reading succeed.
        vyx_def_maxcount = std::string(c.what) == "too many pairs" ? 2 : 1000;
        Outcome o = init_with(c.vars, c.body);
        EXPECT_EQ(o.result, -1) << c.what;
        EXPECT_EQ(o.code, c.code) << c.what;
        // Copied into a string at once, so the text compared below does not depend on later
        // library calls.
        std::string detail = vyx_errdetail();
        for (const std::string &piece : c.says)
            EXPECT_NE(detail.find(piece), std::string::npos)
                << c.what << ": \"" << detail << "\" lacks \"" << piece << "\"";
        vyx_freeall();
    }
}

// vyx_def_maxupload limits an upload alone: beside it, a small limit for
// other bodies still reads a large upload, and a small upload limit leaves
// other bodies to vyx_def_maxdata.
TEST_F(Request, TheUploadLimitIsSeparateFromTheBodyLimit)
{
    const std::string up_type = "multipart/form-data; boundary=b";
    const std::string up =
        "--b\r\nContent-Disposition: form-data; "
        "name=a\r\n\r\n" +
        std::string(500, 'x') + "\r\n--b--\r\n";
    // Blanks are enough here, as the body is kept as sent and not read as JSON.
    const std::string json(300, ' ');
    vyx_def_relaxed = 1;
    vyx_def_multipart = 1;
    // Below the size of the upload, which holds 500 bytes of data alone, and above the 300 of the
    // JSON body. The upload can therefore pass only by its own limit.
    vyx_def_maxdata = 400;
    // The same limits and results must hold with vyx_def_spool at 0 and at 64, a number far below
    // the size of the upload.
    for (int spool : {0, 64}) {
        vyx_def_spool = spool;
        vyx_def_maxupload = static_cast<int>(up.size());
        Outcome o = init_with(post(std::to_string(up.size()), up_type), up);
        EXPECT_EQ(o.result, 0) << vyx_errdetail();
        EXPECT_EQ(std::string(vyx_getvalue("a")), std::string(500, 'x'));
        vyx_freeall();
        o = init_with(post(std::to_string(json.size()), "application/json"),
                      json);
        EXPECT_EQ(o.result, 0) << vyx_errdetail();
        vyx_freeall();
        // One byte over the upload limit: refused before a byte is read.
        vyx_def_maxupload = static_cast<int>(up.size()) - 1;
        o = init_with(post(std::to_string(up.size()), up_type), up);
        EXPECT_EQ(o.code, 15);
        // The whole upload is still there, so the announced length alone decided the refusal.
        EXPECT_EQ(o.left, up);
        vyx_freeall();
    }
}

// ---- a refused body, dropped when the refusal is answered -------------------

// A CGI server that writes the body into the program after starting it
// answers 502 when the program ends first, so a refused small body is taken
// in before the answer; a large one, or one whose size is in doubt, stays.
TEST_F(Request, ARefusedSmallBodyIsDroppedWhenTheRefusalIsAnswered)
{
    // One body of exactly 65536 bytes, the largest that is dropped, and one a byte longer, which
    // must be left whole and not cut to the limit.
    const std::string cap(65536, 'x'), over(65537, 'x');
    // What happens between the refusal and the call of vyx_drop_body: nothing, an error page, or a
    // release of the form data.
    enum Then { Drop, ErrorPage, FreeThenDrop };
    // At most the announced bytes are dropped: who=Grace has 9 and is taken, while &more stays.
    // Input that ends before the announced length just ends the dropping. A length written as +3
    // counts as no known size and leaves the body alone, and after a successful reading nothing is
    // pending, so the bytes behind the form stay.
    const struct {
        const char *what;
        Vars vars;
        std::string body;
        int maxdata; // 0: the default
        Then then;
        int code; // of vyx_init, and still after the dropping
        std::string left;
    } cases[] = {
        {"type refused: the announced bytes, no more",
         post("9", "text/plain"), "who=Grace&more", 0, Drop, 12, "&more"},
        {"method refused",
         {{"REQUEST_METHOD", "DELETE"}, {"CONTENT_LENGTH", "3"}},
         "a=1", 0, Drop, 4, ""},
        {"over the program's limit", post("7"), "a=1&b=2", 6, Drop, 15, ""},
        {"exactly 64 KiB", post("65536", "text/plain"), cap, 0, Drop, 12, ""},
        {"past 64 KiB: left whole", post("65537", "text/plain"), over, 0,
         Drop, 12, over},
        {"over the limit and past 64 KiB", post("2000000"), "a=1", 0, Drop, 15,
         "a=1"},
        {"a body that ends early", post("20", "text/plain"), "a=1", 0, Drop,
         12, ""},
        {"a length that is no plain number", post("+3", "text/plain"), "a=1",
         0, Drop, 12, "a=1"},
        {"a length refused: no size known", post("abc"), "a=1", 0, Drop, 5,
         "a=1"},
        {"the error page drops it", post("3", "text/plain"), "a=1", 0,
         ErrorPage, 12, ""},
        {"released before: nothing", post("3", "text/plain"), "a=1", 0,
         FreeThenDrop, 12, "a=1"},
        {"a body read: what follows stays", post("3"), "a=1&b=2", 0, Drop, 0,
         "&b=2"},
    };
    for (const auto &c : cases) {
        ScopedEnv env(c.vars);
        // Only some rows lower the limit, so the old value is put back after each turn; otherwise
        // a limit of 6 would change the codes of the rows that follow.
        int saved_maxdata = vyx_def_maxdata;
        if (c.maxdata)
            vyx_def_maxdata = c.maxdata;
        int code = -1, after = -1;
        std::string left;
        // The refusal, the dropping and the reading of the rest have to share one standard input,
        // which is why feed() is not used: it reads the rest right after the first call.
        with_stdin(c.body, [&] {
            vyxerrno = 0;
            vyx_init();
            code = vyxerrno;
            if (c.then == ErrorPage)
                capture_stdout([] { vyx_error_page(415, nullptr); });
            // Releasing the form data also forgets the refused body, so the drop that follows has
            // nothing to act on and a=1 stays unread.
            if (c.then == FreeThenDrop)
                vyx_freeformdata();
            vyx_drop_body();
            after = vyxerrno;
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
                left.append(buf, n);
        });
        vyx_def_maxdata = saved_maxdata;
        EXPECT_EQ(code, c.code) << c.what;
        // Dropping must not replace the code of the refusal, so a program can still ask for it
        // after the body is gone.
        if (c.then == Drop) {
            EXPECT_EQ(after, c.code) << c.what << ": vyxerrno kept";
        }
        // The size is compared first and then only the first 40 characters, so that a failure with
        // the 65537-byte body does not print all of it.
        EXPECT_EQ(left.size(), c.left.size()) << c.what;
        EXPECT_EQ(left.substr(0, 40), c.left.substr(0, 40)) << c.what;
        vyx_freeall();
    }
}
