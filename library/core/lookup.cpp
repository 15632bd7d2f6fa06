// Lookup by name: through the index when the list has one, else by a scan
// that leaves the same shape (cursor on the first node, the others of the
// name behind it through dupe).
#include <cstring>

#include "core/internal.h"

// Relinks the duplicate chain of name in list order. Only runs without a
// table: with one, the chains belong to the index (placement order), and
// relinking them would leave removal walking chains it did not build. Kept
// out of line: inlined, its calls would make every indexed lookup save and
// restore the registers they need.
[[gnu::noinline]] static vyxnode *scan(vyxlist *cdata,
                                       const char *name) noexcept
{
    vyxnode *first = nullptr, *last = nullptr;
    for (vyxnode *np = cdata->head; np; np = np->next) {
        if (std::strcmp(np->name, name) != 0)
            continue;
        if (last)
            last->dupe = np;
        else
            first = np;
        last = np;
    }
    if (last)
        last->dupe = nullptr;
    return first;
}

vyxnode *vyx_fetchnode(vyxlist *cdata, const char *name)
{
    if (!cdata) {
        set_error(Err::NotInit);
        return nullptr;
    }
    if (!name) {
        set_error(Err::NullArg);
        return nullptr;
    }
    // The index is used whenever it exists, h_control -1 included.
    vyxnode *np = cdata->hash.h_table ? vyx_hashfind(cdata, name)
                                      : scan(cdata, name);
    if (np)
        cdata->cur = np;
    return np;
}

void *vyx_getnodevalue(vyxlist *cdata, const char *name)
{
    vyxnode *np = vyx_fetchnode(cdata, name);
    return np ? np->value : nullptr;
}

void **vyx_getnodevalues(vyxlist *cdata, int *count, const char *name)
{
    if (!cdata) {
        set_error(Err::NotInit);
        return nullptr;
    }
    // count may be NULL for a caller content with the final NULL slot.
    auto put_count = [count](int n) {
        if (count)
            *count = n;
    };
    vyxnode *first = vyx_fetchnode(cdata, name);
    if (!first) {
        put_count(0);
        return nullptr;
    }
    std::size_t n = 0;
    for (vyxnode *np = first; np; np = np->dupe)
        ++n;
    auto **values = static_cast<void **>(vyx_calloc(n + 1, sizeof(void *)));
    if (!values) {
        set_error(Err::System);
        put_count(-1);
        return nullptr;
    }
    std::size_t i = 0;
    for (vyxnode *np = first; np; np = np->dupe)
        values[i++] = np->value;
    // n never exceeds the list's int count.
    put_count(static_cast<int>(n));
    return values;
}
