// Lookup by name, through the index or by a scan of the list, and the value
// arrays it hands out.
#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "list_support.h"

namespace {

// Looks names up in small lists written as text, such as "a=1 b=2", once by a scan and once
// through the hash index. The two routes order duplicates differently: a scan gives list order,
// the index gives the node placed first and then the newest. Besides the result, the tests watch
// the list's cursor, the caller's count and the global vyxerrno. The value arrays they receive are
// released with std::free.
class Lookup : public vyxtest::ListTest {};

} // namespace

// ---- lookup ---------------------------------------------------------------

TEST_F(Lookup, ScanFindsTheFirstNodeAndChainsTheOthersInListOrder)
{
    ListPtr l = list("a=1 b=2 a=3");
    // Starts at a value no lookup would give, so the 2 below must have been written by the call.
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

TEST_F(Lookup, IndexFindsTheFirstPlacedThenNewestFirst)
{
    ListPtr l = list("a=1 b=2 a=3");
    ASSERT_EQ(vyx_hashlist(l.get(), 31), 0);
    // A new duplicate goes right behind the entry of its name: the chain 1 3 becomes 1 4 3, while
    // the list itself keeps a=4 at its end.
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

TEST_F(Lookup, IndexedLookupNeverWalksTheList)
{
    ListPtr l = list("a=1 b=2 c=3", 31);
    vyxnode *head = l->head, *tail = l->tail, *b = head->next;
    l->head = l->tail = nullptr; // a scan would find nothing now
    vyxnode *found = vyx_fetchnode(l.get(), "b");
    // The ends go back before any check runs, since the list must be whole again for whatever uses
    // it next.
    l->head = head;
    l->tail = tail;
    EXPECT_EQ(found, b);
    EXPECT_EQ(l->cur, b);
}

TEST_F(Lookup, AbsentNameGivesNullLeavesCursorAndSetsNoCode)
{
    for (int h_control : {0, 31}) {
        ListPtr l = list("a=1 b=2 c=3", h_control);
        // Puts the cursor on a known node, so that a failed lookup which moved it would show
        // below.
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

TEST_F(Lookup, LookupTellsCaseApartAndFindsOddNames)
{
    for (int h_control : {0, 31}) {
        ListPtr l = list("a=1 A=2", h_control);
        append(l.get(), "=3"); // empty name
        // These bytes are above 0x7f, hence negative where char is signed; hashing and comparing
        // must cope with that on both routes.
        insert(l.get(), keep("\xff\x80"), "4");
        EXPECT_STREQ(text(vyx_getnodevalue(l.get(), "A")), "2");
        EXPECT_STREQ(text(vyx_getnodevalue(l.get(), "a")), "1");
        EXPECT_STREQ(text(vyx_getnodevalue(l.get(), "")), "3");
        EXPECT_STREQ(text(vyx_getnodevalue(l.get(), "\xff\x80")), "4");
    }
}

TEST_F(Lookup, LookupAfterDeletingTheLastOfANameWithoutIndexSeesTheRest)
{
    ListPtr l = list("a=1 b=2 a=3 a=4");
    int count = 0;
    std::free(vyx_getnodevalues(l.get(), &count, "a")); // chains 1 3 4
    // Deletes a=4, the tail of the chain linked just above. The next lookup must link afresh, or
    // a=3 would still lead to the deleted node.
    vyx_lastnode(l.get());
    vyx_deletenode(l.get());
    void **values = vyx_getnodevalues(l.get(), &count, "a");
    EXPECT_EQ(count, 2);
    EXPECT_EQ(joined(values, count), "1 3");
    std::free(values);
}

TEST_F(Lookup, LookupReportsMissingListOrNameWithTheirCodes)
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
    EXPECT_EQ(count, 42); // not written
    // A null name still sets the count to 0, unlike a null list, which leaves it untouched.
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

TEST_F(Lookup, ValueArrayOutOfMemoryGivesCodeOneAndCountMinusOne)
{
    ListPtr l = list("a=1 a=2");
    int count = 0;
    vyx_fail_alloc_at(1);
    EXPECT_EQ(vyx_getnodevalues(l.get(), &count, "a"), nullptr);
    // -1 tells failure apart from an absent name, which also returns null but sets the count to 0.
    EXPECT_EQ(count, -1);
    EXPECT_EQ(vyxerrno, 1);
    EXPECT_EQ(vyxsyserr, ENOMEM);
    EXPECT_EQ(vyx_fail_alloc_at(0), 1); // the array was the only request
}

TEST_F(Lookup, ValueArrayIsSizedForTheValuesAndTheFinalNull)
{
    ListPtr l = list("a=1 a=2 a=3 b=4");
    int count = 0;
    vyx_fail_alloc_at(0);
    void **values = vyx_getnodevalues(l.get(), &count, "a");
    // Three values and the final null make four pointers; b=4 takes no room.
    EXPECT_EQ(vyx_last_alloc_size(), 4 * sizeof(void *));
    std::free(values);
}

// With h_control -1 a table built by hand is used and kept: lookups never
// relink its duplicate chains in list order.
TEST_F(Lookup, HandBuiltIndexOfAControlMinusOneListIsUsedAndMaintained)
{
    ListPtr l = list("a=1 b=2 a=3 a=4", -1);
    ASSERT_EQ(vyx_hashlist(l.get(), 31), 0);
    // Two rounds, because a first lookup that relinked the chain would spoil the second.
    for (int i = 0; i < 2; ++i) {
        int count = 0;
        void **values = vyx_getnodevalues(l.get(), &count, "a");
        EXPECT_EQ(joined(values, count), "1 4 3");
        std::free(values);
        EXPECT_SOUND(l.get());
    }
    append(l.get(), "a=5 c=6"); // placed, though sizing is off
    EXPECT_EQ(l->hash.h_size, 31);
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "1 5 4 3");
    // The fetch above left the cursor on a=1, so that is the node deleted; a=5, next in the chain,
    // becomes the entry.
    vyx_deletenode(l.get()); // the entry
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "5 4 3");
    vyx_lastnode(l.get());
    vyx_prevnode(l.get()); // a=5
    vyx_deletenode(l.get());
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "4 3");
    // The cursor stands on a=4 because the last fetch found it there, not because of the deletion.
    EXPECT_EQ(describe(l.get()), "b=2 a=3 *a=4 c=6");
    EXPECT_SOUND(l.get());
}
