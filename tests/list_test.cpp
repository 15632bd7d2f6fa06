// The hashed list: creation, insertion, the cursor walk, deletion, emptying,
// the hash index and lookup by name. Every test that changes a list checks
// the whole structure with check_list afterwards.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"
#include "support.h"
#include "list_check.h"

namespace {

struct ListDeleter {
    void operator()(vyxlist *l) const
    {
        vyx_freedata(l);
        std::free(l);
    }
};
using ListPtr = std::unique_ptr<vyxlist, ListDeleter>;

#define EXPECT_SOUND(l) EXPECT_EQ(vyxtest::check_list(l), "")

// "n<i>"; formatted by hand because g++ 12 warns falsely on "n" + string.
std::string numbered(int i)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "n%d", i);
    return buf;
}

const char *text(const void *v) { return static_cast<const char *>(v); }

// "a=1 *b=2 c=3": the pairs in list order, the current one starred.
std::string describe(const vyxlist *l)
{
    std::string s;
    for (const vyxnode *np = l->head; np; np = np->next) {
        if (!s.empty())
            s += ' ';
        if (np == l->cur)
            s += '*';
        s += np->name;
        s += '=';
        s += np->value ? text(np->value) : "";
    }
    return s;
}

// "1 3 2": the values along a duplicate chain.
std::string chain(const vyxnode *np)
{
    std::string s;
    for (; np; np = np->dupe) {
        if (!s.empty())
            s += ' ';
        s += text(np->value);
    }
    return s;
}

std::string joined(void **values, int count)
{
    std::string s;
    for (int i = 0; i < count; ++i) {
        if (i)
            s += ' ';
        s += text(values[i]);
    }
    return s;
}

class Lists : public vyxtest::FreshLibrary {
protected:

    // Names and values must outlive the lists that point at them.
    const char *keep(std::string s) { return texts_.emplace_back(std::move(s)).c_str(); }

    // Appends "a=1 b=2" pair by pair.
    void append(vyxlist *l, const std::string &pairs)
    {
        std::istringstream in(pairs);
        std::string pair;
        while (in >> pair) {
            auto eq = pair.find('=');
            ASSERT_EQ(vyx_insertnode(l, keep(pair.substr(0, eq)),
                                     const_cast<char *>(keep(pair.substr(eq + 1))), 0),
                      0)
                << pair;
        }
    }

    ListPtr list(const std::string &pairs = "", int h_control = 0)
    {
        ListPtr l(vyx_newlist());
        l->hash.h_control = h_control;
        append(l.get(), pairs);
        return l;
    }

    // Names "n0" ... appended until count reaches n.
    void append_distinct(vyxlist *l, int n)
    {
        while (l->count < n) {
            const char *s = keep(numbered(l->count));
            ASSERT_EQ(vyx_insertnode(l, s, const_cast<char *>(s), 0), 0);
        }
    }

    int insert(vyxlist *l, const char *name, const char *value, int where = 0)
    {
        return vyx_insertnode(l, name, const_cast<char *>(value), where);
    }

    // Moves the cursor: k >= 0 the k-th node, -1 walked off the front,
    // -2 walked off the back.
    static void place_cursor(vyxlist *l, int k)
    {
        if (k == -1) {
            vyx_firstnode(l);
            vyx_prevnode(l);
        } else if (k == -2) {
            vyx_lastnode(l);
            vyx_nextnode(l);
        } else {
            vyx_firstnode(l);
            while (k-- > 0)
                vyx_nextnode(l);
        }
    }

private:
    std::deque<std::string> texts_;
};

// ---- creation -----------------------------------------------------------

TEST_F(Lists, NewlistTakesTheDefaultsAtCreationTime)
{
    ListPtr a(vyx_newlist());
    EXPECT_EQ(a->hash.h_control, 0);
    EXPECT_EQ(a->hash.h_unique, 0);
    EXPECT_EQ(a->hash.h_mincount, 11);
    EXPECT_EQ(a->maxcount, 1000);

    vyx_def_hcontrol = -1;
    vyx_def_mincount = 3;
    vyx_def_maxcount = 5;
    ListPtr b(vyx_newlist());
    EXPECT_EQ(b->hash.h_control, -1);
    EXPECT_EQ(b->hash.h_mincount, 3);
    EXPECT_EQ(b->maxcount, 5);
    EXPECT_EQ(a->maxcount, 1000);   // read at creation only

    for (vyxlist *l : {a.get(), b.get()}) {
        EXPECT_EQ(l->head, nullptr);
        EXPECT_EQ(l->count, 0);
        EXPECT_EQ(l->source, 0);
        EXPECT_EQ(l->hash.h_table, nullptr);
        EXPECT_SOUND(l);
    }
}

TEST_F(Lists, NewhashIsUniqueUnlimitedAndIgnoresTheDefaults)
{
    vyx_def_hcontrol = 5;
    vyx_def_mincount = 7;
    vyx_def_maxcount = 9;
    ListPtr l(vyx_newhash());
    EXPECT_EQ(l->hash.h_control, 0);
    EXPECT_EQ(l->hash.h_unique, 1);
    EXPECT_EQ(l->hash.h_mincount, 0);
    EXPECT_EQ(l->maxcount, 0);
    EXPECT_SOUND(l.get());
}

TEST_F(Lists, CreationOutOfMemoryGivesNullAndCodeOne)
{
    for (auto make : {vyx_newlist, vyx_newhash}) {
        vyxerrno = 0;
        vyx_fail_alloc_at(1);
        EXPECT_EQ(make(), nullptr);
        EXPECT_EQ(vyxerrno, 1);
        EXPECT_EQ(vyxsyserr, ENOMEM);
    }
}

// ---- insertion ----------------------------------------------------------

TEST_F(Lists, InsertionPlacesTheNodeAndMakesItCurrent)
{
    struct Case {
        int cursor;   // node index; -1 walked off the front, -2 off the back
        int where;
        const char *after;   // "" means refused with code 10, list unchanged
    } cases[] = {
        {0, 0, "a=1 b=2 c=3 *x=9"},
        {1, 1, "*x=9 a=1 b=2 c=3"},
        {0, 2, "*x=9 a=1 b=2 c=3"},   // before the head: new head
        {1, 2, "a=1 *x=9 b=2 c=3"},
        {2, 2, "a=1 b=2 *x=9 c=3"},
        {2, 3, "a=1 b=2 c=3 *x=9"},   // after the tail: new tail
        {1, 3, "a=1 b=2 *x=9 c=3"},
        {0, 3, "a=1 *x=9 b=2 c=3"},
        {-1, 0, "a=1 b=2 c=3 *x=9"},  // 0 and 1 need no cursor
        {-2, 1, "*x=9 a=1 b=2 c=3"},
        {-1, 2, ""},                  // 2 and 3 need one
        {-1, 3, ""},
        {-2, 2, ""},
        {-2, 3, ""},
        {1, 4, ""},
        {1, -1, ""},
        {1, 7, ""},
        {1, INT_MIN, ""},
    };
    // Plain, indexed (a table from the first pair on) and unique lists.
    for (int kind = 0; kind < 3; ++kind) {
        for (const auto &c : cases) {
            ListPtr l(kind == 2 ? vyx_newhash() : vyx_newlist());
            if (kind == 1)
                l->hash.h_control = 7;
            append(l.get(), "a=1 b=2 c=3");
            place_cursor(l.get(), c.cursor);
            const std::string before = describe(l.get());
            vyxerrno = 0;
            bool refused = *c.after == '\0';
            SCOPED_TRACE("kind " + std::to_string(kind) + ", cursor " +
                         std::to_string(c.cursor) + ", where " +
                         std::to_string(c.where));
            EXPECT_EQ(insert(l.get(), "x", "9", c.where), refused ? -1 : 0);
            EXPECT_EQ(describe(l.get()), refused ? before : c.after);
            EXPECT_EQ(vyxerrno, refused ? 10 : 0);
            EXPECT_EQ(l->count, refused ? 3 : 4);
            EXPECT_SOUND(l.get());
        }
    }
}

TEST_F(Lists, InsertionIntoAnEmptyListIgnoresWhere)
{
    for (int where : {0, 1, 2, 3, 7, -1, INT_MAX}) {
        ListPtr l = list();
        EXPECT_EQ(insert(l.get(), "x", "9", where), 0) << where;
        EXPECT_EQ(describe(l.get()), "*x=9");
        EXPECT_EQ(l->head, l->tail);
        EXPECT_SOUND(l.get());
    }
    EXPECT_EQ(vyxerrno, 0);
}

TEST_F(Lists, InsertionRejectsMissingListOrNameButTakesNullValue)
{
    ListPtr l = list("a=1");
    EXPECT_EQ(vyx_insertnode(nullptr, "x", nullptr, 0), -1);
    EXPECT_EQ(vyxerrno, 11);
    EXPECT_EQ(vyx_insertnode(l.get(), nullptr, nullptr, 0), -1);
    EXPECT_EQ(vyxerrno, 14);
    EXPECT_EQ(describe(l.get()), "*a=1");

    vyxerrno = 0;
    EXPECT_EQ(vyx_insertnode(l.get(), "v", nullptr, 0), 0);
    EXPECT_EQ(describe(l.get()), "a=1 *v=");
    EXPECT_EQ(vyx_getnodevalue(l.get(), "v"), nullptr);
    EXPECT_EQ(vyx_fetchnode(l.get(), "v"), l->tail);
}

TEST_F(Lists, NewlistHoldsAThousandPairsAndRefusesTheNext)
{
    ListPtr l = list();
    append_distinct(l.get(), 1000);
    vyx_firstnode(l.get());
    EXPECT_EQ(insert(l.get(), "one more", "x"), -1);
    EXPECT_EQ(vyxerrno, 13);
    EXPECT_EQ(l->count, 1000);
    EXPECT_EQ(l->cur, l->head);
    EXPECT_SOUND(l.get());

    // Room again after one deletion.
    vyx_deletenode(l.get());
    EXPECT_EQ(insert(l.get(), "one more", "x"), 0);
    EXPECT_EQ(l->count, 1000);
}

TEST_F(Lists, FullUniqueListRefusesEvenANameItWouldMerge)
{
    ListPtr l(vyx_newhash());
    l->maxcount = 2;
    append(l.get(), "a=1 b=2");
    EXPECT_EQ(insert(l.get(), "a", "3"), -1);
    EXPECT_EQ(vyxerrno, 13);
    EXPECT_STREQ(text(vyx_getnodevalue(l.get(), "a")), "1");
}

TEST_F(Lists, MaxcountZeroMeansNoLimit)
{
    ListPtr l = list();
    l->maxcount = 0;
    append_distinct(l.get(), 2500);
    EXPECT_EQ(l->count, 2500);
    EXPECT_SOUND(l.get());
}

TEST_F(Lists, FailedNodeAllocationLeavesTheListAsItWas)
{
    for (int h_control : {0, 7}) {
        ListPtr l = list("a=1 b=2 c=3", h_control);
        vyx_firstnode(l.get());
        const std::string before = describe(l.get());
        const int size = l->hash.h_size, used = l->hash.h_used;
        vyx_fail_alloc_at(1);
        EXPECT_EQ(insert(l.get(), "x", "9", 3), -1);
        EXPECT_EQ(vyxerrno, 1);
        EXPECT_EQ(vyxsyserr, ENOMEM);
        EXPECT_STREQ(vyx_strerror(), std::strerror(ENOMEM));
        EXPECT_EQ(describe(l.get()), before);
        EXPECT_EQ(l->hash.h_size, size);
        EXPECT_EQ(l->hash.h_used, used);
        EXPECT_SOUND(l.get());
    }
}

// ---- cursor walk --------------------------------------------------------

TEST_F(Lists, WalkStepsAndStopsAtTheEnds)
{
    struct Case {
        const char *steps;     // f first, l last, n next, p prev
        const char *returns;   // value returned by each step, - for NULL
    } cases[] = {
        {"fnnn", "123-"},
        {"lppp", "321-"},
        {"fpnn", "1---"},   // off the front: next stays NULL
        {"lnpp", "3---"},   // off the back: prev stays NULL
        {"fpf", "1-1"},     // first brings the cursor back
        {"lnl", "3-3"},
        {"fpl", "1-3"},
        {"fnpn", "1212"},
    };
    ListPtr l = list("a=1 b=2 c=3");
    for (const auto &c : cases) {
        std::string got;
        for (const char *s = c.steps; *s; ++s) {
            vyxnode *np = *s == 'f'   ? vyx_firstnode(l.get())
                          : *s == 'l' ? vyx_lastnode(l.get())
                          : *s == 'n' ? vyx_nextnode(l.get())
                                      : vyx_prevnode(l.get());
            EXPECT_EQ(np, l->cur);
            got += np ? text(np->value) : "-";
        }
        EXPECT_EQ(got, c.returns) << c.steps;
    }
    EXPECT_EQ(vyxerrno, 0);
}

TEST_F(Lists, WalkOnEmptyOrMissingListReturnsNullWithoutCode)
{
    ListPtr l = list();
    EXPECT_EQ(vyx_firstnode(l.get()), nullptr);
    EXPECT_EQ(vyx_lastnode(l.get()), nullptr);
    EXPECT_EQ(vyx_nextnode(l.get()), nullptr);
    EXPECT_EQ(vyx_prevnode(l.get()), nullptr);
    for (auto step : {vyx_firstnode, vyx_lastnode, vyx_nextnode, vyx_prevnode})
        EXPECT_EQ(step(nullptr), nullptr);
    EXPECT_EQ(vyxerrno, 0);
}

// ---- deletion and emptying ----------------------------------------------

TEST_F(Lists, DeletionRemovesCurrentAndMovesCursorForwardElseBack)
{
    struct Case {
        const char *pairs;
        int cursor;
        const char *after;
    } cases[] = {
        {"a=1 b=2 c=3", 0, "*b=2 c=3"},
        {"a=1 b=2 c=3", 1, "a=1 *c=3"},
        {"a=1 b=2 c=3", 2, "a=1 *b=2"},   // the tail: cursor steps back
        {"a=1", 0, ""},                   // the only node: empty, no cursor
        {"a=1 b=2 c=3", -1, "a=1 b=2 c=3"},   // no cursor: nothing removed
        {"a=1 b=2 c=3", -2, "a=1 b=2 c=3"},
    };
    for (int h_control : {0, 7, 1}) {
        for (const auto &c : cases) {
            ListPtr l = list(c.pairs, h_control);
            place_cursor(l.get(), c.cursor);
            EXPECT_EQ(vyx_deletenode(l.get()), 0);
            EXPECT_EQ(describe(l.get()), c.after) << c.pairs << " @" << c.cursor;
            EXPECT_SOUND(l.get());
        }
    }
    ListPtr l = list("a=1");
    vyx_deletenode(l.get());
    EXPECT_EQ(l->head, nullptr);
    EXPECT_EQ(l->tail, nullptr);
    EXPECT_EQ(l->cur, nullptr);
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(vyxerrno, 0);
}

TEST_F(Lists, DeletionWithoutListFailsWithCode14)
{
    EXPECT_EQ(vyx_deletenode(nullptr), -1);
    EXPECT_EQ(vyxerrno, 14);
}

TEST_F(Lists, FreedataEmptiesButKeepsSettingsAndTheListStaysUsable)
{
    ListPtr l = list("a=1 b=2");
    l->maxcount = 30;
    l->source = 2;
    l->hash.h_mincount = 4;
    append_distinct(l.get(), 20);
    ASSERT_NE(l->hash.h_table, nullptr);
    vyx_freedata(l.get());
    EXPECT_EQ(describe(l.get()), "");
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(l->hash.h_table, nullptr);
    for (int stat : {l->hash.h_size, l->hash.h_count, l->hash.h_collisions,
                     l->hash.h_used, l->hash.h_resize})
        EXPECT_EQ(stat, 0);
    EXPECT_EQ(l->maxcount, 30);
    EXPECT_EQ(l->source, 2);
    EXPECT_EQ(l->hash.h_mincount, 4);
    EXPECT_EQ(l->hash.h_control, 0);
    EXPECT_SOUND(l.get());

    // Fills again as a fresh list: the index starts over at 31 buckets.
    append_distinct(l.get(), 5);
    EXPECT_EQ(l->hash.h_table, nullptr);
    append_distinct(l.get(), 6);
    EXPECT_EQ(l->hash.h_size, 31);
    EXPECT_EQ(l->hash.h_resize, 1);
    EXPECT_SOUND(l.get());
    vyx_freedata(nullptr);   // harmless
}

// ---- hash function and sizes ---------------------------------------------

TEST(HashIndex, PjwHashesBytesAsSignedNumbers)
{
    struct Case {
        const char *name;
        std::uint32_t h;   // before the modulo, computed independently
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"A", 65},
        {"abc", 26499},
        {"name", 477237},
        {"abcdefgh", 144358056},           // high nibble folded back
        {"abcdefghijklmnop", 196715280},
        {"\xff", 268435215},               // -1, not 255
        {"\x80" "abc", 267884659},
        {"caf\xc3\xa9", 6910425},
        {"session_identifier_0123456789", 106678041},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vyx_hashpjw(c.name, 0xFFFFFFFFu), c.h % 0xFFFFFFFFu) << c.name;
        for (std::uint32_t size : {1u, 7u, 31u, 6691u})
            EXPECT_EQ(vyx_hashpjw(c.name, size), c.h % size) << c.name;
    }
    EXPECT_EQ(vyx_hashpjw("abc", 31), 25u);
}

TEST(HashIndex, SizeStepsRunTo6691AndStayWhileTheCountGoesOn)
{
    vyxlist l{};
    std::vector<int> sizes;
    for (int i = 0; i < 9; ++i)
        sizes.push_back(vyx_nexthashsz(&l));
    EXPECT_EQ(sizes, (std::vector<int>{31, 131, 313, 919, 3319, 6691, 6691, 6691, 6691}));
    EXPECT_EQ(l.hash.h_resize, 9);

    // Only a program writing the statistic gets these; neither reads outside
    // the steps nor overflows.
    l.hash.h_resize = -3;
    EXPECT_EQ(vyx_nexthashsz(&l), 31);
    l.hash.h_resize = INT_MAX;
    EXPECT_EQ(vyx_nexthashsz(&l), 6691);
    EXPECT_EQ(l.hash.h_resize, INT_MAX);
}

// ---- automatic sizing ---------------------------------------------------

TEST_F(Lists, NewlistBuildsItsIndexAtTheThirteenthPair)
{
    ListPtr l = list("a=1 b=2 a=3 c=4 d=5 e=6 f=7 g=8 h=9 i=10 j=11 k=12");
    EXPECT_EQ(l->hash.h_table, nullptr);
    EXPECT_EQ(l->hash.h_resize, 0);
    append(l.get(), "a=13");
    EXPECT_EQ(l->hash.h_size, 31);
    EXPECT_EQ(l->hash.h_resize, 1);
    EXPECT_EQ(l->hash.h_count, 11);   // a repeats
    EXPECT_EQ(l->hash.h_used + l->hash.h_collisions, 11);
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "1 13 3");
    EXPECT_SOUND(l.get());
}

TEST_F(Lists, NewhashIndexesAtTheSecondPairAndMergesRepeatedNames)
{
    ListPtr l(vyx_newhash());
    append(l.get(), "a=1");
    EXPECT_EQ(l->hash.h_table, nullptr);
    append(l.get(), "b=2");
    EXPECT_EQ(l->hash.h_size, 31);
    vyx_firstnode(l.get());
    EXPECT_EQ(insert(l.get(), "b", "3", 1), 0);
    EXPECT_EQ(describe(l.get()), "*a=1 b=3");   // count and cursor unchanged
    EXPECT_EQ(l->count, 2);
    EXPECT_EQ(l->hash.h_count, 2);
    EXPECT_SOUND(l.get());
}

TEST_F(Lists, PositiveControlBuildsExactlyThatManyBucketsAndNeverGrows)
{
    ListPtr l = list("", 7);
    append(l.get(), "a=1");
    EXPECT_EQ(l->hash.h_size, 7);
    append_distinct(l.get(), 200);
    EXPECT_EQ(l->hash.h_size, 7);
    EXPECT_EQ(l->hash.h_resize, 0);
    EXPECT_GT(l->hash.h_collisions, 100);
    EXPECT_SOUND(l.get());

    // A table of another size is put back to 7 at the next insertion.
    ASSERT_EQ(vyx_hashlist(l.get(), 31), 0);
    append(l.get(), "z=1");
    EXPECT_EQ(l->hash.h_size, 7);
    EXPECT_SOUND(l.get());
}

TEST_F(Lists, ControlBelowMinusOneRefusesEveryInsertionWithCode8)
{
    ListPtr l = list("a=1 b=2");
    for (int h_control : {-2, -100, INT_MIN}) {
        l->hash.h_control = h_control;
        EXPECT_EQ(insert(l.get(), "x", "9"), -1);
        EXPECT_EQ(vyxerrno, 8);
        EXPECT_EQ(describe(l.get()), "a=1 *b=2");
    }
    ListPtr empty = list("", -2);
    EXPECT_EQ(insert(empty.get(), "x", "9"), -1);
    EXPECT_EQ(empty->count, 0);
    EXPECT_SOUND(l.get());
}

TEST_F(Lists, ControlMinusOneMeansNoAutomaticIndexUnlessUnique)
{
    ListPtr l = list("", -1);
    append_distinct(l.get(), 300);
    EXPECT_EQ(l->hash.h_table, nullptr);
    EXPECT_EQ(l->hash.h_resize, 0);

    ListPtr u(vyx_newhash());
    u->hash.h_control = -1;   // treated as automatic
    append(u.get(), "a=1 b=2");
    EXPECT_EQ(u->hash.h_size, 31);
}

TEST_F(Lists, IndexGrowsThroughEverySizeAtTheFirstCollisionPastHalf)
{
    ListPtr l = list();
    l->maxcount = 0;
    std::vector<int> sizes;
    for (int i = 0; i < 12000; ++i) {
        const auto &h = l->hash;
        const bool grows = l->count > h.h_mincount &&
                           (h.h_size == 0 || h.h_collisions > h.h_size / 2);
        const int resize = h.h_resize;
        const char *s = keep(numbered(i));
        ASSERT_EQ(vyx_insertnode(l.get(), s, const_cast<char *>(s), 0), 0);
        ASSERT_EQ(h.h_resize, resize + (grows ? 1 : 0)) << "pair " << i;
        if (sizes.empty() || sizes.back() != h.h_size) {
            sizes.push_back(h.h_size);
            ASSERT_EQ(vyxtest::check_list(l.get()), "");
        }
    }
    EXPECT_EQ(sizes, (std::vector<int>{0, 31, 131, 313, 919, 3319, 6691}));
    EXPECT_GT(l->hash.h_resize, 100);   // attempts at 6691 keep counting
    EXPECT_EQ(l->hash.h_count, 12000);
    EXPECT_SOUND(l.get());
}

// ---- placement, statistics and rebuilding --------------------------------

TEST_F(Lists, DuplicateChainIsFirstPlacedThenNewestFirst)
{
    ListPtr l = list("", 31);
    append(l.get(), "a=1 a=2 a=3");
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "1 3 2");
    append(l.get(), "a=4");
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "1 4 3 2");
    EXPECT_EQ(l->hash.h_count, 1);
    EXPECT_EQ(l->hash.h_used, 1);
    EXPECT_EQ(l->hash.h_collisions, 0);
    EXPECT_SOUND(l.get());
}

TEST_F(Lists, StatisticsCountBucketsAndCollisionsOfNewNamesOnly)
{
    // One bucket: the first name uses it, every further name collides.
    ListPtr one = list("a=1 b=2 a=3 c=4", 1);
    EXPECT_EQ(one->hash.h_used, 1);
    EXPECT_EQ(one->hash.h_collisions, 2);
    EXPECT_EQ(one->hash.h_count, 3);
    EXPECT_EQ(describe(one.get()), "a=1 b=2 a=3 *c=4");
    EXPECT_EQ(one->hash.h_table[0]->name, std::string("c"));   // newest first

    // "abc" lands in bucket 25 of 31.
    ListPtr l = list("abc=1", 31);
    EXPECT_NE(l->hash.h_table[25], nullptr);
    EXPECT_EQ(l->hash.h_used, 1);
}

TEST_F(Lists, RebuildResetsCollisionsButNotUsedBuckets)
{
    ListPtr l = list("a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 a=9", -1);
    ASSERT_EQ(vyx_hashlist(l.get(), 3), 0);
    const int used3 = l->hash.h_used;
    EXPECT_EQ(used3 + l->hash.h_collisions, 8);
    EXPECT_EQ(used3, 3);   // 8 names fill all 3 buckets
    ASSERT_EQ(vyx_hashlist(l.get(), 31), 0);
    EXPECT_EQ(l->hash.h_used - used3 + l->hash.h_collisions, 8);
    EXPECT_EQ(l->hash.h_count, 8);
    EXPECT_EQ(l->hash.h_resize, 0);   // explicit rebuilds take no step

    // Deletion lowers neither.
    const int used = l->hash.h_used, collisions = l->hash.h_collisions;
    while (l->count) {
        vyx_firstnode(l.get());
        vyx_deletenode(l.get());
        EXPECT_SOUND(l.get());
    }
    EXPECT_EQ(l->hash.h_used, used);
    EXPECT_EQ(l->hash.h_collisions, collisions);
    EXPECT_EQ(l->hash.h_count, 0);
}

TEST_F(Lists, HashlistDropsTheIndexForZeroOrLessAndNeedsAList)
{
    for (int size : {0, -1, INT_MIN}) {
        ListPtr l = list("a=1 b=2 a=3", 31);
        const int used = l->hash.h_used;
        EXPECT_EQ(vyx_hashlist(l.get(), size), 0);
        EXPECT_EQ(l->hash.h_table, nullptr);
        EXPECT_EQ(l->hash.h_size, 0);
        EXPECT_EQ(l->hash.h_count, 0);
        EXPECT_EQ(l->hash.h_collisions, 0);
        EXPECT_EQ(l->hash.h_used, used);
        EXPECT_EQ(describe(l.get()), "a=1 b=2 *a=3");
        EXPECT_SOUND(l.get());
    }
    ListPtr bare = list("a=1");
    EXPECT_EQ(vyx_hashlist(bare.get(), 0), 0);   // no table to drop
    EXPECT_EQ(vyxerrno, 0);
    EXPECT_EQ(vyx_hashlist(nullptr, 31), -1);
    EXPECT_EQ(vyxerrno, 11);
}

TEST_F(Lists, RebuildNeverMergesPairsThatAreAlreadyInTheList)
{
    // A unique list takes repeated names while it has no table yet.
    ListPtr l(vyx_newhash());
    l->hash.h_mincount = 3;
    append(l.get(), "a=1 b=2 a=3 c=4");
    EXPECT_EQ(l->hash.h_table, nullptr);
    append(l.get(), "d=5");   // builds the table over the four pairs
    EXPECT_EQ(l->hash.h_size, 31);
    EXPECT_EQ(describe(l.get()), "a=1 b=2 a=3 c=4 *d=5");
    EXPECT_EQ(l->hash.h_count, 4);
    EXPECT_SOUND(l.get());
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "1 3");

    // Once indexed, a repeated name merges into the first node of the name.
    append(l.get(), "a=6");
    EXPECT_EQ(l->count, 5);
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "6 3");
    EXPECT_EQ(describe(l.get()), "*a=6 b=2 a=3 c=4 d=5");
    EXPECT_SOUND(l.get());

    // The same for h_unique switched on after the pairs went in.
    ListPtr m = list("x=1 y=2 x=3");
    m->hash.h_unique = 1;
    ASSERT_EQ(vyx_hashlist(m.get(), 7), 0);
    EXPECT_EQ(m->count, 3);
    EXPECT_EQ(chain(vyx_fetchnode(m.get(), "x")), "1 3");
    EXPECT_SOUND(m.get());
}

// ---- removal --------------------------------------------------------------

TEST_F(Lists, RemovalPromotesADuplicateAndDropsTheNameWithItsLastNode)
{
    ListPtr l = list("a=1 b=2 a=3 a=4", 31);   // chain of a: 1 4 3
    vyx_firstnode(l.get());
    vyx_deletenode(l.get());   // the entry goes, 4 stands in
    EXPECT_EQ(l->hash.h_count, 2);
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "4 3");
    EXPECT_SOUND(l.get());

    vyx_lastnode(l.get());
    vyx_deletenode(l.get());   // 4 again the entry, chain 4 3 -> 3
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "3");
    EXPECT_EQ(l->hash.h_count, 2);
    vyx_deletenode(l.get());   // the last a
    EXPECT_EQ(l->hash.h_count, 1);
    EXPECT_EQ(vyx_fetchnode(l.get(), "a"), nullptr);
    EXPECT_EQ(describe(l.get()), "*b=2");
    EXPECT_SOUND(l.get());
}

TEST_F(Lists, RemovalWorksAtEveryPlaceOfABucketChain)
{
    // One bucket holds c, b, a (newest first) and the duplicates of b.
    const char *all = "a=1 b=2 c=3 b=4 b=5";
    for (int k = 0; k < 5; ++k) {
        ListPtr l = list(all, 1);
        place_cursor(l.get(), k);
        ASSERT_EQ(vyx_deletenode(l.get()), 0);
        EXPECT_SOUND(l.get()) << "deleting node " << k;
        EXPECT_EQ(l->hash.h_count, k == 0 || k == 2 ? 2 : 3);
    }
    // Delete everything in every order of positions, checking each step.
    for (int first = 0; first < 5; ++first) {
        ListPtr l = list(all, 1);
        place_cursor(l.get(), first);
        while (l->count) {
            ASSERT_EQ(vyx_deletenode(l.get()), 0);
            EXPECT_SOUND(l.get());
        }
        EXPECT_EQ(l->hash.h_count, 0);
        EXPECT_EQ(l->hash.h_table[0], nullptr);
    }
}

// An index that does not match the list stops the process instead of being
// written through.
TEST_F(Lists, CorruptIndexIsCaughtByAnAssertionAtRemoval)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ListPtr l = list("a=1 b=2", 7);
            for (int i = 0; i < 7; ++i)
                l->hash.h_table[i] = nullptr;   // the node's bucket is empty
            vyx_deletenode(l.get());
        },
        "assertion failed");
    EXPECT_DEATH(
        {
            ListPtr l = list("a=1 b=2", 1);   // bucket: b -> a
            l->hash.h_table[0]->bucket = nullptr;   // a is lost from the chain
            vyx_firstnode(l.get());
            vyx_deletenode(l.get());
        },
        "assertion failed");
    EXPECT_DEATH(
        {
            ListPtr l = list("a=1 a=2", 1);
            l->head->dupe = nullptr;   // the second a is in no chain
            vyx_deletenode(l.get());   // cur is the second a
        },
        "assertion failed");
}

// ---- lookup ---------------------------------------------------------------

TEST_F(Lists, ScanFindsTheFirstNodeAndChainsTheOthersInListOrder)
{
    ListPtr l = list("a=1 b=2 a=3");
    int count = -5;
    void **values = vyx_getnodevalues(l.get(), &count, "a");
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(joined(values, count), "1 3");
    EXPECT_EQ(values[2], nullptr);
    std::free(values);
    EXPECT_STREQ(text(vyx_getnodevalue(l.get(), "a")), "1");
    EXPECT_EQ(describe(l.get()), "*a=1 b=2 a=3");
    EXPECT_EQ(vyxerrno, 0);
}

TEST_F(Lists, IndexFindsTheFirstPlacedThenNewestFirst)
{
    ListPtr l = list("a=1 b=2 a=3");
    ASSERT_EQ(vyx_hashlist(l.get(), 31), 0);
    append(l.get(), "a=4");
    int count = 0;
    void **values = vyx_getnodevalues(l.get(), &count, "a");
    EXPECT_EQ(joined(values, count), "1 4 3");
    std::free(values);
    EXPECT_EQ(describe(l.get()), "*a=1 b=2 a=3 a=4");
    EXPECT_SOUND(l.get());

    // Dropping the index goes back to list order.
    ASSERT_EQ(vyx_hashlist(l.get(), 0), 0);
    values = vyx_getnodevalues(l.get(), &count, "a");
    EXPECT_EQ(joined(values, count), "1 3 4");
    std::free(values);
}

TEST_F(Lists, IndexedLookupNeverWalksTheList)
{
    ListPtr l = list("a=1 b=2 c=3", 31);
    vyxnode *head = l->head, *tail = l->tail, *b = head->next;
    l->head = l->tail = nullptr;   // a scan would find nothing now
    vyxnode *found = vyx_fetchnode(l.get(), "b");
    l->head = head;
    l->tail = tail;
    EXPECT_EQ(found, b);
    EXPECT_EQ(l->cur, b);
}

TEST_F(Lists, AbsentNameGivesNullLeavesCursorAndSetsNoCode)
{
    for (int h_control : {0, 31}) {
        ListPtr l = list("a=1 b=2 c=3", h_control);
        vyx_firstnode(l.get());
        vyxerrno = 0;
        int count = 7;
        EXPECT_EQ(vyx_fetchnode(l.get(), "d"), nullptr);
        EXPECT_EQ(vyx_getnodevalue(l.get(), "d"), nullptr);
        EXPECT_EQ(vyx_getnodevalues(l.get(), &count, "d"), nullptr);
        EXPECT_EQ(count, 0);
        // Names are bytes: no folding of case, no prefix match.
        for (const char *name : {"A", "a ", "", "ab"})
            EXPECT_EQ(vyx_fetchnode(l.get(), name), nullptr) << name;
        EXPECT_EQ(l->cur, l->head);
        EXPECT_EQ(vyxerrno, 0);
    }
}

TEST_F(Lists, LookupTellsCaseApartAndFindsOddNames)
{
    for (int h_control : {0, 31}) {
        ListPtr l = list("a=1 A=2", h_control);
        append(l.get(), "=3");                // empty name
        insert(l.get(), keep("\xff\x80"), "4");
        EXPECT_STREQ(text(vyx_getnodevalue(l.get(), "A")), "2");
        EXPECT_STREQ(text(vyx_getnodevalue(l.get(), "a")), "1");
        EXPECT_STREQ(text(vyx_getnodevalue(l.get(), "")), "3");
        EXPECT_STREQ(text(vyx_getnodevalue(l.get(), "\xff\x80")), "4");
    }
}

TEST_F(Lists, LookupAfterDeletingTheLastOfANameWithoutIndexSeesTheRest)
{
    ListPtr l = list("a=1 b=2 a=3 a=4");
    int count = 0;
    std::free(vyx_getnodevalues(l.get(), &count, "a"));   // chains 1 3 4
    vyx_lastnode(l.get());
    vyx_deletenode(l.get());
    void **values = vyx_getnodevalues(l.get(), &count, "a");
    EXPECT_EQ(count, 2);
    EXPECT_EQ(joined(values, count), "1 3");
    std::free(values);
}

TEST_F(Lists, LookupReportsMissingListOrNameWithTheirCodes)
{
    ListPtr l = list("a=1");
    EXPECT_EQ(vyx_fetchnode(nullptr, "a"), nullptr);
    EXPECT_EQ(vyxerrno, 11);
    EXPECT_EQ(vyx_fetchnode(l.get(), nullptr), nullptr);
    EXPECT_EQ(vyxerrno, 14);
    vyxerrno = 0;
    EXPECT_EQ(vyx_getnodevalue(nullptr, "a"), nullptr);
    EXPECT_EQ(vyxerrno, 11);
    EXPECT_EQ(vyx_getnodevalue(l.get(), nullptr), nullptr);
    EXPECT_EQ(vyxerrno, 14);

    int count = 42;
    vyxerrno = 0;
    EXPECT_EQ(vyx_getnodevalues(nullptr, &count, "a"), nullptr);
    EXPECT_EQ(vyxerrno, 11);
    EXPECT_EQ(count, 42);   // not written
    EXPECT_EQ(vyx_getnodevalues(l.get(), &count, nullptr), nullptr);
    EXPECT_EQ(vyxerrno, 14);
    EXPECT_EQ(count, 0);

    // A caller may do without the count and rely on the final NULL.
    void **values = vyx_getnodevalues(l.get(), nullptr, "a");
    ASSERT_NE(values, nullptr);
    EXPECT_STREQ(text(values[0]), "1");
    EXPECT_EQ(values[1], nullptr);
    std::free(values);
}

TEST_F(Lists, ValueArrayOutOfMemoryGivesCodeOneAndCountMinusOne)
{
    ListPtr l = list("a=1 a=2");
    int count = 0;
    vyx_fail_alloc_at(1);
    EXPECT_EQ(vyx_getnodevalues(l.get(), &count, "a"), nullptr);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(vyxerrno, 1);
    EXPECT_EQ(vyxsyserr, ENOMEM);
    EXPECT_EQ(vyx_fail_alloc_at(0), 1);   // the array was the only request
}

TEST_F(Lists, ValueArrayIsSizedForTheValuesAndTheFinalNull)
{
    ListPtr l = list("a=1 a=2 a=3 b=4");
    int count = 0;
    vyx_fail_alloc_at(0);
    void **values = vyx_getnodevalues(l.get(), &count, "a");
    EXPECT_EQ(vyx_last_alloc_size(), 4 * sizeof(void *));
    std::free(values);
}

// With h_control -1 a table built by hand is used and kept: lookups never
// relink its duplicate chains in list order.
TEST_F(Lists, HandBuiltIndexOfAControlMinusOneListIsUsedAndMaintained)
{
    ListPtr l = list("a=1 b=2 a=3 a=4", -1);
    ASSERT_EQ(vyx_hashlist(l.get(), 31), 0);
    for (int i = 0; i < 2; ++i) {
        int count = 0;
        void **values = vyx_getnodevalues(l.get(), &count, "a");
        EXPECT_EQ(joined(values, count), "1 4 3");
        std::free(values);
        EXPECT_SOUND(l.get());
    }
    append(l.get(), "a=5 c=6");   // placed, though sizing is off
    EXPECT_EQ(l->hash.h_size, 31);
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "1 5 4 3");
    vyx_deletenode(l.get());      // the entry
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "5 4 3");
    vyx_lastnode(l.get());
    vyx_prevnode(l.get());        // a=5
    vyx_deletenode(l.get());
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "4 3");
    EXPECT_EQ(describe(l.get()), "b=2 a=3 *a=4 c=6");
    EXPECT_SOUND(l.get());
}

// ---- allocation failures of the index --------------------------------------

TEST_F(Lists, FailedFirstTableLeavesPairsAndNoIndex)
{
    ListPtr l = list("a=1 b=2 a=3 c=4 d=5 e=6 f=7 g=8 h=9 i=10 j=11 k=12");
    vyx_firstnode(l.get());
    vyx_fail_alloc_at(2);   // the node, then the table
    EXPECT_EQ(insert(l.get(), "z", "13"), -1);
    EXPECT_EQ(vyx_fail_alloc_at(0), 2);
    EXPECT_EQ(vyxerrno, 1);
    EXPECT_STREQ(vyx_strerror(), std::strerror(ENOMEM));
    EXPECT_EQ(l->count, 12);
    EXPECT_EQ(l->cur, l->head);
    EXPECT_EQ(l->hash.h_table, nullptr);
    EXPECT_EQ(l->hash.h_size, 0);
    EXPECT_EQ(l->hash.h_resize, 1);   // the step was taken
    EXPECT_SOUND(l.get());

    int count = 0;
    void **values = vyx_getnodevalues(l.get(), &count, "a");   // by scan
    EXPECT_EQ(joined(values, count), "1 3");
    std::free(values);

    append(l.get(), "z=13");   // the next step's size
    EXPECT_EQ(l->hash.h_size, 131);
    EXPECT_SOUND(l.get());
}

TEST_F(Lists, FailedGrowthDropsTheIndexButKeepsEveryPair)
{
    ListPtr l = list();
    // Fill until the next insertion would grow the 31-bucket table.
    for (int i = 0; l->hash.h_size == 0 || l->hash.h_collisions <= 15; ++i) {
        const char *s = keep(numbered(i));
        ASSERT_EQ(insert(l.get(), s, s), 0);
    }
    ASSERT_EQ(l->hash.h_size, 31);
    const std::string before = describe(l.get());
    const int used = l->hash.h_used;
    vyx_fail_alloc_at(2);
    EXPECT_EQ(insert(l.get(), "grow", "x"), -1);
    EXPECT_EQ(vyxerrno, 1);
    EXPECT_EQ(describe(l.get()), before);
    EXPECT_EQ(l->hash.h_table, nullptr);
    EXPECT_EQ(l->hash.h_size, 0);
    EXPECT_EQ(l->hash.h_count, 0);
    EXPECT_EQ(l->hash.h_collisions, 0);
    EXPECT_EQ(l->hash.h_used, used);
    EXPECT_EQ(l->hash.h_resize, 2);
    EXPECT_STREQ(text(vyx_getnodevalue(l.get(), "n3")), "n3");
    EXPECT_SOUND(l.get());
}

TEST_F(Lists, FailedExplicitRebuildLeavesNoIndex)
{
    ListPtr l = list("a=1 b=2", 7);
    vyx_fail_alloc_at(1);
    EXPECT_EQ(vyx_hashlist(l.get(), 31), -1);
    EXPECT_EQ(vyxerrno, 1);
    EXPECT_EQ(vyxsyserr, ENOMEM);
    EXPECT_EQ(l->hash.h_size, 0);
    EXPECT_EQ(describe(l.get()), "a=1 *b=2");
    EXPECT_SOUND(l.get());
}

TEST_F(Lists, FailedMergeLeavesTheOldValue)
{
    ListPtr l(vyx_newhash());
    append(l.get(), "a=1 b=2");
    vyx_fail_alloc_at(1);
    EXPECT_EQ(insert(l.get(), "a", "3"), -1);
    EXPECT_EQ(vyxerrno, 1);
    EXPECT_EQ(describe(l.get()), "a=1 *b=2");
}

// Sizing runs before the position is checked: a refused insertion keeps the
// table it built, while the pairs stay as they were.
TEST_F(Lists, RefusedInsertionMayLeaveAFreshlyBuiltTable)
{
    ListPtr l = list("a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=10 k=11 l=12");
    vyx_lastnode(l.get());
    vyx_nextnode(l.get());
    EXPECT_EQ(insert(l.get(), "m", "13", 3), -1);
    EXPECT_EQ(vyxerrno, 10);
    EXPECT_EQ(l->count, 12);
    EXPECT_EQ(l->cur, nullptr);
    EXPECT_EQ(l->hash.h_size, 31);
    EXPECT_EQ(l->hash.h_count, 12);
    EXPECT_SOUND(l.get());
}

} // namespace
