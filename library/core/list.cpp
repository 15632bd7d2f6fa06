// The hashed list: creation, insertion, the cursor walk, deletion and
// emptying. The index steps it calls live in hashindex.cpp.
#include <cstdlib>

#include "core/internal.h"

namespace {
enum Where : int { After = 0, Before = 1, BeforeCur = 2, AfterCur = 3 };
} // namespace

static vyxlist *new_record() noexcept
{
    auto *l = static_cast<vyxlist *>(vyx_calloc(1, sizeof(vyxlist)));
    if (!l)
        set_error(Err::System);
    return l;
}

vyxlist *vyx_newlist(void)
{
    vyxlist *l = new_record();
    if (l) {
        l->hash.h_control = vyx_def_hcontrol;
        l->hash.h_unique = 0;
        l->hash.h_mincount = vyx_def_mincount;
        l->maxcount = vyx_def_maxcount;
    }
    return l;
}

vyxlist *vyx_newhash(void)
{
    vyxlist *l = new_record();
    if (l) {
        l->hash.h_control = 0;
        l->hash.h_unique = 1;
        l->hash.h_mincount = 0;
        l->maxcount = 0;
    }
    return l;
}

// Where the new node may go in a non-empty list; 2 and 3 need a cursor,
// which is gone once a walk has run past either end.
static bool where_valid(const vyxlist *l, int where) noexcept
{
    switch (where) {
    case After:
    case Before:
        return true;
    case BeforeCur:
    case AfterCur:
        return l->cur != nullptr;
    default:
        return false;
    }
}

// Splices np in between the neighbours that where names, then fixes both of
// them; a missing neighbour is an end of the list. In an empty list both are
// missing, whatever where says.
static void link_node(vyxlist *l, vyxnode *np, int where) noexcept
{
    vyxnode *prev = nullptr, *next = nullptr;
    if (!l->head || where == After) {
        prev = l->tail;
    } else if (where == Before) {
        next = l->head;
    } else if (where == BeforeCur) {
        prev = l->cur->prev;
        next = l->cur;
    } else {
        prev = l->cur;
        next = l->cur->next;
    }
    np->prev = prev;
    np->next = next;
    (prev ? prev->next : l->head) = np;
    (next ? next->prev : l->tail) = np;
    l->cur = np;
}

int vyx_insertnode(vyxlist *cdata, const char *name, void *value, int where)
{
    if (!cdata) {
        set_error(Err::NotInit);
        return -1;
    }
    if (!name) {
        set_error(Err::NullArg);
        return -1;
    }
    // Checked before placement, so a full unique list refuses even a name it
    // would only merge.
    if (cdata->maxcount != 0 && cdata->count >= cdata->maxcount) {
        set_error(Err::MaxCount);
        return -1;
    }
    auto *record = static_cast<IndexedNode *>(
        vyx_calloc(1, sizeof(IndexedNode)));
    vyxnode *np = record ? &record->node : nullptr;
    if (!np) {
        set_error(Err::System);
        return -1;
    }
    np->name = name;
    np->value = value;

    // Sizing comes before the position check: a refused insertion may leave
    // a table that was already built or grown, but never a changed list.
    if (vyx_hashsize(cdata) != 0) {
        std::free(np);
        return -1;
    }
    if (cdata->head && !where_valid(cdata, where)) {
        set_error(Err::BadWhere);
        std::free(np);
        return -1;
    }
    if (cdata->hash.h_table && cdata->hash.h_unique == 1) {
        // A unique list merges a name it holds: the pair takes the new name
        // and value, and the node made for it is not needed. Otherwise the
        // same look at the index serves the placement.
        HashSpot spot = vyx_hashspot(cdata, name);
        if (vyxnode *found = spot.entry) {
            found->name = name;
            found->value = value;
            std::free(np);
            return 0;
        }
        vyx_hashnode(cdata, np, spot);
    } else if (cdata->hash.h_table) {
        vyx_hashnode(cdata, np);
    }
    link_node(cdata, np, where);
    ++cdata->count;
    return 0;
}

vyxnode *vyx_firstnode(vyxlist *cdata)
{
    if (!cdata)
        return nullptr;
    return cdata->cur = cdata->head;
}

vyxnode *vyx_lastnode(vyxlist *cdata)
{
    if (!cdata)
        return nullptr;
    return cdata->cur = cdata->tail;
}

vyxnode *vyx_nextnode(vyxlist *cdata)
{
    if (!cdata || !cdata->cur)
        return nullptr;
    return cdata->cur = cdata->cur->next;
}

vyxnode *vyx_prevnode(vyxlist *cdata)
{
    if (!cdata || !cdata->cur)
        return nullptr;
    return cdata->cur = cdata->cur->prev;
}

int vyx_deletenode(vyxlist *cdata)
{
    if (!cdata) {
        set_error(Err::NullArg);
        return -1;
    }
    vyxnode *np = cdata->cur;
    if (!np)
        return 0;
    if (cdata->hash.h_table)
        vyx_hashremove(cdata, np);

    if (np->prev)
        np->prev->next = np->next;
    else
        cdata->head = np->next;
    if (np->next)
        np->next->prev = np->prev;
    else
        cdata->tail = np->prev;
    cdata->cur = np->next ? np->next : np->prev;

    --cdata->count;
    std::free(np);
    return 0;
}

void vyx_freedata(vyxlist *cdata)
{
    if (!cdata)
        return;
    // A released list starts over: unlike a rebuild, it forgets how its
    // index was sized.
    vyx_drop_table(cdata);
    cdata->hash.h_used = 0;
    cdata->hash.h_resize = 0;

    vyxnode *np = cdata->head;
    while (np) {
        vyxnode *next = np->next;
        std::free(np);
        np = next;
    }
    cdata->head = cdata->tail = cdata->cur = nullptr;
    cdata->count = 0;
}
