// Cookie header parsing: any text, then every name looked up again.
#include "fuzz_support.h"
#include "vyx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzText text(data, size);
    vyxlist *l = vyx_newlist();
    FUZZ_CHECK(l);
    int r = vyx_parsecookiebuf(l, text.get());
    FUZZ_CHECK(r == 0 || vyxerrno == 13);
    for (vyxnode *n = vyx_firstnode(l); n; n = n->next) {
        vyxnode *found = vyx_fetchnode(l, n->name);
        FUZZ_CHECK(found && std::strcmp(found->name, n->name) == 0);
        vyx_firstnode(l); // lookups move the cursor; the walk uses next
    }
    vyx_freedata(l);
    std::free(l);
    return 0;
}
