// The chained hash index of a list: hashing, sizing, placement, rebuilding
// and removal. Each bucket chains one entry per distinct name (through
// bucket); further nodes of a name hang behind their entry through dupe.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "internal.h"

namespace {
// Table sizes, one step per growth; the last one is kept for good.
constexpr int primes[] = {31, 131, 313, 919, 3319, 6691};
static_assert(std::size(primes) == 6, "six size steps");
} // namespace

std::uint32_t vyx_hashpjw(const char *datum, std::uint32_t hashsz) noexcept
{
    VYX_ASSERT(datum != nullptr);
    VYX_ASSERT(hashsz > 0);
    std::uint32_t h = 0;
    for (const char *p = datum; *p; ++p) {
        // Bytes count as signed (0x80..0xFF add -128..-1) whatever the
        // platform's char: bucket numbers show in the dumps and must not
        // change from one machine to the next.
        auto byte = static_cast<std::uint32_t>(
            static_cast<std::int32_t>(static_cast<signed char>(*p)));
        h = (h << 4) + byte;
        std::uint32_t g = h & 0xF0000000u;
        if (g != 0)
            h = (h ^ (g >> 24)) & 0x0FFFFFFFu;
    }
    return h % hashsz;
}

int vyx_nexthashsz(vyxlist *cdata) noexcept
{
    VYX_ASSERT(cdata != nullptr);
    int i = cdata->hash.h_resize;
    // h_resize keeps counting past the last step (every growth attempt at
    // the largest size takes one); stop short of overflowing it.
    if (i < INT_MAX)
        ++cdata->hash.h_resize;
    constexpr int last = static_cast<int>(std::size(primes)) - 1;
    // A negative count is only reachable by a program writing the
    // statistic; read the first step rather than before the table.
    return primes[i < 0 ? 0 : i > last ? last : i];
}

int vyx_hashsize(vyxlist *cdata) noexcept
{
    VYX_ASSERT(cdata != nullptr);
    auto &h = cdata->hash;
    // -1 switches automatic indexing off for lists that keep repeated names;
    // a table built by hand is still used and maintained.
    if (h.h_control == -1 && h.h_unique != 1)
        return 0;
    if (h.h_control < -1) {
        set_error(Err::BadHControl);
        return -1;
    }
    int target;
    if (h.h_control > 0) {
        target = h.h_control;
    } else {
        if (cdata->count <= h.h_mincount)
            return 0;
        if (h.h_size != 0 && h.h_collisions <= h.h_size / 2)
            return 0;
        target = vyx_nexthashsz(cdata);
    }
    // At the largest size the target equals h_size: growth stops here.
    if (target == h.h_size)
        return 0;
    return vyx_hashlist(cdata, target);
}

// The bucket head of name; the table must exist.
static inline vyxnode **bucket_of(const vyxlist *cdata,
                                  const char *name) noexcept
{
    const auto &h = cdata->hash;
    VYX_ASSERT(h.h_table != nullptr && h.h_size > 0);
    return &h.h_table[vyx_hashpjw(name, static_cast<std::uint32_t>(h.h_size))];
}

// The one bucket walk, inlined into each caller: the link along the chain
// from link that holds name's entry, or the chain's final NULL link.
static inline vyxnode **entry_link(vyxnode **link, const char *name) noexcept
{
    while (*link && std::strcmp((*link)->name, name) != 0)
        link = &(*link)->bucket;
    return link;
}

static inline HashSpot spot_of(const vyxlist *cdata, const char *name) noexcept
{
    vyxnode **bucket = bucket_of(cdata, name);
    return {bucket, *entry_link(bucket, name)};
}

HashSpot vyx_hashspot(const vyxlist *cdata, const char *name) noexcept
{
    return spot_of(cdata, name);
}

vyxnode *vyx_hashfind(const vyxlist *cdata, const char *name) noexcept
{
    return spot_of(cdata, name).entry;
}

static inline void place(vyxlist *cdata, vyxnode *node, HashSpot spot) noexcept
{
    VYX_ASSERT(node != nullptr);
    auto &h = cdata->hash;
    node->dupe = nullptr;
    if (vyxnode *found = spot.entry) {
        // First placed stays in front; the newest follows it directly.
        node->bucket = nullptr;
        node->dupe = found->dupe;
        found->dupe = node;
        return;
    }
    if (*spot.bucket)
        ++h.h_collisions;
    else
        ++h.h_used;
    ++h.h_count;
    node->bucket = *spot.bucket;
    *spot.bucket = node;
}

void vyx_hashnode(vyxlist *cdata, vyxnode *node, HashSpot spot) noexcept
{
    place(cdata, node, spot);
}

void vyx_hashnode(vyxlist *cdata, vyxnode *node) noexcept
{
    VYX_ASSERT(node != nullptr);
    place(cdata, node, spot_of(cdata, node->name));
}

int vyx_hashlist(vyxlist *cdata, int hashsz)
{
    if (!cdata) {
        set_error(Err::NotInit);
        return -1;
    }
    auto &h = cdata->hash;
    std::free(h.h_table);
    h.h_table = nullptr;
    h.h_size = 0;
    h.h_count = 0;
    h.h_collisions = 0;
    if (hashsz <= 0)
        return 0;

    auto **table = static_cast<vyxnode **>(
        vyx_calloc(static_cast<std::size_t>(hashsz), sizeof(vyxnode *)));
    if (!table) {
        set_error(Err::System);
        return -1;   // no index now; lookups scan until a rebuild succeeds
    }
    h.h_table = table;
    h.h_size = hashsz;
    for (vyxnode *np = cdata->head; np; np = np->next)
        vyx_hashnode(cdata, np);
    return 0;
}

void vyx_hashremove(vyxlist *cdata, vyxnode *np) noexcept
{
    VYX_ASSERT(cdata != nullptr && np != nullptr);
    vyxnode **link = bucket_of(cdata, np->name);
    VYX_ASSERT(*link != nullptr);   // the node's bucket is empty: corrupt index
    link = entry_link(link, np->name);
    VYX_ASSERT(*link != nullptr);   // no entry with the node's name

    vyxnode *entry = *link;
    if (entry == np) {
        // The name lives on while it has duplicates: the first of them takes
        // the entry's place and keeps its own chain behind it.
        if (np->dupe) {
            np->dupe->bucket = np->bucket;
            *link = np->dupe;
        } else {
            *link = np->bucket;
            --cdata->hash.h_count;
        }
        return;
    }
    vyxnode *before = entry;
    while (before->dupe && before->dupe != np)
        before = before->dupe;
    VYX_ASSERT(before->dupe == np);   // the node is in no chain of its name
    before->dupe = np->dupe;
}
