// Form data parsing: any text, then every name looked up again.
#include "fuzz_support.h"
#include "vyx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzText text(data, size);
    size_t len = std::strlen(text.get());
    vyxlist *l = vyx_newlist();
    FUZZ_CHECK(l);
    int r = vyx_parsecgibuf(l, text.get());
    FUZZ_CHECK(r == 0 || vyxerrno == 13); // only the pair limit stops it
    FUZZ_CHECK(l->count <= 1000);
    for (vyxnode *n = vyx_firstnode(l); n; n = n->next) {
        const char *name = n->name,
                   *value = static_cast<const char *>(n->value);
        // Names and values live inside the buffer, decoded in place.
        FUZZ_CHECK(name >= text.get() && name <= text.get() + len);
        FUZZ_CHECK(value >= text.get() && value <= text.get() + len);
        int count = 0;
        void **values = vyx_getnodevalues(l, &count, name);
        FUZZ_CHECK(values && count >= 1 && values[count] == nullptr);
        std::free(values);
    }
    vyx_freedata(l);
    std::free(l);
    return 0;
}
