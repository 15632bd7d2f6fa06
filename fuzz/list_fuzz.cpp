// List operations decoded from the input, the list's invariants checked after
// every one. Names come from a small alphabet so that duplicates, collisions
// and merges are common.
#include "fuzz_support.h"
#include "core/internal.h"
#include "list_check.h"

namespace {
const char *const names[] = {"a",  "b",  "c",    "abc", "",   "A",
                             "aa", "ba", "\xe9", "x y", "k1", "k2",
                             "k3", "k4", "k5",   "k6"};
// Payloads for the nodes. The operand is a single byte, so &values[arg] is in range for any input.
int values[256];
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the kind of list and its settings.
    vyxlist *l = (data[0] & 1) ? vyx_newhash() : vyx_newlist();
    FUZZ_CHECK(l);
    static const int controls[] = {0, 0, -1, 7, 1, 31, 0, 0};
    // Bits 1 to 3 index the table: a first byte of 0x06 gives index 3, so 7.
    l->hash.h_control = controls[(data[0] >> 1) & 7];
    // Bits 4 and 5 both clear set the minimum to 2; any other pattern keeps the value the new list
    // came with.
    l->hash.h_mincount = (data[0] >> 4) & 3 ? l->hash.h_mincount : 2;
    if (data[0] & 0x80)
        l->maxcount = 20;

    // Each operation takes two bytes, an opcode and its operand; an odd byte left at the end is
    // ignored.
    for (size_t i = 1; i + 1 < size; i += 2) {
        uint8_t op = data[i], arg = data[i + 1];
        int before = l->count;
        switch (op % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {                          // insertion dominates
            int where = (op >> 4) % 6 - 1; // -1..4: two invalid positions
            int r = vyx_insertnode(l, names[arg % 16], &values[arg], where);
            FUZZ_CHECK(r == 0 || r == -1);
            FUZZ_CHECK(l->count == before || l->count == before + 1);
            break;
        }
        case 4:
            // Has to succeed even when the list is empty, as when this is the first operation.
            FUZZ_CHECK(vyx_deletenode(l) == 0);
            break;
        case 5:
            vyx_firstnode(l);
            break;
        case 6:
            vyx_lastnode(l);
            break;
        // Bit 4 picks the direction: opcode 7 steps back, 17 (0x11) steps forward.
        case 7:
            (op & 0x10) ? vyx_nextnode(l) : vyx_prevnode(l);
            break;
        case 8: {
            int count = 0;
            void **v = vyx_getnodevalues(l, &count, names[arg % 16]);
            // A null array and a zero count must go together; free() accepts the null.
            FUZZ_CHECK((v == nullptr) == (count == 0));
            std::free(v);
            break;
        }
        case 9:
            // Opcode 19 (0x13) has bit 4 set and rehashes, 39 (0x27) has only bit 5 and empties
            // the list, 9 has neither and looks a name up.
            if (op & 0x10) {
                static const int sizes[] = {0, -3, 1, 2, 7, 31, 131, 919};
                vyx_hashlist(l, sizes[arg % 8]);
            } else if (op & 0x20) {
                // The loop carries on with the same list, so an emptied one must still take every
                // operation.
                vyx_freedata(l);
            } else {
                vyx_fetchnode(l, names[arg % 16]);
            }
            break;
        }
        // An empty string means that the invariants hold; otherwise it is the text reported, with
        // the operation's number counted from 0.
        std::string broken = vyxtest::check_list(l);
        if (!broken.empty()) {
            std::fprintf(stderr, "after operation %zu: %s\n", i / 2,
                         broken.c_str());
            std::abort();
        }
    }
    vyx_freedata(l);
    std::free(l);
    return 0;
}
