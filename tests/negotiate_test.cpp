// Content negotiation: the RFCs' examples and the edge cases of Accept and
// Accept-Language, one table each.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "vyx.h"

namespace {

class Negotiate : public vyxtest::FreshLibrary {};

struct PickCase {
    std::optional<std::string> header; // nullopt: no such header
    std::vector<const char *> offered; // without the closing NULL
    int picked;                        // index into offered, -1: NULL
};

template <class Pick>
void check_picks(const char *variable, const std::vector<PickCase> &cases,
                 Pick pick)
{
    for (const auto &c : cases) {
        vyxtest::ScopedEnv env({{variable, c.header}});
        std::vector<const char *> list = c.offered;
        list.push_back(nullptr);
        vyxerrno = 0;
        const char *got = pick(list.data());
        std::string what = c.header.value_or("(none)");
        // The pointer itself is one of offered's.
        EXPECT_EQ(got, c.picked < 0 ? nullptr : list[std::size_t(c.picked)])
            << what << " -> " << (got ? got : "NULL");
        EXPECT_EQ(vyxerrno, 0) << what;
    }
}

} // namespace

TEST_F(Negotiate, PickTypeByAccept)
{
    // RFC 9110 12.5.1's weights: text/html;level=1 1, text/html 0.7,
    // text/plain 0.3, image/jpeg 0.5, text/html;level=2 0.4,
    // text/html;level=3 0.7.
    const std::string rfc =
        "text/*;q=0.3, text/html;q=0.7, text/html;level=1, "
        "text/html;level=2;q=0.4, */*;q=0.5";
    check_picks(
        "HTTP_ACCEPT",
        {
            {rfc, {"text/html", "text/html;level=1"}, 1},
            {rfc, {"text/plain", "image/jpeg"}, 1},
            {rfc, {"text/plain", "text/html;level=2"}, 1},
            {rfc, {"text/html;level=2", "image/jpeg"}, 1},
            {rfc, {"image/jpeg", "text/html;level=3"}, 1},
            {rfc, {"text/plain", "text/html"}, 1},
            {rfc, {"text/plain"}, 0}, // 0.3 is still acceptable
            // "audio/basic, else any audio at less"
            {"audio/*; q=0.2, audio/basic", {"audio/mpeg", "audio/basic"}, 1},
            {"audio/*; q=0.2, audio/basic", {"audio/mpeg"}, 0},
            {"audio/*; q=0.2, audio/basic", {"video/mp4"}, -1},
            {"text/plain; q=0.5, text/html, text/x-dvi; q=0.8, text/x-c",
             {"text/plain", "text/x-dvi", "text/html"}, 2},
            {"text/plain; q=0.5, text/html, text/x-dvi; q=0.8, text/x-c",
             {"text/plain", "text/x-dvi"}, 1},
            // No Accept, or one that says nothing: the program's first.
            {std::nullopt, {"text/html", "application/json"}, 0},
            {"", {"text/html", "application/json"}, 0},
            {"  ", {"application/json", "text/html"}, 0},
            {"garbage, ;q=1, */html", {"application/json", "text/html"}, 0},
            {"*/*", {"application/json", "text/html"}, 0},
            // Equal weights: the program's order, not the header's.
            {"text/html, application/json", {"application/json", "text/html"}, 0},
            {"application/json", {"text/html", "application/json"}, 1},
            // q=0 excludes; the more specific range wins either way.
            {"text/html;q=0", {"text/html"}, -1},
            {"text/*;q=0, text/html", {"text/plain", "text/html"}, 1},
            {"*/*;q=0.1, application/json;q=0", {"application/json", "text/html"}, 1},
            {"application/json;q=0, */*", {"application/json", "text/csv"}, 1},
            {"text/html;q=0.000", {"text/html"}, -1},
            {"text/html;q=0.001", {"text/html"}, 0},
            // Case does not matter in types or parameter names.
            {"TEXT/HTML", {"application/json", "text/html"}, 1},
            {"text/html;Q=0.5, application/json;q=0.4",
             {"application/json", "text/html"}, 1},
            {"text/html;LEVEL=1", {"text/plain", "text/html;level=1"}, 1},
            // Parameters: those of the range must be offered, more may be.
            {"text/html", {"text/html; charset=utf-8"}, 0},
            {"text/html;level=1", {"text/html"}, -1},
            {"text/html;charset=utf-8;q=0.9, text/html;q=0.1",
             {"text/html;charset=utf-8", "text/html;charset=latin1"}, 0},
            // Malformed members are skipped, the rest still counts.
            {"text/html;q=bad, application/json;q=0.5",
             {"text/html", "application/json"}, 1},
            {"text/html;q=1.5, application/json;q=0.5",
             {"text/html", "application/json"}, 1},
            {"text/html;q=0.1234, application/json;q=0.5",
             {"text/html", "application/json"}, 1},
            {"text/html;q=\"1\", application/json;q=0.5",
             {"text/html", "application/json"}, 1},
            {"text/html;level, application/json;q=0.5",
             {"text/html", "application/json"}, 1},
            {"text/html;q=0.5;ext=1, application/json;q=0.4",
             {"application/json", "text/html"}, 1}, // extensions ignored
            {",,, text/csv ,,", {"text/html", "text/csv"}, 1},
            // A comma inside a quoted value does not split the member.
            {"text/html;x=\"a,b\";q=0.1, application/json;q=0.2",
             {"text/html;x=\"a,b\"", "application/json"}, 1},
            {"text/html;x=\"a,b\";q=0.3, application/json;q=0.2",
             {"text/html;x=\"a,b\"", "application/json"}, 0},
            // Nothing offered: nothing picked.
            {"text/html", {}, -1},
            {std::nullopt, {}, -1},
        },
        vyx_pick_type);
}

TEST_F(Negotiate, PickLanguageByLookup)
{
    check_picks(
        "HTTP_ACCEPT_LANGUAGE",
        {
            {std::nullopt, {"en", "de"}, 0},
            {"", {"en", "de"}, 0},
            {"de", {"en", "de"}, 1},
            // Lookup cuts the range from the end until an offered tag fits.
            {"de-CH", {"en", "de"}, 1},
            {"de-CH-1996", {"en", "de-CH", "de"}, 1},
            {"de-CH-1996", {"en", "de"}, 1},
            // RFC 4647 3.4: a single-letter subtag goes with the one after.
            {"zh-Hant-CN-x-private1-private2", {"en", "zh-Hant"}, 1},
            {"zh-Hant-CN-x-private1-private2", {"en", "zh-Hant-CN-x"}, 0},
            {"zh-Hant-CN-x-private1-private2", {"en", "zh-Hant-CN-x-private1"}, 1},
            // ...but never extends it: "de" does not find "de-CH".
            {"de", {"en", "de-CH"}, 0},
            // Best weight first, the header's order among equals.
            {"fr;q=0.5, de;q=0.9", {"en", "fr", "de"}, 2},
            {"da, en-gb;q=0.8, en;q=0.7", {"fr", "en"}, 1},
            {"fr, de", {"de", "fr"}, 1},
            {"fr;q=0.5, de;q=0.5", {"de", "fr"}, 1},
            {"xx, de;q=0.2", {"en", "de"}, 1}, // no match at 1, so 0.2 wins
            // "*" is the program's default; q=0 ranges are ignored.
            {"*", {"en", "de"}, 0},
            {"fr, *;q=0.5", {"en", "de"}, 0},
            {"de;q=0", {"en", "de"}, 0},
            {"de;q=0, fr;q=0.1", {"de", "fr"}, 1},
            {"fr", {"en", "de"}, 0}, // nothing fits: the first
            // Case does not matter; the pointer returned is the offered one.
            {"DE-ch", {"en", "de-CH"}, 1},
            {"de-ch", {"en", "DE"}, 1},
            // Malformed ranges are skipped.
            {"123, e_n, toolongsubtag, de", {"en", "de"}, 1},
            {"de-, -de, de--ch, fr", {"en", "fr", "de"}, 1},
            {"en;q=2, de", {"en", "de"}, 1},
            {"en;q=, de;q=0.1", {"en", "de"}, 1},
            {"1de, de-1996", {"en", "de"}, 1}, // digits only after the first
            {",,de,,", {"en", "de"}, 1},
            {"de", {}, -1},
        },
        vyx_pick_language);
}

TEST_F(Negotiate, NullListIsCode14)
{
    for (auto pick : {vyx_pick_type, vyx_pick_language}) {
        vyxerrno = 0;
        EXPECT_EQ(pick(nullptr), nullptr);
        EXPECT_EQ(vyxerrno, 14);
        EXPECT_STRNE(vyx_errdetail(), "");
    }
}
