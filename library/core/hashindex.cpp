// The chained hash index of a list: hashing, sizing, placement, rebuilding
// and removal. Each bucket chains one entry per distinct name (through
// bucket); further nodes of a name hang behind their entry through dupe.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/internal.h"

namespace {
// Table sizes, one step per growth; the last one is kept for good.
constexpr int primes[] = {31, 131, 313, 919, 3319, 6691};
static_assert(std::size(primes) == 6, "six size steps");
} // namespace

// The PJW hash and the length of a name, in one pass over its bytes. Bytes
// count as signed (0x80..0xFF add -128..-1) whatever the platform's char:
// bucket numbers show in the dumps and must not change from one machine to
// the next. Each step is h = 16 h + byte, then the top nibble, when set, is
// folded into bits 4..7 and cleared, which keeps h below 2^28.
static inline NameKey key_of(const char *datum) noexcept
{
    VYX_ASSERT(datum != nullptr);
    const auto *p = reinterpret_cast<const signed char *>(datum);
    std::uint32_t h = 0;
    std::size_t n = 0;
    // Positive bytes from h == 0 stay below 127 * 16^6 / 15 < 2^28 for six
    // steps: nothing to fold yet. Only the first byte that is not positive
    // (the end, or a byte that borrows from the top) leaves this loop early.
    for (; n < 6 && p[n] > 0; ++n)
        h = (h << 4) + static_cast<std::uint32_t>(p[n]);
    // The fold without a branch: it xors nothing when the nibble is clear.
    // Nor is the nibble cleared at each step: the next shift drops it, and
    // the mask at the end clears the last one.
    for (; p[n] != 0; ++n) {
        std::uint32_t y = (h << 4) + static_cast<std::uint32_t>(p[n]);
        h = y ^ ((y >> 24) & 0xF0u);
    }
    h &= 0x0FFFFFFFu;
    return {h, n < UINT32_MAX ? static_cast<std::uint32_t>(n) : UINT32_MAX};
}

NameKey vyx_namekey(const char *datum) noexcept
{
    return key_of(datum);
}

std::uint32_t vyx_hashpjw(const char *datum, std::uint32_t hashsz) noexcept
{
    VYX_ASSERT(hashsz > 0);
    return vyx_namekey(datum).hash % hashsz;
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

// h % D by direct computation of the remainder from the fraction h / D in
// fixed point (Lemire, Kaser and Kurz, 2019): exact for every 32-bit h and
// D > 1, and two multiplications where the compiler's own division by a
// constant takes two and five more steps.
template <std::uint32_t D>
static inline std::uint32_t mod_by(std::uint32_t h) noexcept
{
    static_assert(D > 1);
    constexpr std::uint64_t fraction = UINT64_MAX / D + 1;
    std::uint64_t low = fraction * h;
    __extension__ using wide = unsigned __int128;
    return static_cast<std::uint32_t>((static_cast<wide>(low) * D) >> 64);
}

// The bucket of a hash. The sizes of automatic growth are known here: their
// remainders need no division.
static inline std::uint32_t reduce(std::uint32_t h, std::uint32_t size) noexcept
{
    switch (size) {
    case primes[0]:
        return mod_by<primes[0]>(h);
    case primes[1]:
        return mod_by<primes[1]>(h);
    case primes[2]:
        return mod_by<primes[2]>(h);
    case primes[3]:
        return mod_by<primes[3]>(h);
    case primes[4]:
        return mod_by<primes[4]>(h);
    case primes[5]:
        return mod_by<primes[5]>(h);
    default:
        return h % size;
    }
}

// The bucket head of a hash; the table must exist.
static inline vyxnode **bucket_of(const vyxlist *cdata,
                                  std::uint32_t h) noexcept
{
    const auto &t = cdata->hash;
    VYX_ASSERT(t.h_table != nullptr && t.h_size > 0);
    return &t.h_table[reduce(h, static_cast<std::uint32_t>(t.h_size))];
}

// Whether the n bytes at a and b are equal; both texts hold at least n bytes
// and a terminator. Names are short: a few moves of fixed width, no call.
static inline bool same_bytes(const char *a, const char *b,
                              std::size_t n) noexcept
{
    auto differ = [](const char *x, const char *y, auto word) {
        decltype(word) u, v;
        std::memcpy(&u, x, sizeof u);
        std::memcpy(&v, y, sizeof v);
        return u != v;
    };
    if (n > 16) {
        // Whole words, the last one overlapping the one before it.
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (differ(a + i, b + i, std::uint64_t{}))
                return false;
        return !differ(a + n - 8, b + n - 8, std::uint64_t{});
    }
    if (n >= 8)
        return !differ(a, b, std::uint64_t{}) &&
               !differ(a + n - 8, b + n - 8, std::uint64_t{});
    if (n >= 4)
        return !differ(a, b, std::uint32_t{}) &&
               !differ(a + n - 4, b + n - 4, std::uint32_t{});
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// Whether two terminated texts are equal. A loop rather than a call to
// strcmp: it is only reached for names of 4 GiB and more, and a call on the
// walk would make every lookup save and restore registers around it.
static inline bool same_text(const char *a, const char *b) noexcept
{
    for (; *a == *b; ++a, ++b)
        if (*a == '\0')
            return true;
    return false;
}

// Hash and length side by side, compared in one step.
static inline std::uint64_t packed(NameKey key) noexcept
{
    static_assert(sizeof key == sizeof(std::uint64_t), "no padding");
    std::uint64_t v;
    std::memcpy(&v, &key, sizeof v);
    return v;
}

static inline bool same_name(vyxnode *np, const char *name,
                             NameKey key) noexcept
{
    if (packed(stored_key(np)) != packed(key))
        return false;
    // A capped length says only that both are very long.
    return key.length != UINT32_MAX ? same_bytes(np->name, name, key.length)
                                    : same_text(np->name, name);
}

// The one bucket walk, inlined into each caller: the link along the chain
// from link that holds name's entry, or the chain's final NULL link.
static inline vyxnode **entry_link(vyxnode **link, const char *name,
                                   NameKey key) noexcept
{
    while (*link && !same_name(*link, name, key))
        link = &(*link)->bucket;
    return link;
}

static inline HashSpot spot_of(const vyxlist *cdata, const char *name) noexcept
{
    NameKey key = key_of(name);
    vyxnode **bucket = bucket_of(cdata, key.hash);
    return {bucket, *entry_link(bucket, name, key), key};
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
    stored_key(node) = spot.key;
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

void vyx_drop_table(vyxlist *cdata) noexcept
{
    auto &h = cdata->hash;
    std::free(h.h_table);
    h.h_table = nullptr;
    h.h_size = 0;
    h.h_count = 0;
    h.h_collisions = 0;
}

int vyx_hashlist(vyxlist *cdata, int hashsz)
{
    if (!cdata) {
        set_error(Err::NotInit);
        return -1;
    }
    vyx_drop_table(cdata);
    auto &h = cdata->hash;
    if (hashsz <= 0)
        return 0;

    auto **table = static_cast<vyxnode **>(
        vyx_calloc(static_cast<std::size_t>(hashsz), sizeof(vyxnode *)));
    if (!table) {
        set_error(Err::System);
        return -1; // no index now; lookups scan until a rebuild succeeds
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
    NameKey key = vyx_namekey(np->name);
    vyxnode **link = bucket_of(cdata, key.hash);
    VYX_ASSERT(*link != nullptr); // the node's bucket is empty: corrupt index
    link = entry_link(link, np->name, key);
    VYX_ASSERT(*link != nullptr); // no entry with the node's name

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
    VYX_ASSERT(before->dupe == np); // the node is in no chain of its name
    before->dupe = np->dupe;
}
