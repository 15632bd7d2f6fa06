// Seeded random sequences of list operations, each step compared with a plain
// model (a vector of pairs, the expected cursor, per-name duplicate chains and
// the index statistics) and followed by the full invariant check. Allocation
// failures are injected at random; the model predicts which request fails.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "list_check.h"

namespace {

// Drives the hashed list through random operations and holds it against a simple model after each
// one. Runner draws an operation, lets Model work out the result, error code and allocation count,
// makes the real call, and then compares both states down to name pointers and chain order. Model
// uses the same request number for an injected failure as the library, so both must ask for memory
// in the same order. It copies its settings from the list when constructed, so overrides have to
// be in place by then. RandomSequence repeats the run for each configuration and three seeds,
// stopping at the first difference.
constexpr int sizes[] = {31, 131, 313, 919, 3319, 6691};

// Two copies of every name, so that a merge taking over the new node's name
// pointer is seen.
struct NamePool {
    // The first eight entries are the hot names that some_name() prefers, so their number must
    // stay in step with the pick(8) there.
    std::vector<std::string> texts;
    // Equal texts in separate buffers: the same name can arrive through two different pointers,
    // and compare() checks which of them the node holds.
    std::vector<std::string> copy;
    // Must share no text with texts, since a lookup of these names is there to exercise the
    // not-found path.
    std::vector<std::string> absent;
    NamePool()
    {
        for (const char *s :
             {"a", "A", "", "\xff", "caf\xc3\xa9", "a b", "=", "k1 "})
            texts.emplace_back(s);
        char buf[16];
        for (int i = 0; i < 1000; ++i) {
            std::snprintf(buf, sizeof buf, "k%d", i);
            texts.emplace_back(buf);
        }
        copy = texts;
        for (int i = 0; i < 10; ++i) {
            std::snprintf(buf, sizeof buf, "zz%d", i);
            absent.emplace_back(buf);
        }
    }
};

const NamePool &pool()
{
    // Built on first use and constant afterwards, so the c_str() pointers held by the list and the
    // model stay valid for the whole run.
    static const NamePool p;
    return p;
}

// Values are plain numbers carried in a pointer. The test never dereferences them, it only
// converts them back and compares.
void *as_value(std::uintptr_t id)
{
    return reinterpret_cast<void *>(id);
}

struct MNode {
    // Kept as a pointer rather than a string, because compare() tests the address as well as
    // relying on the text.
    const char *name;
    std::uintptr_t value;
};

// What a step expects: a result and the code it leaves (-1: none, so the
// sentinel must survive).
struct Expect {
    int result = 0;
    int code = -1;
};

class Model {
public:
    // Copied once from the list; a later change to the list's settings would not reach the model.
    int control, unique, mincount, maxcount;
    std::vector<MNode> nodes;
    // An index into nodes, with -1 for no current node. It is a position, so insert and remove
    // must adjust it when nodes shift.
    int cur = -1;
    bool table = false;
    // These follow different lifetimes: a rebuild restarts size, hcount and collisions, while used
    // and resize run on until empty(). Removing a node lowers hcount only.
    int size = 0, hcount = 0, collisions = 0, used = 0, resize = 0;
    // Values per name in lookup order; the front one stands for the entry in the bucket chain, the
    // rest for its dupe chain.
    std::map<std::string, std::vector<std::uintptr_t>> chains;
    // Distinct names per bucket, duplicates not counted. Meaningful only while table is true.
    std::vector<int> names_in_bucket;
    // made counts the requests of the current step. It is raised before the comparison in alloc(),
    // so fail_at 0 never matches.
    int fail_at = 0, made = 0;

    explicit Model(const vyxlist *l)
        : control(l->hash.h_control), unique(l->hash.h_unique),
          mincount(l->hash.h_mincount), maxcount(l->maxcount)
    {
    }

    // Mirrors the seam: the fail_at-th request from the step's start fails.
    bool alloc() { return ++made != fail_at; }

    // Works as an identity lookup because Runner gives every inserted pair a fresh value.
    int index_of(std::uintptr_t value) const
    {
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].value == value)
                return static_cast<int>(i);
        return -1;
    }

    // Uses the library's own hash, so the model predicts what follows from a bucket number, not
    // the number itself. Needs size above 0.
    std::uint32_t bucket(const std::string &name) const
    {
        return vyx_hashpjw(name.c_str(), static_cast<std::uint32_t>(size));
    }

    // Returns false when a unique list merged the node into its name's entry.
    bool place(const MNode &n, bool rebuilding)
    {
        auto it = chains.find(n.name);
        if (it != chains.end()) {
            // Only a new insertion merges. During a rebuild, a unique list may already hold
            // repeated names from the time before it had a table, and those nodes must all survive
            // as duplicates.
            if (unique == 1 && !rebuilding) {
                // The existing node takes over both the new name pointer and the new value but
                // keeps its place in the list.
                MNode &entry = nodes[index_of(it->second.front())];
                entry.name = n.name;
                entry.value = n.value;
                it->second.front() = n.value;
                return false;
            }
            // A duplicate goes right behind the entry, so the first value stays first and the
            // others run newest to oldest: inserting 1, 2, 3 under one name gives 1 3 2.
            it->second.insert(it->second.begin() + 1, n.value);
            return true;
        }
        auto b = bucket(n.name);
        // A name landing in an empty bucket counts as used, any further one as a collision. A
        // bucket emptied by remove() and filled again raises used once more.
        if (names_in_bucket[b]++ == 0)
            ++used;
        else
            ++collisions;
        ++hcount;
        chains[n.name] = {n.value};
        return true;
    }

    int rebuild(int sz)
    {
        // The old index is dropped before the new table is requested, so a failed request leaves
        // the list without any index, and a size of 0 or less simply removes it without
        // allocating.
        table = false;
        size = hcount = collisions = 0;
        chains.clear();
        if (sz <= 0)
            return 0;
        if (!alloc())
            return 1;
        table = true;
        size = sz;
        names_in_bucket.assign(static_cast<std::size_t>(sz), 0);
        // Walks in list order, so the earliest node of a name becomes the entry again, whatever
        // the chain looked like before.
        for (const MNode &n : nodes)
            place(n, true);
        return 0;
    }

    int sizing()
    {
        // A control of -1 switches automatic indexing off, but a unique list ignores that and
        // falls through to the growth rule below.
        if (control == -1 && unique != 1)
            return 0;
        if (control < -1)
            return 8;
        int target;
        if (control > 0) {
            target = control;
        } else {
            // Tests the count before the new node is added: with mincount 4, the sixth insertion
            // is the first to build a table.
            if (static_cast<int>(nodes.size()) <= mincount)
                return 0;
            // Integer division sets the threshold: a table of 31 allows 15 collisions, and the
            // insertion after the 16th picks a new size.
            if (size != 0 && collisions <= size / 2)
                return 0;
            // resize selects the next size and stays on the last one from the sixth pick on. It
            // advances even if the rebuild then fails or turns out unnecessary.
            target = sizes[std::min(resize, 5)];
            ++resize;
        }
        // An equal size costs no rebuild. If a table of 31 was requested by hand while resize was
        // 0, the first pick is 31 again: only resize moves, and the next insertion goes on to 131.
        return target == size ? 0 : rebuild(target);
    }

    Expect insert(const char *name, std::uintptr_t value, int where)
    {
        // The order of these checks is part of what is tested: a full list refuses before any
        // allocation, the node is request one, a table is request two, and where is judged last.
        // An insertion refused with code 10 can therefore still have rebuilt the index.
        if (maxcount != 0 && static_cast<int>(nodes.size()) >= maxcount)
            return {-1, 13};
        if (!alloc())
            return {-1, 1};
        if (int code = sizing())
            return {-1, code};
        bool valid = where == 0 || where == 1 ||
                     ((where == 2 || where == 3) && cur >= 0);
        if (!nodes.empty() && !valid)
            return {-1, 10};
        MNode n{name, value};
        // A merge adds no node and leaves the cursor where it was, although the allocation for the
        // new node has already been counted.
        if (table && !place(n, false))
            return {0, -1};
        int at = nodes.empty() ? 0
                 : where == 0  ? static_cast<int>(nodes.size())
                 : where == 1  ? 0
                 : where == 2  ? cur
                               : cur + 1;
        nodes.insert(nodes.begin() + at, n);
        cur = at;
        return {0, -1};
    }

    void remove()
    {
        if (cur < 0)
            return;
        // A copy, because the entry is erased from nodes below while its name is still needed.
        const MNode n = nodes[static_cast<std::size_t>(cur)];
        if (table) {
            auto &ch = chains[n.name];
            // If the front value goes, the next in the chain becomes the entry without any other
            // change to the statistics.
            ch.erase(std::find(ch.begin(), ch.end(), n.value));
            if (ch.empty()) {
                chains.erase(n.name);
                --hcount;
                --names_in_bucket[bucket(n.name)];
            }
        }
        nodes.erase(nodes.begin() + cur);
        // The index now names the following node. Past the end it steps back one, which gives -1
        // once the list is empty.
        if (cur >= static_cast<int>(nodes.size()))
            cur = static_cast<int>(nodes.size()) - 1;
    }

    // The values of name in lookup order, moving the cursor; empty if absent.
    std::vector<std::uintptr_t> fetch(const std::string &name)
    {
        std::vector<std::uintptr_t> found;
        // The order depends on the index: chain order with a table, list order without, so the
        // same three duplicates can read 1 3 2 or 1 2 3.
        if (table) {
            auto it = chains.find(name);
            if (it != chains.end())
                found = it->second;
        } else {
            for (const MNode &n : nodes)
                if (n.name == name)
                    found.push_back(n.value);
        }
        if (!found.empty())
            cur = index_of(found.front());
        return found;
    }

    void empty()
    {
        nodes.clear();
        cur = -1;
        table = false;
        // used and resize are cleared here and nowhere else, so growth starts over from the first
        // size.
        size = hcount = collisions = used = resize = 0;
        chains.clear();
    }
};

struct Config {
    const char *name;
    vyxlist *(*make)();
    int control = INT_MIN; // INT_MIN: keep what creation set
    int mincount = INT_MIN;
    int maxcount = INT_MIN;
};

// Fields left out keep INT_MIN, so creation settings apply. In the controlMinus1 set-up,
// insertions never build a table; only the random vyx_hashlist calls do.
const Config configs[] = {
    {"newlist", vyx_newlist},
    {"newhash", vyx_newhash},
    {"control7", vyx_newlist, 7},
    {"controlMinus1", vyx_newlist, -1},
    {"controlMinus1Unique", vyx_newhash, -1},
    // Unique, but repeated names arrive before the table exists.
    {"uniqueMincount5", vyx_newhash, INT_MIN, 5},
    // Small limit: the list is often full.
    {"maxcount40", vyx_newlist, INT_MIN, 3, 40},
};

class Runner {
public:
    // model_ is built from list_, so list_ must be declared before it. The overrides come after
    // creation, hence the second Model that picks them up.
    Runner(const Config &c, unsigned seed)
        : rng_(seed), list_(c.make()), model_(list_)
    {
        if (c.control != INT_MIN)
            list_->hash.h_control = c.control;
        if (c.mincount != INT_MIN)
            list_->hash.h_mincount = c.mincount;
        if (c.maxcount != INT_MIN)
            list_->maxcount = c.maxcount;
        model_ = Model(list_);
    }
    ~Runner()
    {
        // step() can return early with a failure still armed, so it is disarmed before the list is
        // torn down.
        vyx_fail_alloc_at(0);
        vyx_freedata(list_);
        std::free(list_);
    }
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    // One random operation; returns what went wrong, or "".
    std::string step()
    {
        int fail = 0;
        // About one step in twelve arms a failure on the first or second request; it has no effect
        // if the operation asks for fewer.
        if (pick(12) == 0)
            fail = 1 + pick(2);
        vyx_fail_alloc_at(fail);
        model_.fail_at = fail;
        model_.made = 0;
        vyxerrno = 9; // never raised: shows whether a step set a code
        vyxsyserr = 12345;

        std::string what;
        Expect want;
        int got = 0;
        int r = pick(1000);
        if (r < 450) {
            const char *name = some_name();
            // Counting starts at 1, so no stored value is null: 0 can mean "no node", and a null
            // can end the array from vyx_getnodevalues.
            std::uintptr_t value = ++next_value_;
            // Four of the twelve choices are invalid positions, which are refused unless the list
            // is empty.
            static constexpr int wheres[] = {0, 0, 0,  1, 2, 2,
                                             3, 3, -1, 4, 7, INT_MIN};
            int where = wheres[pick(static_cast<int>(std::size(wheres)))];
            what = std::string("insert \"") + name + "\" where " +
                   std::to_string(where);
            want = model_.insert(name, value, where);
            got = vyx_insertnode(list_, name, as_value(value), where);
        } else if (r < 580) {
            what = "delete";
            model_.remove();
            got = vyx_deletenode(list_);
        } else if (r < 740) {
            static constexpr const char *walks[] = {"first", "last", "next",
                                                    "prev"};
            int w = pick(4);
            what = walks[w];
            int n = static_cast<int>(model_.nodes.size());
            int &c = model_.cur;
            vyxnode *np = w == 0   ? vyx_firstnode(list_)
                          : w == 1 ? vyx_lastnode(list_)
                          : w == 2 ? vyx_nextnode(list_)
                                   : vyx_prevnode(list_);
            // Stepping off either end gives -1, and from there next and prev stay at -1; only
            // first and last bring the cursor back.
            if (w == 0)
                c = n ? 0 : -1;
            else if (w == 1)
                c = n - 1;
            else if (c >= 0)
                c = w == 2 ? (c + 1 < n ? c + 1 : -1) : c - 1;
            if (np != list_->cur)
                return what + ": returned node is not the new cursor";
        } else if (r < 940) {
            std::string name =
                pick(8) == 0 ? pool().absent[static_cast<std::size_t>(pick(10))]
                             : some_name();
            int kind = pick(3);
            what = std::string(kind == 0   ? "fetch"
                               : kind == 1 ? "value"
                                           : "values") +
                   " \"" + name + "\"";
            // The cursor moves here, before the allocation for the values array, so a failed array
            // request is still expected to leave the cursor on the first match.
            auto expected = model_.fetch(name);
            if (kind == 0) {
                vyxnode *np = vyx_fetchnode(list_, name.c_str());
                if (value_of(np) != (expected.empty() ? 0 : expected.front()))
                    return what + ": wrong node";
            } else if (kind == 1) {
                auto v = reinterpret_cast<std::uintptr_t>(
                    vyx_getnodevalue(list_, name.c_str()));
                if (v != (expected.empty() ? 0 : expected.front()))
                    return what + ": wrong value";
            } else {
                // A missing name asks for no memory, so an armed failure must not strike then.
                if (!expected.empty() && !model_.alloc()) {
                    want = {0, 1}; // no int result; NULL and count -1
                    expected.clear();
                }
                // An odd starting value shows up if the call leaves count unset.
                int count = 999;
                void **values = vyx_getnodevalues(list_, &count, name.c_str());
                std::vector<std::uintptr_t> seen;
                for (void **p = values; p && *p; ++p)
                    seen.push_back(reinterpret_cast<std::uintptr_t>(*p));
                std::free(values);
                int want_count = want.code == 1
                                     ? -1
                                     : static_cast<int>(expected.size());
                if (count != want_count)
                    return what + ": count " + std::to_string(count) +
                           ", expected " + std::to_string(want_count);
                if (seen != expected)
                    return what + ": values in the wrong order";
            }
        } else if (r < 999) {
            static constexpr int rebuilds[] = {-3, 0, 1, 7, 31, 131};
            // Sizes of 0 and below drop the index, and size 1 forces all names into a single
            // bucket.
            int sz = pick(3) == 0 ? 1 + pick(50) : rebuilds[pick(6)];
            what = "hashlist " + std::to_string(sz);
            int code = model_.rebuild(sz);
            want = {code ? -1 : 0, code ? code : -1};
            got = vyx_hashlist(list_, sz);
        } else {
            what = "freedata";
            model_.empty();
            vyx_freedata(list_);
        }

        // Disarms the failure and yields the number of requests made, which must be read before
        // anything else allocates.
        int made = vyx_fail_alloc_at(0);
        if (got != want.result)
            return what + ": result " + std::to_string(got);
        if (want.code < 0 && (vyxerrno != 9 || vyxsyserr != 12345))
            return what + ": success changed the code to " +
                   std::to_string(vyxerrno);
        if (want.code >= 0 && vyxerrno != want.code)
            return what + ": code " + std::to_string(vyxerrno) + ", expected " +
                   std::to_string(want.code);
        // Only running out of memory saves a system error; other failures must overwrite the
        // sentinel with 0.
        if (want.code >= 0 && vyxsyserr != (want.code == 1 ? ENOMEM : 0))
            return what + ": saved errno " + std::to_string(vyxsyserr);
        if (made != model_.made)
            return what + ": " + std::to_string(made) +
                   " allocations, expected " + std::to_string(model_.made);
        std::string state = compare();
        return state.empty() ? "" : what + ": " + state;
    }

    std::size_t count() const { return model_.nodes.size(); }
    int size() const { return model_.size; }

private:
    int pick(int n)
    {
        // The engine's output is fixed by the standard but this distribution's is not, so a seed
        // may give another sequence with a different standard library.
        return std::uniform_int_distribution<int>(0, n - 1)(rng_);
    }

    // Mostly a handful of hot names, so that names repeat.
    const char *some_name()
    {
        const auto &p = pool();
        // Half the draws come from the eight hot names, the rest from the whole pool; the buffer
        // is then chosen separately.
        auto i = static_cast<std::size_t>(
            pick(2) ? pick(8) : pick(static_cast<int>(p.texts.size())));
        return (pick(2) ? p.texts : p.copy)[i].c_str();
    }

    static std::uintptr_t value_of(const vyxnode *np)
    {
        return np ? reinterpret_cast<std::uintptr_t>(np->value) : 0;
    }

    std::string compare() const
    {
        // Has to come first: once the list is known to be free of cycles and its count equals the
        // model's, the loop below cannot run on or index past m.nodes.
        std::string broken = vyxtest::check_list(list_);
        if (!broken.empty())
            return broken;
        const Model &m = model_;
        if (list_->count != static_cast<int>(m.nodes.size()))
            return "count " + std::to_string(list_->count) + ", expected " +
                   std::to_string(m.nodes.size());
        std::size_t i = 0;
        for (const vyxnode *np = list_->head; np; np = np->next, ++i) {
            if (value_of(np) != m.nodes[i].value)
                return "node " + std::to_string(i) + " holds the wrong pair";
            if (np->name != m.nodes[i].name)
                return "node " + std::to_string(i) +
                       " has the wrong name pointer";
        }
        if (value_of(list_->cur) !=
            (m.cur < 0 ? 0 : m.nodes[static_cast<std::size_t>(m.cur)].value))
            return "cursor on the wrong node";
        const auto &h = list_->hash;
        if ((h.h_table != nullptr) != m.table || h.h_size != m.size)
            return "table of " + std::to_string(h.h_size) +
                   " buckets, expected " + std::to_string(m.size);
        if (h.h_count != m.hcount || h.h_collisions != m.collisions ||
            h.h_used != m.used || h.h_resize != m.resize)
            return "statistics count/collisions/used/resize " +
                   std::to_string(h.h_count) + "/" +
                   std::to_string(h.h_collisions) + "/" +
                   std::to_string(h.h_used) + "/" + std::to_string(h.h_resize) +
                   ", expected " + std::to_string(m.hcount) + "/" +
                   std::to_string(m.collisions) + "/" + std::to_string(m.used) +
                   "/" + std::to_string(m.resize);
        if (m.table) {
            for (const auto &[name, values] : m.chains) {
                std::vector<std::uintptr_t> chain;
                for (const vyxnode *np = vyx_hashfind(list_, name.c_str()); np;
                     np = np->dupe)
                    chain.push_back(value_of(np));
                if (chain != values)
                    return "duplicate chain of \"" + name +
                           "\" in the wrong order";
            }
        }
        return "";
    }

    std::mt19937 rng_;
    vyxlist *list_;
    Model model_;
    std::uintptr_t next_value_ = 0;
};

// Names the set-up in test output instead of dumping its bytes.
void PrintTo(const Config &c, std::ostream *os)
{
    *os << c.name;
}

class RandomSequence : public ::testing::TestWithParam<Config> {};

TEST_P(RandomSequence, EveryStepMatchesTheModelAndKeepsTheInvariants)
{
    const Config &c = GetParam();
    for (unsigned seed : {1u, 2u, 3u}) {
        Runner run(c, seed);
        std::size_t largest = 0;
        int largest_table = 0;
        for (int i = 0; i < 3000; ++i) {
            std::string broken = run.step();
            // Once the two states differ, later steps mean nothing, so the test ends here;
            // Runner's destructor still frees the list.
            ASSERT_EQ(broken, "")
                << c.name << ", seed " << seed << ", step " << i;
            largest = std::max(largest, run.count());
            largest_table = std::max(largest_table, run.size());
        }
        // The sequence must have reached the index, not only the bare list.
        EXPECT_GT(largest_table, 0) << "seed " << seed;
        EXPECT_GT(largest, 10u) << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, RandomSequence, ::testing::ValuesIn(configs),
                         [](const auto &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and requires them to be unique, which binds the names in
                             // configs.
                             return std::string(info.param.name);
                         });

} // namespace
