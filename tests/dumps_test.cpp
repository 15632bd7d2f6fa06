// Diagnostic dumps, compared byte for byte with the documented formats.
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support.h"

using vyxtest::capture_stream;
using vyxtest::CleanCgiEnv;
using vyxtest::ScopedEnv;

namespace {

using Vars = std::map<std::string, std::optional<std::string>>;

// Fixture for the dump tests. A test has at most one list in list_, which TearDown releases even
// when a fatal assertion has ended the test early; any further list must be freed by the test that
// made it.
class Dumps : public vyxtest::FreshLibrary {
protected:
    void TearDown() override
    {
        FreshLibrary::TearDown();
        if (list_) {
            // Two steps: vyx_freedata releases what the list holds, and the head from vyx_newlist
            // is then freed on its own.
            vyx_freedata(list_);
            std::free(list_);
        }
    }

    // A list holding the pairs in order, indexed with 31 buckets when asked.
    vyxlist *make_list(
        std::initializer_list<std::pair<const char *, const char *>> pairs,
        bool indexed)
    {
        // Stored in list_ at once so that TearDown owns it. A second call in the same test would
        // overwrite the pointer and leak the first list.
        list_ = vyx_newlist();
        // With 0 as last argument the list keeps the caller's value pointer, as the raw dump test
        // confirms by finding the same address, so values must outlive the list. EXPECT is used
        // because gtest's fatal ASSERT macros cannot stand in a function that returns a value.
        for (const auto &[n, v] : pairs)
            EXPECT_EQ(vyx_insertnode(list_, n, const_cast<char *>(v), 0), 0);
        // The index is built only after all pairs are in. The bucket numbers expected below hold
        // for 31 buckets and change with that size.
        if (indexed) {
            EXPECT_EQ(vyx_hashlist(list_, 31), 0);
        }
        return list_;
    }

    CleanCgiEnv clean_;
    vyxlist *list_ = nullptr;
};

// Formats with the same %p as the expected raw dumps, so that the platform's own spelling of a
// null pointer matches too.
std::string ptr(const void *p)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// Every variable unset but a few; REMOTE_USER set to the empty string.
const Vars request_vars = {
    {"CONTENT_TYPE", "text/plain"},  {"HTTP_COOKIE", "sid=7; theme=dark"},
    {"REMOTE_ADDR", "127.0.0.1"},    {"REMOTE_USER", ""},
    {"REQUEST_METHOD", "GET"},       {"SERVER_PORT", "8080"},
    {"SERVER_SOFTWARE", "lighttpd"},
};

// Values start at column 21, counted from 0. REMOTE_USER is set but empty and still prints as
// NULL, just like an unset variable; CONTENT_TYPE alone has a space before its colon.
const char request_env_dump[] =
    "  AUTH_TYPE:         NULL\n"
    "  CONTENT_LENGTH:    NULL\n"
    "  CONTENT_TYPE :     text/plain\n"
    "  DOCUMENT_ROOT:     NULL\n"
    "  GATEWAY_INTERFACE: NULL\n"
    "  HTTP_ACCEPT:       NULL\n"
    "  HTTP_COOKIE:       sid=7; theme=dark\n"
    "  HTTP_PRAGMA:       NULL\n"
    "  HTTP_USER_AGENT:   NULL\n"
    "  PATH_INFO:         NULL\n"
    "  PATH_TRANSLATED:   NULL\n"
    "  QUERY_STRING:      NULL\n"
    "  REMOTE_ADDR:       127.0.0.1\n"
    "  REMOTE_HOST:       NULL\n"
    "  REMOTE_IDENT:      NULL\n"
    "  REMOTE_PORT:       NULL\n"
    "  REMOTE_USER:       NULL\n"
    "  REQUEST_METHOD:    GET\n"
    "  REQUEST_URI:       NULL\n"
    "  SCRIPT_FILENAME:   NULL\n"
    "  SCRIPT_NAME:       NULL\n"
    "  SERVER_ADMIN:      NULL\n"
    "  SERVER_NAME:       NULL\n"
    "  SERVER_PORT:       8080\n"
    "  SERVER_PROTOCOL:   NULL\n"
    "  SERVER_SOFTWARE:   lighttpd\n";

// Also the expected statistics for a short list without an index: the full dump below has three
// form pairs and still shows h_count 0, since pairs are counted only once an index exists.
const char fresh_stats[] =
    "  h_control:    0\n"
    "  h_count:      0\n"
    "  h_collisions: 0\n"
    "  h_used:       0\n"
    "  h_resize:     0\n"
    "  h_size:       0\n"
    "  h_table:      not allocated\n";

} // namespace

TEST_F(Dumps, EnvironmentLinesAlignedWithNullForEmpty)
{
    ScopedEnv env(request_vars);
    ASSERT_EQ(vyx_initenv(), 0);
    EXPECT_EQ(capture_stream(vyx_dumpenv), request_env_dump);
}

TEST_F(Dumps, EnvironmentShowsEveryFieldInRecordOrder)
{
    Vars all;
    // Each value carries its variable's own name, so two swapped fields would show up in the
    // comparison.
    for (const auto &name : vyxtest::cgi_variables)
        all[name] = name == "QUERY_STRING" ? "" : "<" + name + ">";
    ScopedEnv env(all);
    ASSERT_EQ(vyx_initenv(), 0);
    std::string out = capture_stream(vyx_dumpenv);
    std::string want;
    for (const auto &name : vyxtest::cgi_variables) {
        std::string label = "  " + name + (name == "CONTENT_TYPE" ? " :" : ":");
        // Pads the label to 21 characters: "  QUERY_STRING:" has 15 and gets 6 spaces, "
        // GATEWAY_INTERFACE:" has 20 and gets 1. A label longer than 21 would make the unsigned
        // subtraction wrap.
        want += label + std::string(21 - label.size(), ' ') +
                (name == "QUERY_STRING" ? "NULL" : "<" + name + ">") + "\n";
    }
    EXPECT_EQ(out, want);
}

TEST_F(Dumps, WithoutRecordOrFormDataWriteNothingAndSetCode11)
{
    EXPECT_EQ(capture_stream(vyx_dumpenv), "");
    EXPECT_EQ(vyxerrno, 11);
    // Cleared between calls so that the next check sees the code set by its own dump, not one left
    // over.
    vyxerrno = 0;
    EXPECT_EQ(capture_stream(vyx_dumpform), "");
    EXPECT_EQ(vyxerrno, 11);
    vyxerrno = 0;
    // The combined dump still writes its three headings, with nothing beneath them.
    EXPECT_EQ(capture_stream(vyx_dump),
              "Environment:\nForm data:\nHash stats:\n");
    EXPECT_EQ(vyxerrno, 11);
}

TEST_F(Dumps, FullDumpOfAGetRequest)
{
    Vars vars = request_vars;
    // The environment part must show this string raw, the form part decoded: "+" becomes a space,
    // %3Cb%3E becomes <b>, and both tag pairs stay in order.
    vars["QUERY_STRING"] = "name=Ada+L&tag=a&tag=%3Cb%3E";
    ScopedEnv env(vars);
    ASSERT_EQ(vyx_init(), 0);
    vyxerrno = 0;
    std::string env_dump = request_env_dump;
    // 23 is the length of the text replaced: 13 for "QUERY_STRING:", 6 spaces and 4 for "NULL".
    env_dump.replace(env_dump.find("QUERY_STRING:      NULL"), 23,
                     "QUERY_STRING:      name=Ada+L&tag=a&tag=%3Cb%3E");
    EXPECT_EQ(capture_stream(vyx_dump), "Environment:\n" + env_dump +
                                            "Form data:\n"
                                            "  name: Ada L\n"
                                            "  tag: a\n"
                                            "  tag: <b>\n"
                                            "Hash stats:\n" +
                                            fresh_stats);
    EXPECT_EQ(vyxerrno, 0);
}

TEST_F(Dumps, ListPairsAsTextAndAsPointers)
{
    const char *one = "1";
    vyxlist *l = make_list({{"a", one}, {"b", nullptr}, {"a", "x y"}}, false);
    EXPECT_EQ(capture_stream([&](FILE *f) { vyx_dumpdata(l, f); }),
              "  a: 1\n  b: (null)\n  a: x y\n"); // a null value is allowed
    // The third value is a literal with no variable to name it, so its address is read back from
    // the list's tail.
    EXPECT_EQ(capture_stream([&](FILE *f) { vyx_dumprawdata(l, f); }),
              "  a: " + ptr(one) + "\n  b: " + ptr(nullptr) +
                  "\n  a: " + ptr(l->tail->value) + "\n");
    // Kept out of list_, which already owns the first list; with no pairs in it, freeing the head
    // is enough.
    vyxlist *empty = vyx_newlist();
    EXPECT_EQ(capture_stream([&](FILE *f) { vyx_dumpdata(empty, f); }), "");
    std::free(empty);
}

TEST_F(Dumps, HashStatsOfFreshAndIndexedLists)
{
    vyxlist *fresh = vyx_newlist();
    EXPECT_EQ(capture_stream([&](FILE *f) { vyx_dumphstats(fresh, f); }),
              fresh_stats);
    std::free(fresh);

    // Thirteen names: the 13th pair builds the 31-bucket index by itself.
    static const char *names[] = {"a", "b", "c", "d", "e", "f", "g",
                                  "h", "i", "j", "k", "l", "m"};
    list_ = vyx_newlist();
    for (const char *n : names)
        ASSERT_EQ(vyx_insertnode(list_, n, nullptr, 0), 0);
    // No call to vyx_hashlist here: h_resize 1 records the automatic build. The 13 names fall into
    // 13 different buckets, hence no collisions.
    EXPECT_EQ(capture_stream([&](FILE *f) { vyx_dumphstats(list_, f); }),
              "  h_control:    0\n"
              "  h_count:      13\n"
              "  h_collisions: 0\n"
              "  h_used:       13\n"
              "  h_resize:     1\n"
              "  h_size:       31\n"
              "  h_table:      allocated\n");
}

TEST_F(Dumps, OneNameLandsInBucket25)
{
    vyxlist *l = make_list({{"abc", "1"}}, true);
    EXPECT_EQ(capture_stream([&](FILE *f) { vyx_dumphash(l, f); }),
              "hash 25:\n  n/v: \"abc\", \"1\"\n");
}

// Buckets in ascending order; within one, the entries along the bucket chain
// (the later name first) and behind each entry its duplicates in chain
// order: the first placed is the entry, the others follow newest first.
TEST_F(Dumps, BucketsWithCollisionsAndDuplicates)
{
    // "aas" shares bucket 25 with "abc"; "colour" is in bucket 0.
    vyxlist *l = make_list({{"abc", "1"},
                            {"colour", "red"},
                            {"abc", "2"},
                            {"aas", nullptr},
                            {"abc", "3"}},
                           true);
    EXPECT_EQ(capture_stream([&](FILE *f) { vyx_dumphash(l, f); }),
              "hash 0:\n"
              "  n/v: \"colour\", \"red\"\n"
              "hash 25:\n"
              "  n/v: \"aas\", \"(null)\"\n"
              "  n/v: \"abc\", \"1\"\n"
              "    dupe: \"abc\", \"3\"\n"
              "    dupe: \"abc\", \"2\"\n");

    // The entry is the first "abc" placed; its dupe chain leads to "3", then "2". The assertions
    // stop the test before a missing link is dereferenced.
    const vyxnode *abc = vyx_fetchnode(l, "abc");
    ASSERT_NE(abc, nullptr);
    ASSERT_NE(abc->dupe, nullptr);
    ASSERT_NE(abc->dupe->dupe, nullptr);
    const vyxnode *colour = vyx_fetchnode(l, "colour");
    EXPECT_EQ(capture_stream([&](FILE *f) { vyx_dumprawhash(l, f); }),
              "hash 0:\n"
              "  n/v: \"colour\", " +
                  ptr(colour->value) +
                  "\n"
                  "hash 25:\n"
                  "  n/v: \"aas\", " +
                  ptr(nullptr) +
                  "\n"
                  "  n/v: \"abc\", " +
                  ptr(abc->value) +
                  "\n"
                  "    dupe: \"abc\", " +
                  ptr(abc->dupe->value) +
                  "\n"
                  "    dupe: \"abc\", " +
                  ptr(abc->dupe->dupe->value) + "\n");
}

TEST_F(Dumps, HashDumpsOfListWithoutIndexAreEmpty)
{
    // One pair is far below the thirteen that trigger an index.
    vyxlist *l = make_list({{"abc", "1"}}, false);
    EXPECT_EQ(capture_stream([&](FILE *f) {
                  vyx_dumphash(l, f);
                  vyx_dumprawhash(l, f);
              }),
              "");
}

TEST(DumpsDeathTest, NullListStopsTheProcess)
{
    // The threadsafe style runs the test binary afresh for each death check instead of continuing
    // in a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void (*const dumps[])(const vyxlist *,
                          FILE *) = {vyx_dumpdata, vyx_dumprawdata,
                                     vyx_dumphstats, vyx_dumphash,
                                     vyx_dumprawhash};
    // EXPECT_DEATH matches its pattern against the child's stderr, and each dump must end the
    // process for the loop's check to pass.
    for (auto dump : dumps)
        EXPECT_DEATH(dump(nullptr, stderr), "assertion failed");
}
