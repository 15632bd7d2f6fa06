// One checker for every invariant of a hashed list and its index. Header-only
// and free of any test framework, so that unit tests, the random sequence
// and a fuzz target can all call it: it returns a description of the first
// broken invariant, or an empty string when the list is sound.
#ifndef VYX_TESTS_LIST_CHECK_H
#define VYX_TESTS_LIST_CHECK_H

#include <cstring>
#include <string>
#include <unordered_set>

#include "core/internal.h"

namespace vyxtest {

inline std::string check_list(const vyxlist *l)
{
    using std::to_string;
    if (!l)
        return "no list";
    if (l->count < 0)
        return "negative count " + to_string(l->count);

    // The list: count nodes from head to tail, prev mirroring next. The walk
    // stops after count + 1 steps so that a cycle cannot hang the check.
    std::unordered_set<const vyxnode *> nodes;
    const vyxnode *prev = nullptr;
    int seen = 0;
    for (const vyxnode *np = l->head; np; prev = np, np = np->next) {
        if (++seen > l->count)
            return "more nodes from head than count " + to_string(l->count);
        if (np->prev != prev)
            return "prev of node " + to_string(seen) + " does not mirror next";
        if (!np->name)
            return "node " + to_string(seen) + " has no name";
        nodes.insert(np);
    }
    if (seen != l->count)
        return "walk from head visits " + to_string(seen) +
               " nodes, count is " + to_string(l->count);
    if (l->tail != prev)
        return "walk from head does not end at tail";
    if (l->cur && !nodes.count(l->cur))
        return "cur is not a node of the list";

    const auto &h = l->hash;
    if (!h.h_table) {
        if (h.h_size != 0)
            return "no table but h_size " + to_string(h.h_size);
        if (h.h_count != 0)
            return "no table but h_count " + to_string(h.h_count);
        return "";
    }
    if (h.h_size <= 0)
        return "a table with h_size " + to_string(h.h_size);

    // The index: every node reachable exactly once, through a bucket chain
    // (one entry per name, in the bucket its name hashes to) or through the
    // duplicate chain of the entry with its name.
    std::unordered_set<const vyxnode *> reached;
    std::unordered_set<std::string> names;
    const auto size = static_cast<std::uint32_t>(h.h_size);
    for (std::uint32_t b = 0; b < size; ++b) {
        std::unordered_set<std::string> in_bucket;
        for (const vyxnode *e = h.h_table[b]; e; e = e->bucket) {
            const std::string where = "bucket " + to_string(b);
            if (!nodes.count(e))
                return where + " holds a node that is not in the list";
            if (!reached.insert(e).second)
                return where + " reaches a node twice";
            if (vyx_hashpjw(e->name, size) != b)
                return where + " holds \"" + e->name +
                       "\", which hashes elsewhere";
            if (!in_bucket.insert(e->name).second)
                return where + " has two entries named \"" + e->name + "\"";
            names.insert(e->name);
            for (const vyxnode *d = e->dupe; d; d = d->dupe) {
                if (!nodes.count(d))
                    return "duplicate of \"" + std::string(e->name) +
                           "\" is not in the list";
                if (!reached.insert(d).second)
                    return "duplicate chain of \"" + std::string(e->name) +
                           "\" reaches a node twice";
                if (std::strcmp(d->name, e->name) != 0)
                    return "duplicate chain of \"" + std::string(e->name) +
                           "\" holds \"" + d->name + "\"";
            }
        }
    }
    if (reached.size() != nodes.size())
        return "the index reaches " + to_string(reached.size()) + " of " +
               to_string(nodes.size()) + " nodes";
    if (h.h_count != static_cast<int>(names.size()))
        return "h_count " + to_string(h.h_count) + " but " +
               to_string(names.size()) + " distinct names";
    return "";
}

} // namespace vyxtest

#endif
