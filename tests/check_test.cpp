// vyx_checkform: each kind's rule at its edges, the bounds, required and
// optional fields, and what the call leaves in vyxerrno.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support.h"

using vyxtest::CleanCgiEnv;
using vyxtest::ScopedEnv;

namespace {

// Adds nothing to the base fixture; it gives the tests below a suite name of their own. They share
// the library's global form and vyxerrno, so a test that reads more than one form must release the
// earlier one itself, as check_rows() does between rows.
class CheckForm : public vyxtest::FreshLibrary {};

// Reads query as a GET request's form; the form stays until the fixture's
// release.
void read_form(const std::string &query)
{
    // Both objects are locals and go when this function returns. The checks that follow therefore
    // run on the form vyx_init() has parsed, not on the variables set here.
    CleanCgiEnv clean;
    ScopedEnv env({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}});
    // A failed ASSERT returns from read_form() only. The calling test carries on, so its later
    // failures may merely follow from this one.
    ASSERT_EQ(vyx_init(), 0);
}

// The defaults let a row name just a value and a verdict. A passing row that leaves i out still
// demands i == 0, which is how the text, e-mail, choice and number tables use it.
struct Row {
    const char *value; // percent-encoded as sent; nullptr: the field is absent
    bool pass;
    long long i = 0;   // expected i when it passes
    const char *why = nullptr; // expected why when it fails, when given
};

// Checks each row's value as field "f" of kind with the given bounds.
void check_rows(int kind, const std::vector<Row> &rows, double min = 0,
                double max = 0, int required = 0, const char *choices = nullptr)
{
    for (const Row &r : rows) {
        // Names the row in a failure message, since every row fails at the same source lines.
        SCOPED_TRACE(r.value ? r.value : "(absent)");
        // Drops the previous row's form, so that each row is judged on its own request.
        vyx_freeall();
        // A nullptr row sends "other=1": a form was read, but it has no field "f". An empty string
        // sends "f=", a field that is there and empty.
        read_form(r.value ? std::string("f=") + r.value : "other=1");
        // Cleared after vyx_init(), so that the value tested below can only come from
        // vyx_checkform().
        vyxerrno = 0;
        vyxcheck c{};
        c.name = "f";
        c.kind = kind;
        c.required = required;
        c.min = min;
        c.max = max;
        c.choices = choices;
        // Leftovers planted on purpose: a passing call has to reset why to null and write i, even
        // for kinds with no whole-number result. A call that left either alone would show "stale"
        // or 99.
        c.why = "stale";
        c.i = 99;
        // The result is the number of failing fields, and with one field that is 0 or 1.
        EXPECT_EQ(vyx_checkform(&c, 1), r.pass ? 0 : 1);
        EXPECT_EQ(vyxerrno, 0) << "a visitor's mistake is no request error";
        if (r.pass) {
            // The streamed c.why is evaluated only when the comparison fails, so the null pointer
            // of a passing row is never printed.
            EXPECT_EQ(c.why, nullptr) << c.why;
            EXPECT_EQ(c.i, r.i);
        } else {
            // ASSERT, unlike EXPECT, leaves check_rows() here, so the remaining rows of the table
            // are not run.
            ASSERT_NE(c.why, nullptr);
            // A row without a why asks only that some reason is given, not which.
            if (r.why) {
                EXPECT_STREQ(c.why, r.why);
            }
        }
    }
}

TEST_F(CheckForm, IntegersAreDecimalDigitsWithinLongLong)
{
    // With min and max both 0 no bounds apply, so the extremes of long long pass. The lowest is
    // written as -9223372036854775807LL - 1 because its digits without the sign do not fit the
    // type. Form is judged before size: twenty nines and an "x" are "not a whole number", not "too
    // large".
    check_rows(VYX_INT, {
        {"0", true, 0},
        {"-0", true, 0},
        {"007", true, 7},                      // leading zeros allowed
        {"9223372036854775807", true, 9223372036854775807LL},   // 19 digits
        {"-9223372036854775808", true, -9223372036854775807LL - 1},
        {"9223372036854775808", false, 0, "is too large a number"},
        {"-9223372036854775809", false, 0, "is too large a number"},
        {"12345678901234567890", false, 0, "is too large a number"}, // 20
        {"0000000000000000000000042", true, 42}, // long only by its zeros
        {"99999999999999999999x", false, 0, "must be a whole number"},
        {"+1", false, 0, "must be a whole number"},
        {"-", false, 0, "must be a whole number"},
        {"1.0", false},
        {"1e3", false},
        {"%201", false},                       // blanks are not trimmed
        {"1%20", false},
        {"0x10", false},
        {"--1", false},
        {"", true, 0},                         // optional and empty
        {nullptr, true, 0},                    // optional and absent
    });
}

TEST_F(CheckForm, IntegerBoundsApplyTogetherAndInclusive)
{
    // Here 0 is a real lower bound, because the other bound is not 0: "-1" fails while "0" and
    // "150", the bounds themselves, pass.
    check_rows(VYX_INT, {
        {"0", true, 0},
        {"150", true, 150},
        {"-1", false, 0, "must be at least 0"},
        {"151", false, 0, "must be at most 150"},
        {"9223372036854775807", false, 0, "must be at most 150"},
    }, 0, 150);
    check_rows(VYX_INT, {
        {"-5", true, -5},
        {"-6", false, 0, "must be at least -5"},
        {"0", false, 0, "must be at most -1"}, // a bound of 0 alone is not "none"
    }, -5, -1);
    // The upper bound 9e18 is below the largest long long, about 9.22e18, and neither row comes
    // near it, so the lower bound alone decides.
    check_rows(VYX_INT, {
        {"0", false, 0, "must be at least 1"},
        {"1", true, 1},
    }, 1, 0.0 + 9e18);
}

TEST_F(CheckForm, RequiredFieldsMustBeThereAndNotEmpty)
{
    for (int kind : {VYX_TEXT, VYX_INT, VYX_NUMBER, VYX_BOOL, VYX_CHOICE,
                     VYX_EMAIL, VYX_DATE}) {
        SCOPED_TRACE(kind);
        // Required overrules what the kinds accept otherwise: a missing VYX_BOOL, elsewhere a
        // plain no, fails here. The last argument "a" gives VYX_CHOICE a list; the same call
        // serves the other kinds.
        check_rows(kind, {
            {nullptr, false, 0, "is required"},
            {"", false, 0, "is required"},
        }, 0, 0, 1, "a");
    }
}

TEST_F(CheckForm, NumbersAsInputTypeNumberWritesThem)
{
    // A table of its own, because Row has no place for the double that these cases compare with
    // c.d.
    struct {
        const char *text;
        std::optional<double> value; // nullopt: refused
    } cases[] = {
        {"0", 0.0},
        {"-0", -0.0},
        {"1.5", 1.5},
        {".5", 0.5},            // the fraction alone
        {"-.5", -0.5},
        {"1e3", 1000.0},
        {"1E-3", 0.001},
        {"1e%2B3", 1000.0},     // '+' in the exponent only
        {"00012", 12.0},
        {"1e-999", 0.0},        // too small to hold: zero, still a number
        {"1.", std::nullopt},   // a point needs digits after it
        {"%2B1", std::nullopt}, // no '+' in front
        {"1e999", std::nullopt},  // no finite double
        {"-1e999", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x1p3", std::nullopt},
        {"%201", std::nullopt},
        {"1e", std::nullopt},
        {"1e%2B", std::nullopt},
        {".", std::nullopt},
        {"-", std::nullopt},
        {"1,5", std::nullopt},
        {"1.5.5", std::nullopt},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.text);
        vyx_freeall();
        read_form(std::string("n=") + t.text);
        vyxcheck c{};
        c.name = "n";
        c.kind = VYX_NUMBER;
        EXPECT_EQ(vyx_checkform(&c, 1), t.value ? 0 : 1);
        if (t.value) {
            EXPECT_EQ(c.d, *t.value);
            // -0.0 == 0.0 is true, so the comparison above cannot tell "-0" from "0"; the sign bit
            // can.
            EXPECT_EQ(std::signbit(c.d), std::signbit(*t.value));
        } else {
            EXPECT_STREQ(c.why, "must be a number");
        }
    }
}

TEST_F(CheckForm, NumberBoundsSayTheBound)
{
    // 0.5 and 2.5 are exact in binary, so the rows at the bounds test inclusion and not rounding.
    check_rows(VYX_NUMBER, {
        {"0.5", true},
        {"2.5", true},
        {"0.49", false, 0, "must be at least 0.5"},
        {"2.51", false, 0, "must be at most 2.5"},
    }, 0.5, 2.5);
}

TEST_F(CheckForm, BooleansInAnyCaseAndAMissingCheckboxIsNo)
{
    check_rows(VYX_BOOL, {
        {"1", true, 1}, {"0", true, 0},
        {"on", true, 1}, {"OFF", true, 0},
        {"True", true, 1}, {"false", true, 0},
        {"YES", true, 1}, {"no", true, 0},
        {nullptr, true, 0},                      // unticked checkbox
        {"2", false, 0, "must be yes or no"},
        {"y", false}, {"on%20", false}, {"yess", false},
    });
}

TEST_F(CheckForm, ChoiceIsOneListedValueWhole)
{
    // "%7C" is '|', so that row sends "red|green", which stands in the list as written. Like "re"
    // and "een", it would pass a plain substring search.
    check_rows(VYX_CHOICE, {
        {"red", true}, {"green", true}, {"blue", true},
        {"Red", false, 0, "must be one of the choices offered"},
        {"re", false},            // a prefix of a choice
        {"reds", false},
        {"red%7Cgreen", false},   // the list itself
        {"een", false},
    }, 0, 0, 0, "red|green|blue");
    // Without a list no value can match, so the field fails.
    check_rows(VYX_CHOICE, {{"x", false}}, 0, 0, 0, nullptr);
}

TEST_F(CheckForm, EmailByTheRuleOfInputTypeEmail)
{
    const std::string long_label(63, 'a');
    // "%40" is the '@'. The long third row runs through the punctuation allowed before it, while
    // the part after it takes only letters, digits, dots and inner hyphens.
    check_rows(VYX_EMAIL, {
        {"a%40b", true},                          // no dot needed
        {"first.last%40example.org", true},
        {"x.!%23%24%25%26'*%2B%2F%3D%3F%5E_%60%7B%7C%7D~-%40a.b", true},
        {"a..b%40example.org", true},             // dots in any place before @
        {"a%40x-y.z9", true},
        {"a%40b-c-d.e", true},
        {"a%40example.org", true},
        {"%40example.org", false, 0, "must be an e-mail address"},
        {"a%40", false},
        {"a", false},
        {"a%40%40b", false},
        {"a%40b%40c", false},
        {"a%40-b.c", false},                      // hyphen first
        {"a%40b-.c", false},                      // hyphen last
        {"a%40b..c", false},
        {"a%40.b", false},
        {"a%40b.", false},
        {"a%40b_c", false},
        {"a%20b%40c", false},                     // blank in the local part
        {"a(b)%40c", false},
        {"%C3%A9%40example.org", false},          // no letters but ASCII
        {"a%40%C3%A9xample.org", false},
    });
    // The c_str() pointers belong to temporary strings that live until this whole call ends. Moved
    // into a named table first, the rows would point at freed memory.
    check_rows(VYX_EMAIL, {
        {("a%40" + long_label + ".org").c_str(), true},
        {("a%40" + long_label + "a.org").c_str(), false}, // 64-byte label
    });
}

TEST_F(CheckForm, DatesAreRealGregorianDays)
{
    // i counts days from 1970-01-01, negative before it. For 2024-02-29: 54 years of 365 days are
    // 19710, 13 leap days make 19723, and 59 days into the year give 19782. A text of the wrong
    // shape and a well-shaped day that does not exist get different reasons.
    check_rows(VYX_DATE, {
        {"1970-01-01", true, 0},
        {"1969-12-31", true, -1},
        {"2000-03-01", true, 11017},
        {"2024-02-29", true, 19782},              // leap year
        {"2000-02-29", true, 11016},              // divisible by 400
        {"0001-01-01", true, -719162},
        {"9999-12-31", true, 2932896},
        {"2023-02-29", false, 0, "is not a day of the calendar"},
        {"1900-02-29", false},                    // divisible by 100
        {"2023-04-31", false},
        {"2023-13-01", false},
        {"2023-00-10", false},
        {"2023-01-00", false},
        {"0000-01-01", false},                    // no year 0
        {"2023-1-01", false, 0, "must be a date written as YYYY-MM-DD"},
        {"12023-01-01", false},
        {"2023/01/01", false},
        {"2023-01-01T00:00", false},
        {"%202023-01-01", false},
        {"2023-0a-01", false},
    });
}

TEST_F(CheckForm, TextIsUtf8WithoutControlsCountedInCodePoints)
{
    // Several rows sit in pairs on either side of a limit: C2 9F is the last C1 control and C2 A0
    // the first character after it; F4 8F BF BF is U+10FFFF and F4 90 80 80 would be U+110000.
    check_rows(VYX_TEXT, {
        {"abc", true},
        {"%C3%A9t%C3%A9", true},                  // 4 code points, 6 bytes
        {"a%09b%0D%0Ac", true},                   // tab, CR, LF
        {"%EF%BB%BF", true},                      // U+FEFF is a character
        {"%F0%9F%98%80", true},                   // U+1F600
        {"%F4%8F%BF%BF", true},                   // U+10FFFF
        {"%01", false, 0, "holds characters that are not allowed"},
        {"a%7F", false},                          // DEL
        {"%C2%80", false},                        // C1 control U+0080
        {"%C2%9F", false},                        // U+009F
        {"%C2%A0", true},                         // U+00A0, past the C1 block
        {"%C0%AF", false},                        // overlong '/'
        {"%E0%80%AF", false},                     // overlong, 3 bytes
        {"%F0%80%80%AF", false},                  // overlong, 4 bytes
        {"%ED%A0%80", false},                     // surrogate U+D800
        {"%F4%90%80%80", false},                  // past U+10FFFF
        {"%80", false},                           // lone continuation
        {"%C3", false},                           // cut short
        {"%E2%82", false},
        {"%FF", false},
    });
}

TEST_F(CheckForm, TextLengthBoundsCountCharacters)
{
    // For text, min and max bound the length. The empty value passes despite the minimum of 2,
    // since an optional empty field is not measured.
    check_rows(VYX_TEXT, {
        {"ab", true},
        {"%C3%A9%C3%A9%C3%A9%C3%A9", true},       // 4 characters, 8 bytes
        {"a", false, 0, "must be at least 2 characters long"},
        {"abcde", false, 0, "must be at most 4 characters long"},
        {"", true},                                // optional: not there
    }, 2, 4);
    // A bound of 1 takes the singular, "character".
    check_rows(VYX_TEXT, {
        {"ab", false, 0, "must be at most 1 character long"},
    }, 1, 1);
}

TEST_F(CheckForm, ChecksEveryFieldAndCountsTheFailures)
{
    // "age" is sent twice, and only the second value, 5, lies within 0 to 150. A failure with
    // value "200" thus shows which one was used.
    read_form("age=200&title=Hi&kind=b&age=5&when=2023-02-29");
    vyxcheck c[5] = {};
    c[0] = {"age", VYX_INT, 1, 0, 150, nullptr, nullptr, 0, 0, nullptr};
    c[1] = {"title", VYX_TEXT, 1, 1, 80, nullptr, nullptr, 0, 0, nullptr};
    c[2] = {"kind", VYX_CHOICE, 1, 0, 0, "a|b|c", nullptr, 0, 0, nullptr};
    c[3] = {"when", VYX_DATE, 0, 0, 0, nullptr, nullptr, 0, 0, nullptr};
    c[4] = {"missing", VYX_EMAIL, 1, 0, 0, nullptr, nullptr, 0, 0, nullptr};
    vyxerrno = 0;
    // Three fail: age, when and missing. The call does not stop at the first, so the later entries
    // are filled in too.
    EXPECT_EQ(vyx_checkform(c, 5), 3);
    EXPECT_EQ(vyxerrno, 0);
    EXPECT_STREQ(c[0].value, "200") << "the first of two values is checked";
    EXPECT_STREQ(c[0].why, "must be at most 150");
    EXPECT_EQ(c[1].why, nullptr);
    EXPECT_STREQ(c[2].value, "b");
    EXPECT_EQ(c[2].why, nullptr);
    EXPECT_STREQ(c[3].why, "is not a day of the calendar");
    EXPECT_EQ(c[4].value, nullptr);
    EXPECT_STREQ(c[4].why, "is required");
    EXPECT_EQ(vyx_checkform(c, 0), 0);
}

TEST_F(CheckForm, ArgumentFaultsAndAnUnknownKind)
{
    vyxcheck c{};
    c.name = "f";
    vyxerrno = 0;
    // A fault in the call gives -1, apart from any count of failing fields, and does set vyxerrno.
    // This must come before read_form(), while there is no form.
    EXPECT_EQ(vyx_checkform(&c, 1), -1) << "no form read";
    EXPECT_EQ(vyxerrno, 11);
    EXPECT_EQ(vyx_checkform(nullptr, 1), -1);
    EXPECT_EQ(vyxerrno, 14);
    read_form("f=1");
    c.kind = 42;
    // An unknown kind counts as a failing field, not as a fault of the call.
    EXPECT_EQ(vyx_checkform(&c, 1), 1);
    EXPECT_STREQ(c.why, "cannot be checked");
    c.kind = VYX_TEXT;
    c.name = nullptr; // reads as absent
    EXPECT_EQ(vyx_checkform(&c, 1), 0);
    EXPECT_EQ(c.value, nullptr);
}

TEST_F(CheckForm, BoundTextsFallBackWithoutMemory)
{
    read_form("n=7");
    vyxcheck c{};
    c.name = "n";
    c.kind = VYX_INT;
    c.min = 1;
    c.max = 5;
    // Armed only after read_form(), so that the failure hits the check and not the reading of the
    // form. 7 is over the maximum of 5, and the reason naming that bound needs memory; without it
    // the fixed text "is too large" takes its place.
    vyx_fail_alloc_at(1);
    vyxerrno = 0;
    EXPECT_EQ(vyx_checkform(&c, 1), 1);
    // Switched off again before the comparisons and the fixture's release.
    vyx_fail_alloc_at(0);
    EXPECT_STREQ(c.why, "is too large");
    EXPECT_EQ(vyxerrno, 0);
}

} // namespace
