// The session file reader: any bytes, cut or spoilt, are read safely. What
// it accepts is written again and reads back to the same pairs, within the
// cap and without a name twice.
#include <string>
#include <vector>

#include "core/internal.h"
#include "fuzz_support.h"

namespace {

std::vector<std::pair<std::string, std::string>> pairs_of(const vyxlist *l)
{
    std::vector<std::pair<std::string, std::string>> v;
    for (const vyxnode *n = l->head; n; n = n->next)
        v.emplace_back(n->name, static_cast<const char *>(n->value));
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Its own heap block, so that a read past the end is seen.
    std::vector<char> file(data, data + size);
    vyxlist *l = vyx_newlist();
    FUZZ_CHECK(l);
    l->maxcount = 0;
    long long created = 0;
    std::size_t bytes = 0;
    if (vyx_session_parse(file.data(), size, l, &created, &bytes) == 0) {
        FUZZ_CHECK(bytes <= session_max_bytes);
        std::size_t counted = 0;
        for (vyxnode *n = l->head; n; n = n->next) {
            counted += std::strlen(n->name) +
                       std::strlen(static_cast<const char *>(n->value));
            vyxnode *found = vyx_fetchnode(l, n->name);
            FUZZ_CHECK(found == n && !found->dupe);
            vyx_firstnode(l);
        }
        FUZZ_CHECK(counted == bytes);
        auto before = pairs_of(l);
        std::size_t n = 0;
        char *again = vyx_session_format(l, created, &n);
        FUZZ_CHECK(again);
        vyx_session_clear(l);
        long long created2 = 0;
        std::size_t bytes2 = 0;
        FUZZ_CHECK(vyx_session_parse(again, n, l, &created2, &bytes2) == 0);
        FUZZ_CHECK(created2 == created && bytes2 == bytes);
        FUZZ_CHECK(pairs_of(l) == before);
        std::free(again);
    }
    vyx_session_clear(l);
    std::free(l);
    return 0;
}
