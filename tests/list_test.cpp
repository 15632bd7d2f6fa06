// The hashed list: creation, insertion, the cursor walk, deletion and
// emptying.
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "list_support.h"

namespace {

// Pins down the basic list operations with fixed cases: creation, insertion at each position, the
// cursor walk, deletion and emptying. Most tests build a small list from text, place the cursor,
// make one call and compare the list read back as text, where a star marks the current node.
// Alongside that they check the error code and the soundness of the structure. vyxerrno keeps its
// last value until something changes it, so a test that provokes an error resets it before
// expecting 0.
class Lists : public vyxtest::ListTest {};

} // namespace

// ---- creation -----------------------------------------------------------

TEST_F(Lists, NewlistTakesTheDefaultsAtCreationTime)
{
    ListPtr a(vyx_newlist());
    EXPECT_EQ(a->hash.h_control, 0);
    EXPECT_EQ(a->hash.h_unique, 0);
    EXPECT_EQ(a->hash.h_mincount, 11);
    EXPECT_EQ(a->maxcount, 1000);

    // Changed after the first list exists, so the checks below can tell defaults read at creation
    // from defaults consulted later.
    vyx_def_hcontrol = -1;
    vyx_def_mincount = 3;
    vyx_def_maxcount = 5;
    ListPtr b(vyx_newlist());
    EXPECT_EQ(b->hash.h_control, -1);
    EXPECT_EQ(b->hash.h_mincount, 3);
    EXPECT_EQ(b->maxcount, 5);
    EXPECT_EQ(a->maxcount, 1000); // read at creation only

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
    // None of these values matches what the checks below expect, so a default that leaked through
    // would show.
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
        // Without the reset, the code left by the first creator would satisfy the check for the
        // second.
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
        int cursor; // node index; -1 walked off the front, -2 off the back
        int where;
        const char *after; // "" means refused with code 10, list unchanged
    } cases[] = {
        {0, 0, "a=1 b=2 c=3 *x=9"},
        {1, 1, "*x=9 a=1 b=2 c=3"},
        {0, 2, "*x=9 a=1 b=2 c=3"}, // before the head: new head
        {1, 2, "a=1 *x=9 b=2 c=3"},
        {2, 2, "a=1 b=2 *x=9 c=3"},
        {2, 3, "a=1 b=2 c=3 *x=9"}, // after the tail: new tail
        {1, 3, "a=1 b=2 *x=9 c=3"},
        {0, 3, "a=1 *x=9 b=2 c=3"},
        {-1, 0, "a=1 b=2 c=3 *x=9"}, // 0 and 1 need no cursor
        {-2, 1, "*x=9 a=1 b=2 c=3"},
        {-1, 2, ""}, // 2 and 3 need one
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
            // Must be set before the pairs are appended, because the first insertion already
            // builds the table from it.
            if (kind == 1)
                l->hash.h_control = 7;
            append(l.get(), "a=1 b=2 c=3");
            // Appending leaves the cursor on the last pair, so each case moves it explicitly. The
            // text in before is taken after this, so a refused insertion is also checked for
            // leaving the cursor alone.
            place_cursor(l.get(), c.cursor);
            const std::string before = describe(l.get());
            vyxerrno = 0;
            bool refused = *c.after == '\0';
            SCOPED_TRACE("kind " + std::to_string(kind) + ", cursor " +
                         std::to_string(c.cursor) + ", where " +
                         std::to_string(c.where));
            // The name x is not in the list yet, so the unique list adds a node here instead of
            // merging.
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
    // With no neighbours to refer to, even positions that a filled list refuses are accepted, and
    // the node becomes head and tail at once.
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

    // Clears the 14 from the refused calls above, so a code set by the insertion below would not
    // be hidden.
    vyxerrno = 0;
    EXPECT_EQ(vyx_insertnode(l.get(), "v", nullptr, 0), 0);
    EXPECT_EQ(describe(l.get()), "a=1 *v=");
    // A stored null value and a missing name both read as null here; only fetching the node tells
    // them apart.
    EXPECT_EQ(vyx_getnodevalue(l.get(), "v"), nullptr);
    EXPECT_EQ(vyx_fetchnode(l.get(), "v"), l->tail);
}

TEST_F(Lists, NewlistHoldsAThousandPairsAndRefusesTheNext)
{
    ListPtr l = list();
    append_distinct(l.get(), 1000);
    // Moves the cursor off the tail, where appending left it, so the check on cur shows that a
    // refused insertion does not touch it. It also makes the head the node deleted below.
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
    // The limit is tested before the name is looked up. Merging would not have raised the count,
    // yet the call fails and a keeps its old value 1.
    EXPECT_EQ(insert(l.get(), "a", "3"), -1);
    EXPECT_EQ(vyxerrno, 13);
    EXPECT_STREQ(text(vyx_getnodevalue(l.get(), "a")), "1");
}

TEST_F(Lists, MaxcountZeroMeansNoLimit)
{
    ListPtr l = list();
    l->maxcount = 0;
    // Well past the usual limit of 1000, so a default still in force would stop the loop with a
    // failed insertion.
    append_distinct(l.get(), 2500);
    EXPECT_EQ(l->count, 2500);
    EXPECT_SOUND(l.get());
}

TEST_F(Lists, FailedNodeAllocationLeavesTheListAsItWas)
{
    // Three pairs stay below the default mincount, so 0 means no index, while 7 gives a table of
    // seven buckets whose size and used count must survive the failure.
    for (int h_control : {0, 7}) {
        ListPtr l = list("a=1 b=2 c=3", h_control);
        vyx_firstnode(l.get());
        const std::string before = describe(l.get());
        const int size = l->hash.h_size, used = l->hash.h_used;
        // The node is the first request of an insertion, so this fails before the list or the
        // index has been changed.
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
        const char *steps;   // f first, l last, n next, p prev
        const char *returns; // value returned by each step, - for NULL
    } cases[] = {
        {"fnnn", "123-"}, {"lppp", "321-"},
        {"fpnn", "1---"}, // off the front: next stays NULL
        {"lnpp", "3---"}, // off the back: prev stays NULL
        {"fpf", "1-1"},   // first brings the cursor back
        {"lnl", "3-3"},   {"fpl", "1-3"},
        {"fnpn", "1212"},
    };
    // One list serves all the cases. Each sequence therefore has to start with f or l, which set
    // the cursor whatever the previous case left behind.
    ListPtr l = list("a=1 b=2 c=3");
    for (const auto &c : cases) {
        std::string got;
        for (const char *s = c.steps; *s; ++s) {
            vyxnode *np = *s == 'f'   ? vyx_firstnode(l.get())
                          : *s == 'l' ? vyx_lastnode(l.get())
                          : *s == 'n' ? vyx_nextnode(l.get())
                                      : vyx_prevnode(l.get());
            // Also holds off the ends, where both the returned node and the cursor are null.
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
    // A missing list behaves like an empty one for the walk, unlike insertion and deletion, which
    // report a code.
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
        {"a=1 b=2 c=3", 2, "a=1 *b=2"},     // the tail: cursor steps back
        {"a=1", 0, ""},                     // the only node: empty, no cursor
        {"a=1 b=2 c=3", -1, "a=1 b=2 c=3"}, // no cursor: nothing removed
        {"a=1 b=2 c=3", -2, "a=1 b=2 c=3"},
    };
    // Covers no index, a table of seven buckets, and a single bucket that holds all the names, so
    // that removal has to unlink from the start, middle and end of one chain.
    for (int h_control : {0, 7, 1}) {
        for (const auto &c : cases) {
            ListPtr l = list(c.pairs, h_control);
            place_cursor(l.get(), c.cursor);
            EXPECT_EQ(vyx_deletenode(l.get()), 0);
            EXPECT_EQ(describe(l.get()), c.after)
                << c.pairs << " @" << c.cursor;
            EXPECT_SOUND(l.get());
        }
    }
    ListPtr l = list("a=1");
    vyx_deletenode(l.get());
    EXPECT_EQ(l->head, nullptr);
    EXPECT_EQ(l->tail, nullptr);
    EXPECT_EQ(l->cur, nullptr);
    EXPECT_EQ(l->count, 0);
    // Also covers the cases above: deleting with no current node counts as success and sets no
    // code.
    EXPECT_EQ(vyxerrno, 0);
}

TEST_F(Lists, DeletionWithoutListFailsWithCode14)
{
    EXPECT_EQ(vyx_deletenode(nullptr), -1);
    // The code differs from insertion, which reports 11 for a missing list and keeps 14 for a
    // missing name.
    EXPECT_EQ(vyxerrno, 14);
}

TEST_F(Lists, FreedataEmptiesButKeepsSettingsAndTheListStaysUsable)
{
    ListPtr l = list("a=1 b=2");
    l->maxcount = 30;
    l->source = 2;
    // Low enough that the twenty pairs build a table. The assertion after filling makes sure of
    // it, since otherwise the later check for a null table would prove nothing.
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
    // The count is compared before each new node is added: the fifth pair still sees 4, which does
    // not exceed mincount 4, and the sixth sees 5 and builds the table.
    EXPECT_EQ(l->hash.h_table, nullptr);
    append_distinct(l.get(), 6);
    EXPECT_EQ(l->hash.h_size, 31);
    // A value of 1 shows that the growth sequence restarted instead of going on from the size
    // reached before emptying.
    EXPECT_EQ(l->hash.h_resize, 1);
    EXPECT_SOUND(l.get());
    vyx_freedata(nullptr); // harmless
}
