// The hash index of a list: the hash function and its sizes, automatic
// sizing, placement and statistics, rebuilding, removal, and what a failed
// allocation of the index leaves behind.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "list_support.h"

namespace {

class HashIndex : public vyxtest::ListTest {};

} // namespace

// ---- hash function and sizes ---------------------------------------------

TEST_F(HashIndex, PjwHashesBytesAsSignedNumbers)
{
    struct Case {
        const char *name;
        std::uint32_t h; // before the modulo, computed independently
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"A", 65},
        {"abc", 26499},
        {"name", 477237},
        {"abcdefgh", 144358056}, // high nibble folded back
        {"abcdefghijklmnop", 196715280},
        {"\xff", 268435215}, // -1, not 255
        {"\x80"
         "abc",
         267884659},
        {"caf\xc3\xa9", 6910425},
        {"session_identifier_0123456789", 106678041},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vyx_hashpjw(c.name, 0xFFFFFFFFu), c.h % 0xFFFFFFFFu)
            << c.name;
        for (std::uint32_t size : {1u, 7u, 31u, 6691u})
            EXPECT_EQ(vyx_hashpjw(c.name, size), c.h % size) << c.name;
    }
    EXPECT_EQ(vyx_hashpjw("abc", 31), 25u);
}

// The index's hash skips the fold where it cannot happen and folds without
// a branch elsewhere; this is the plain loop it must agree with on every
// text, byte by byte.
static NameKey reference_key(const std::string &name)
{
    std::uint32_t h = 0;
    for (char ch : name) {
        h = (h << 4) + static_cast<std::uint32_t>(static_cast<std::int32_t>(
                           static_cast<signed char>(ch)));
        std::uint32_t g = h & 0xF0000000u;
        if (g != 0)
            h = (h ^ (g >> 24)) & 0x0FFFFFFFu;
    }
    return {h, static_cast<std::uint32_t>(name.size())};
}

TEST_F(HashIndex, NameKeyAgreesWithTheByteByByteLoop)
{
    // Every byte value at every place of texts of every length up to 64, in
    // backgrounds that keep h small (0x01), push it to the fold at once
    // (0xFF, 0x80 borrow from the top), or at the largest positive step.
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> nonzero(1, 255);
    const int backgrounds[] = {0x01, 0x7F, 0x80, 0xFF, 'a', -1 /* random */};
    for (std::size_t len = 0; len <= 64; ++len) {
        for (int fill : backgrounds) {
            std::string s(len, static_cast<char>(fill));
            if (fill < 0)
                for (char &ch : s)
                    ch = static_cast<char>(nonzero(rng));
            for (std::size_t at = 0; at < len; ++at) {
                const char keep = s[at];
                for (int v = 1; v < 256; ++v) {
                    s[at] = static_cast<char>(v);
                    NameKey want = reference_key(s);
                    NameKey got = vyx_namekey(s.c_str());
                    ASSERT_EQ(got.hash, want.hash)
                        << "length " << len << " fill " << fill << " byte " << v
                        << " at " << at;
                    ASSERT_EQ(got.length, want.length);
                }
                s[at] = keep;
            }
            NameKey want = reference_key(s);
            ASSERT_EQ(vyx_namekey(s.c_str()).hash, want.hash) << len;
            ASSERT_EQ(vyx_namekey(s.c_str()).length, want.length) << len;
        }
    }
}

TEST_F(HashIndex, SizeStepsRunTo6691AndStayWhileTheCountGoesOn)
{
    vyxlist l{};
    std::vector<int> sizes;
    for (int i = 0; i < 9; ++i)
        sizes.push_back(vyx_nexthashsz(&l));
    EXPECT_EQ(sizes, (std::vector<int>{31, 131, 313, 919, 3319, 6691, 6691,
                                       6691, 6691}));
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

TEST_F(HashIndex, NewlistBuildsItsIndexAtTheThirteenthPair)
{
    ListPtr l = list("a=1 b=2 a=3 c=4 d=5 e=6 f=7 g=8 h=9 i=10 j=11 k=12");
    EXPECT_EQ(l->hash.h_table, nullptr);
    EXPECT_EQ(l->hash.h_resize, 0);
    append(l.get(), "a=13");
    EXPECT_EQ(l->hash.h_size, 31);
    EXPECT_EQ(l->hash.h_resize, 1);
    EXPECT_EQ(l->hash.h_count, 11); // a repeats
    EXPECT_EQ(l->hash.h_used + l->hash.h_collisions, 11);
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "1 13 3");
    EXPECT_SOUND(l.get());
}

TEST_F(HashIndex, NewhashIndexesAtTheSecondPairAndMergesRepeatedNames)
{
    ListPtr l(vyx_newhash());
    append(l.get(), "a=1");
    EXPECT_EQ(l->hash.h_table, nullptr);
    append(l.get(), "b=2");
    EXPECT_EQ(l->hash.h_size, 31);
    vyx_firstnode(l.get());
    EXPECT_EQ(insert(l.get(), "b", "3", 1), 0);
    EXPECT_EQ(describe(l.get()), "*a=1 b=3"); // count and cursor unchanged
    EXPECT_EQ(l->count, 2);
    EXPECT_EQ(l->hash.h_count, 2);
    EXPECT_SOUND(l.get());
}

// The walk passes names on their stored hash and length; names that share
// both, or the hash alone, must still be told apart by their bytes.
TEST_F(HashIndex, NamesOfEqualHashStayApart)
{
    ListPtr l(vyx_newhash());
    // Hashes 16 * 'a' + 'b' == 16 * '`' + 'r' == 16 * 'g' + 2, and
    // 'A' == 16 * 4 + 1: equal hashes at equal and at different lengths.
    static const char *const names[] = {"ab", "`r", "g\x02", "A", "\x04\x01"};
    constexpr std::uint32_t all = 0xFFFFFFFFu;
    ASSERT_EQ(vyx_hashpjw("ab", all), vyx_hashpjw("`r", all));
    ASSERT_EQ(vyx_hashpjw("ab", all), vyx_hashpjw("g\x02", all));
    ASSERT_EQ(vyx_hashpjw("A", all), vyx_hashpjw("\x04\x01", all));
    for (const char *n : names)
        ASSERT_EQ(vyx_insertnode(l.get(), n, const_cast<char *>(n), 0), 0) << n;
    EXPECT_EQ(l->count, 5);
    EXPECT_EQ(l->hash.h_count, 5);
    for (const char *n : names)
        EXPECT_EQ(vyx_getnodevalue(l.get(), n), n) << n;
    for (const char *absent : {"\x04\x02", "`s", "ac", "B"})
        EXPECT_EQ(vyx_fetchnode(l.get(), absent), nullptr) << absent;
    EXPECT_SOUND(l.get());
}

// "ab" and "`r" leave the same state from any state before them (16 s has
// a clear low nibble, so the one-off difference never carries), whatever
// comes before and after: names of equal hash and length that differ at
// any place, across every width the walk compares in.
TEST_F(HashIndex, NamesOfEqualHashAndLengthDifferingAnywhereStayApart)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> printable(' ' + 1, '~');
    auto text = [&](std::size_t n) {
        std::string t(n, ' ');
        for (char &ch : t)
            ch = static_cast<char>(printable(rng));
        return t;
    };
    for (std::size_t before = 0; before <= 24; ++before) {
        for (std::size_t after = 0; after <= 24; ++after) {
            ListPtr l(vyx_newhash());
            std::string x = text(before), y = text(after);
            const char *one = keep(x + "ab" + y), *other = keep(x + "`r" + y);
            ASSERT_EQ(vyx_namekey(one).hash, vyx_namekey(other).hash);
            ASSERT_EQ(insert(l.get(), "-", "filler"), 0); // the index needs two
            ASSERT_EQ(insert(l.get(), one, "1"), 0);
            ASSERT_NE(l->hash.h_table, nullptr);
            EXPECT_EQ(vyx_fetchnode(l.get(), other), nullptr) << other;
            ASSERT_EQ(insert(l.get(), other, "2"), 0);
            EXPECT_EQ(chain(vyx_fetchnode(l.get(), one)), "1") << one;
            EXPECT_EQ(chain(vyx_fetchnode(l.get(), other)), "2") << other;
        }
    }
}

// Each size of automatic growth has its own way to its remainders; each
// must put every name in the bucket of its hash.
TEST_F(HashIndex, EveryGrowthSizePlacesNamesInTheBucketOfTheirHash)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(1, 255), length(1, 24);
    for (int size : {31, 131, 313, 919, 3319, 6691}) {
        ListPtr l = list("", size);
        l->maxcount = 0;
        for (int i = 0; i < 2000; ++i) {
            std::string n(static_cast<std::size_t>(length(rng)), ' ');
            for (char &ch : n)
                ch = static_cast<char>(byte(rng));
            const char *name = keep(n);
            ASSERT_EQ(insert(l.get(), name, name), 0);
        }
        EXPECT_EQ(l->hash.h_size, size);
        EXPECT_SOUND(l.get());
        for (const vyxnode *np = l->head; np; np = np->next)
            ASSERT_NE(vyx_fetchnode(l.get(), np->name), nullptr) << size;
    }
}

TEST_F(HashIndex, PositiveControlBuildsExactlyThatManyBucketsAndNeverGrows)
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

TEST_F(HashIndex, ControlBelowMinusOneRefusesEveryInsertionWithCode8)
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

TEST_F(HashIndex, ControlMinusOneMeansNoAutomaticIndexUnlessUnique)
{
    ListPtr l = list("", -1);
    append_distinct(l.get(), 300);
    EXPECT_EQ(l->hash.h_table, nullptr);
    EXPECT_EQ(l->hash.h_resize, 0);

    ListPtr u(vyx_newhash());
    u->hash.h_control = -1; // treated as automatic
    append(u.get(), "a=1 b=2");
    EXPECT_EQ(u->hash.h_size, 31);
}

TEST_F(HashIndex, IndexGrowsThroughEverySizeAtTheFirstCollisionPastHalf)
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
    EXPECT_GT(l->hash.h_resize, 100); // attempts at 6691 keep counting
    EXPECT_EQ(l->hash.h_count, 12000);
    EXPECT_SOUND(l.get());
}

// ---- placement, statistics and rebuilding --------------------------------

TEST_F(HashIndex, DuplicateChainIsFirstPlacedThenNewestFirst)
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

TEST_F(HashIndex, StatisticsCountBucketsAndCollisionsOfNewNamesOnly)
{
    // One bucket: the first name uses it, every further name collides.
    ListPtr one = list("a=1 b=2 a=3 c=4", 1);
    EXPECT_EQ(one->hash.h_used, 1);
    EXPECT_EQ(one->hash.h_collisions, 2);
    EXPECT_EQ(one->hash.h_count, 3);
    EXPECT_EQ(describe(one.get()), "a=1 b=2 a=3 *c=4");
    EXPECT_EQ(one->hash.h_table[0]->name, std::string("c")); // newest first

    // "abc" lands in bucket 25 of 31.
    ListPtr l = list("abc=1", 31);
    EXPECT_NE(l->hash.h_table[25], nullptr);
    EXPECT_EQ(l->hash.h_used, 1);
}

TEST_F(HashIndex, RebuildResetsCollisionsButNotUsedBuckets)
{
    ListPtr l = list("a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 a=9", -1);
    ASSERT_EQ(vyx_hashlist(l.get(), 3), 0);
    const int used3 = l->hash.h_used;
    EXPECT_EQ(used3 + l->hash.h_collisions, 8);
    EXPECT_EQ(used3, 3); // 8 names fill all 3 buckets
    ASSERT_EQ(vyx_hashlist(l.get(), 31), 0);
    EXPECT_EQ(l->hash.h_used - used3 + l->hash.h_collisions, 8);
    EXPECT_EQ(l->hash.h_count, 8);
    EXPECT_EQ(l->hash.h_resize, 0); // explicit rebuilds take no step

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

TEST_F(HashIndex, HashlistDropsTheIndexForZeroOrLessAndNeedsAList)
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
    EXPECT_EQ(vyx_hashlist(bare.get(), 0), 0); // no table to drop
    EXPECT_EQ(vyxerrno, 0);
    EXPECT_EQ(vyx_hashlist(nullptr, 31), -1);
    EXPECT_EQ(vyxerrno, 11);
}

TEST_F(HashIndex, RebuildNeverMergesPairsThatAreAlreadyInTheList)
{
    // A unique list takes repeated names while it has no table yet.
    ListPtr l(vyx_newhash());
    l->hash.h_mincount = 3;
    append(l.get(), "a=1 b=2 a=3 c=4");
    EXPECT_EQ(l->hash.h_table, nullptr);
    append(l.get(), "d=5"); // builds the table over the four pairs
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

TEST_F(HashIndex, RemovalPromotesADuplicateAndDropsTheNameWithItsLastNode)
{
    ListPtr l = list("a=1 b=2 a=3 a=4", 31); // chain of a: 1 4 3
    vyx_firstnode(l.get());
    vyx_deletenode(l.get()); // the entry goes, 4 stands in
    EXPECT_EQ(l->hash.h_count, 2);
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "4 3");
    EXPECT_SOUND(l.get());

    vyx_lastnode(l.get());
    vyx_deletenode(l.get()); // 4 again the entry, chain 4 3 -> 3
    EXPECT_EQ(chain(vyx_fetchnode(l.get(), "a")), "3");
    EXPECT_EQ(l->hash.h_count, 2);
    vyx_deletenode(l.get()); // the last a
    EXPECT_EQ(l->hash.h_count, 1);
    EXPECT_EQ(vyx_fetchnode(l.get(), "a"), nullptr);
    EXPECT_EQ(describe(l.get()), "*b=2");
    EXPECT_SOUND(l.get());
}

TEST_F(HashIndex, RemovalWorksAtEveryPlaceOfABucketChain)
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
TEST_F(HashIndex, CorruptIndexIsCaughtByAnAssertionAtRemoval)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ListPtr l = list("a=1 b=2", 7);
            for (int i = 0; i < 7; ++i)
                l->hash.h_table[i] = nullptr; // the node's bucket is empty
            vyx_deletenode(l.get());
        },
        "assertion failed");
    EXPECT_DEATH(
        {
            ListPtr l = list("a=1 b=2", 1);       // bucket: b -> a
            l->hash.h_table[0]->bucket = nullptr; // a is lost from the chain
            vyx_firstnode(l.get());
            vyx_deletenode(l.get());
        },
        "assertion failed");
    EXPECT_DEATH(
        {
            ListPtr l = list("a=1 a=2", 1);
            l->head->dupe = nullptr; // the second a is in no chain
            vyx_deletenode(l.get()); // cur is the second a
        },
        "assertion failed");
}

// ---- allocation failures of the index --------------------------------------

TEST_F(HashIndex, FailedFirstTableLeavesPairsAndNoIndex)
{
    ListPtr l = list("a=1 b=2 a=3 c=4 d=5 e=6 f=7 g=8 h=9 i=10 j=11 k=12");
    vyx_firstnode(l.get());
    vyx_fail_alloc_at(2); // the node, then the table
    EXPECT_EQ(insert(l.get(), "z", "13"), -1);
    EXPECT_EQ(vyx_fail_alloc_at(0), 2);
    EXPECT_EQ(vyxerrno, 1);
    EXPECT_STREQ(vyx_strerror(), std::strerror(ENOMEM));
    EXPECT_EQ(l->count, 12);
    EXPECT_EQ(l->cur, l->head);
    EXPECT_EQ(l->hash.h_table, nullptr);
    EXPECT_EQ(l->hash.h_size, 0);
    EXPECT_EQ(l->hash.h_resize, 1); // the step was taken
    EXPECT_SOUND(l.get());

    int count = 0;
    void **values = vyx_getnodevalues(l.get(), &count, "a"); // by scan
    EXPECT_EQ(joined(values, count), "1 3");
    std::free(values);

    append(l.get(), "z=13"); // the next step's size
    EXPECT_EQ(l->hash.h_size, 131);
    EXPECT_SOUND(l.get());
}

TEST_F(HashIndex, FailedGrowthDropsTheIndexButKeepsEveryPair)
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

TEST_F(HashIndex, FailedExplicitRebuildLeavesNoIndex)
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

TEST_F(HashIndex, FailedMergeLeavesTheOldValue)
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
TEST_F(HashIndex, RefusedInsertionMayLeaveAFreshlyBuiltTable)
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
