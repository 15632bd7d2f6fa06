// Conditional GET: HTTP dates read and written, and vyx_not_modified()
// deciding between a 304 and the full answer as RFC 9110 orders it.
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support.h"
#include "vyx.h"

using vyxtest::capture_stdout;

namespace {

// RFC 9110's example instant, Sun, 06 Nov 1994 08:49:37 GMT.
constexpr time_t example = 784111777;
// A day in 2024, for placing two-digit years.
constexpr time_t now_2024 = 1718000000;

// Fixture for the tests that run vyx_not_modified(), which takes its request from the environment,
// prints headers and sets the error globals. The HttpDate tests do without it, since the date
// functions get their input as arguments.
class NotModified : public vyxtest::FreshLibrary {};

} // namespace

// Checks the writer against fixed texts, then feeds each text back to the reader, so the two
// cannot drift apart. The table ends at the first second of year 1 and the last second of year
// 9999.
TEST(HttpDate, WritesImfFixdate)
{
    // The row for -1 matters: as a date it is an ordinary instant, one second before 1970,
    // although vyx_not_modified() takes -1 to mean that there is no date.
    const struct {
        time_t t;
        const char *text;
    } cases[] = {
        {example, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"}, // past 32 bits
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
    };
    for (const auto &c : cases) {
        // The text is 29 characters long, so 30 bytes hold it and its closing zero exactly; any
        // longer form would overrun the buffer.
        char buf[30] = "unwritten";
        EXPECT_TRUE(vyx_imf_date(c.t, buf)) << c.t;
        EXPECT_STREQ(buf, c.text) << c.t;
        // And what it writes reads back as the same instant.
        time_t back = 0;
        // The time passed as now serves to place two-digit years and has no bearing here, as the
        // writer puts out four digits. For the 1970 row back already equals the expected 0, so
        // there the returned bool carries the check.
        EXPECT_TRUE(vyx_parse_http_date(buf, now_2024, &back)) << c.text;
        EXPECT_EQ(back, c.t) << c.text;
    }
    // One second beyond either end: 253402300800 would be the start of year 10000, which needs a
    // fifth digit, and -62135596801 the last second of year 0.
    for (time_t t : {static_cast<time_t>(253402300800),
                     static_cast<time_t>(-62135596801)}) {
        char buf[30] = "unwritten";
        // A refusal has to show in the result and also leave the buffer as it was, so a caller
        // never sees half a date.
        EXPECT_FALSE(vyx_imf_date(t, buf)) << t;
        EXPECT_STREQ(buf, "unwritten") << t;
    }
}

// Good and bad texts share one table, and nullopt marks a text that must be refused. The weekday
// has to be a proper name but need not fit the date: 29 Feb 2000 is read here with Sat, while the
// writer gives Tue.
TEST(HttpDate, ReadsTheThreeFormsAndNothingElse)
{
    // now_2024 falls in June 2024. Year 74 taken as 2074 is less than 50 years ahead and stays; 75
    // taken as 2075 is more than 50 years ahead and becomes 1975. Second 60 is accepted but
    // counted as 59, hence 946684799, one second before 2000.
    const struct {
        const char *text;
        std::optional<time_t> t;
    } cases[] = {
        // RFC 9110's three spellings of one instant.
        {"Sun, 06 Nov 1994 08:49:37 GMT", example},
        {"Sunday, 06-Nov-94 08:49:37 GMT", example},
        {"Sun Nov  6 08:49:37 1994", example},
        {"Thu Feb 29 12:00:00 2024", 1709208000},
        {"Sat, 29 Feb 2000 00:00:00 GMT", 951782400},
        // A two-digit year over 50 years ahead is the century before.
        {"Thursday, 01-Jan-70 00:00:00 GMT", 3155760000}, // 2070
        {"Monday, 01-Jan-74 00:00:00 GMT", 3281990400}, // 2074: 50 years on
        {"Saturday, 01-Jan-75 00:00:00 GMT", 157766400}, // 1975, not 2075
        {"Saturday, 31-Dec-99 23:59:60 GMT", 946684799}, // leap second
        // Not a date: a form broken anywhere, a date that does not exist.
        {"", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},       // no zone
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},   // another zone
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},    // one-digit day
        {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},   // names are cased
        {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt}, // mixed forms
        {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sun Nov 06 08:49:37 1994 GMT", std::nullopt},
        {"Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
        {"Thu, 29 Feb 2001 00:00:00 GMT", std::nullopt},
        {"Wed, 29 Feb 1900 00:00:00 GMT", std::nullopt}, // not a leap year
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt}, // trailing text
        {"Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT",
         std::nullopt}, // a list
        {"784111777", std::nullopt},
        {"Sun, 0x Nov 1994 08:49:37 GMT", std::nullopt},
    };
    for (const auto &c : cases) {
        // 12345 is not the answer to any row, so it shows whether the parser wrote to its output.
        // With value_or below, one comparison covers both outcomes: the right instant on success,
        // an untouched variable on failure.
        time_t t = 12345;
        bool ok = vyx_parse_http_date(c.text, now_2024, &t);
        EXPECT_EQ(ok, c.t.has_value()) << c.text;
        EXPECT_EQ(t, c.t.value_or(12345)) << c.text;
    }
}

// Runs the decision table: the tag list is weighed first, and the date counts only when no usable
// list was sent. The output is compared whole, so the order of the header lines is fixed as well.
TEST_F(NotModified, AnswersByRfc9110Order)
{
    // These pieces build the expected output. A 304 is a complete header block: status, ETag,
    // Last-Modified and a closing blank line. With result 0 just the tag and date lines appear,
    // without the blank line, so the caller can add its own headers.
    const std::string lm = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\n";
    const std::string et = "ETag: \"v42\"\n";
    const std::string not_modified = "Status: 304 Not Modified\n";
    const char *fresh = "Sun, 06 Nov 1994 08:49:37 GMT";  // the same instant
    const char *older = "Sun, 06 Nov 1994 08:49:36 GMT";  // a second before
    const char *newer = "Mon, 07 Nov 1994 08:49:37 GMT";
    // A null etag or a last_modified of -1 means that the resource has no such validator, and its
    // header line is then left out. An rc of 1 means the 304 was written, 0 that the full answer
    // is still to come.
    const struct {
        const char *what, *method, *etag;
        time_t last_modified;
        const char *if_none_match, *if_modified_since; // nullptr: absent
        int rc;
        std::string out;
    } cases[] = {
        {"no condition", "GET", "\"v42\"", example, nullptr, nullptr, 0, et + lm},
        {"tag matches", "GET", "\"v42\"", example, "\"v42\"", nullptr, 1,
         not_modified + et + lm + "\n"},
        {"HEAD too", "HEAD", "\"v42\"", -1, "\"v42\"", nullptr, 1,
         not_modified + et + "\n"},
        {"tag in a list", "GET", "\"v42\"", -1, "\"a\", \"v42\" ,\"b\"", nullptr, 1,
         not_modified + et + "\n"},
        {"weak request tag", "GET", "\"v42\"", -1, "W/\"v42\"", nullptr, 1,
         not_modified + et + "\n"},
        {"weak own tag", "GET", "W/\"v42\"", -1, "\"v42\"", nullptr, 1,
         not_modified + "ETag: W/\"v42\"\n\n"},
        {"star", "GET", "\"v42\"", -1, "*", nullptr, 1, not_modified + et + "\n"},
        {"star without a tag", "GET", nullptr, example, "*", nullptr, 1,
         not_modified + lm + "\n"},
        {"other tag", "GET", "\"v42\"", example, "\"v41\"", nullptr, 0, et + lm},
        {"tags are case-sensitive", "GET", "\"v42\"", -1, "\"V42\"", nullptr, 0, et},
        {"quotes matter", "GET", "\"v42\"", -1, "v42", nullptr, 0, et},
        {"comma inside a tag", "GET", "\"a,b\"", -1, "\"x\", \"a,b\"", nullptr, 1,
         not_modified + "ETag: \"a,b\"\n\n"},
        {"malformed member skipped", "GET", "\"v42\"", -1, "v42, \"v42\"", nullptr,
         1, not_modified + et + "\n"},
        // If-None-Match present: If-Modified-Since is not looked at.
        {"tag differs, date fresh", "GET", "\"v42\"", example, "\"v41\"", fresh, 0,
         et + lm},
        {"tag matches, date old", "GET", "\"v42\"", example, "\"v42\"", older, 1,
         not_modified + et + lm + "\n"},
        {"list but no tag of ours", "GET", nullptr, example, "\"v42\"", fresh, 0,
         lm},
        // Nothing but malformed members: as if absent, the date decides.
        {"garbage list, date fresh", "GET", "\"v42\"", example, "v42, ,", fresh, 1,
         not_modified + et + lm + "\n"},
        {"date equal", "GET", "\"v42\"", example, nullptr, fresh, 1,
         not_modified + et + lm + "\n"},
        {"date later", "GET", nullptr, example, nullptr, newer, 1,
         not_modified + lm + "\n"},
        {"date earlier", "GET", nullptr, example, nullptr, older, 0, lm},
        {"RFC 850 date", "GET", nullptr, example, nullptr,
         "Sunday, 06-Nov-94 08:49:37 GMT", 1, not_modified + lm + "\n"},
        {"asctime date", "GET", nullptr, example, nullptr,
         "Sun Nov  6 08:49:37 1994", 1, not_modified + lm + "\n"},
        {"invalid date ignored", "GET", nullptr, example, nullptr,
         "yesterday", 0, lm},
        {"no date of ours", "GET", "\"v42\"", -1, nullptr, newer, 0, et},
        {"nothing to compare", "GET", nullptr, -1, "\"v42\"", newer, 0, ""},
        // Only GET and HEAD are answered with 304.
        {"POST", "POST", "\"v42\"", example, "\"v42\"", fresh, 0, et + lm},
        {"PUT with star", "PUT", "\"v42\"", -1, "*", nullptr, 0, et},
        {"lower-case get", "get", "\"v42\"", -1, "\"v42\"", nullptr, 0, et},
        {"no method", nullptr, "\"v42\"", -1, "\"v42\"", nullptr, 0, et},
        {"empty tag", "GET", "\"\"", -1, "\"\"", nullptr, 1,
         not_modified + "ETag: \"\"\n\n"},
    };
    for (const auto &c : cases) {
        // Turns a null pointer into nullopt, which stands for an absent variable. Building a
        // std::string from null would be undefined, and an empty string would be a header that was
        // sent empty.
        auto opt = [](const char *s) {
            return s ? std::optional<std::string>(s) : std::nullopt;
        };
        // All three variables are named in every round, absent ones too, so no row depends on what
        // the surrounding environment happens to hold.
        vyxtest::ScopedEnv env({{"REQUEST_METHOD", opt(c.method)},
                                {"HTTP_IF_NONE_MATCH", opt(c.if_none_match)},
                                {"HTTP_IF_MODIFIED_SINCE",
                                 opt(c.if_modified_since)}});
        // Starts at the error result, which no row of this table expects.
        int rc = -1;
        std::string out = capture_stdout(
            [&] { rc = vyx_not_modified(c.etag, c.last_modified); });
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
    }
}

// Arguments that cannot be written as a header must fail as a whole, with the error set and
// nothing printed.
TEST_F(NotModified, RefusesMalformedTagsAndUnwritableTimes)
{
    // With GET and a star, a well-formed tag would be answered with 304, as the table above shows.
    // A bad tag that slips through therefore shows up as result 1 with output.
    vyxtest::ScopedEnv env({{"REQUEST_METHOD", "GET"},
                            {"HTTP_IF_NONE_MATCH", "*"}});
    // The row with a line break would otherwise start a header line of its own. The last two rows
    // have a fine or absent tag and fail on the date alone, one second outside the writable years.
    const struct {
        const char *etag;
        time_t last_modified;
    } cases[] = {
        {"v42", -1},          // no quotes
        {"\"v42", -1},        // one quote
        {"\"v 42\"", -1},     // a blank inside
        {"\"v\"42\"", -1},    // a quote inside
        {"\"v42\"\r\nX: 1", -1},
        {"\"v\x01\"", -1},
        {"\"v\x7f\"", -1},
        {"w/\"v42\"", -1},    // W/ is upper case
        {" \"v42\"", -1},
        {"\"a\", \"b\"", -1}, // a list is not one tag
        {"", -1},
        {"\"v42\"", 253402300800}, // year 10000
        {nullptr, -62135596801},   // year 0
    };
    for (const auto &c : cases) {
        // Cleared each round, so that the code checked below comes from this call and not from the
        // row before.
        vyxerrno = 0;
        int rc = 0;
        std::string out = capture_stdout(
            [&] { rc = vyx_not_modified(c.etag, c.last_modified); });
        // Makes control bytes readable in a failure message, and puts a word in place of the null
        // tag.
        std::string what = testing::PrintToString(c.etag ? c.etag : "(NULL)");
        EXPECT_EQ(rc, -1) << what;
        EXPECT_EQ(vyxerrno, 1) << what;
        EXPECT_EQ(vyxsyserr, EINVAL) << what;
        EXPECT_STRNE(vyx_errdetail(), "") << what;
        // The arguments must be checked before the first header line goes out; otherwise the
        // caller could no longer send an answer of its own.
        EXPECT_EQ(out, "") << what;
    }
}
