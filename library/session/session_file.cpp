// A session's file: its pairs written out and read back.
//
//     vyxsession 1 <created, Unix seconds>\n
//     <name length> <value length>\n<name><value>\n      (once per pair)
//
// Lengths, not separators, delimit names and values, so a value may hold any
// byte but the zero byte ("\nrole=admin" included) and never becomes a pair
// of its own. The file is the library's own, yet a disk fault or a hand edit
// may cut or spoil it: the reader checks every length against what is left
// and refuses the file at the first fault, reading nothing past its end.
#include <cstdlib>
#include <cstring>

#include "core/internal.h"

namespace {

constexpr std::string_view magic = "vyxsession 1 ";

// A length is at most the session's byte cap: six digits are enough, and a
// bound on digits keeps the number from overflowing.
constexpr std::size_t max_digits = 6;

// Reads a decimal number of 1..digits digits at s[*i], ended by stop.
bool read_number(std::string_view s, std::size_t *i, std::size_t digits,
                 char stop, unsigned long long *out) noexcept
{
    unsigned long long v = 0;
    std::size_t start = *i;
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') {
        if (*i - start == digits)
            return false;
        v = v * 10 + static_cast<unsigned>(s[*i] - '0');
        ++*i;
    }
    if (*i == start || *i == s.size() || s[*i] != stop)
        return false;
    ++*i;
    *out = v;
    return true;
}

} // namespace

int vyx_session_put(vyxlist *list, const char *name, std::size_t nlen,
                    const char *value, std::size_t vlen) noexcept
{
    // Both lengths are below the session cap, so the sum cannot wrap.
    char *block = static_cast<char *>(vyx_malloc(nlen + vlen + 2));
    if (!block) {
        set_error(Err::System);
        return -1;
    }
    std::memcpy(block, name, nlen);
    block[nlen] = '\0';
    std::memcpy(block + nlen + 1, value, vlen);
    block[nlen + 1 + vlen] = '\0';
    if (vyx_insertnode(list, block, block + nlen + 1, 0) != 0) {
        std::free(block);
        return -1;
    }
    return 0;
}

void vyx_session_drop(vyxlist *list) noexcept
{
    if (!list->cur)
        return;
    char *block = const_cast<char *>(list->cur->name);
    vyx_deletenode(list);
    std::free(block);
}

void vyx_session_clear(vyxlist *list) noexcept
{
    if (!list)
        return;
    for (vyxnode *n = list->head; n; n = n->next)
        std::free(const_cast<char *>(n->name));
    vyx_freedata(list);
}

int vyx_session_parse(const char *p, std::size_t n, vyxlist *list,
                      long long *created, std::size_t *bytes) noexcept
{
    std::string_view s(p, n);
    *bytes = 0;
    if (s.substr(0, magic.size()) != magic)
        return -1;
    std::size_t i = magic.size();
    unsigned long long when;
    if (!read_number(s, &i, 19, '\n', &when) ||
        when > static_cast<unsigned long long>(INT64_MAX))
        return -1;
    *created = static_cast<long long>(when);
    while (i < s.size()) {
        unsigned long long nlen, vlen;
        if (!read_number(s, &i, max_digits, ' ', &nlen) ||
            !read_number(s, &i, max_digits, '\n', &vlen))
            return -1;
        // Checked one at a time, so no sum of hostile lengths can wrap.
        if (nlen > session_max_bytes - *bytes ||
            vlen > session_max_bytes - *bytes - nlen ||
            s.size() - i < nlen + vlen + 1 || s[i + nlen + vlen] != '\n')
            return -1;
        const char *name = p + i, *value = p + i + nlen;
        // A zero byte would cut the text a C caller sees; a name given twice
        // is never written. Either way the file is not one of ours.
        if (std::memchr(name, '\0', nlen + vlen))
            return -1;
        if (vyx_session_put(list, name, nlen, value, vlen) != 0)
            return -1;
        vyxnode *added = list->tail;
        if (vyx_fetchnode(list, added->name) != added) {
            vyx_lastnode(list);
            vyx_session_drop(list);
            return -1;
        }
        i += nlen + vlen + 1;
        *bytes += nlen + vlen;
    }
    return 0;
}

char *vyx_session_format(const vyxlist *list, long long created,
                         std::size_t *size) noexcept
{
    // Each pair's line of lengths takes at most 2 * 6 digits, a blank and a
    // line feed; the header at most 20 digits, a line feed and snprintf's
    // terminator more than its words.
    std::size_t n = magic.size() + 22;
    for (const vyxnode *m = list->head; m; m = m->next)
        n += 16 + std::strlen(m->name) +
             std::strlen(static_cast<const char *>(m->value));
    char *out = static_cast<char *>(vyx_malloc(n));
    if (!out) {
        set_error(Err::System);
        return nullptr;
    }
    char *w = out;
    std::memcpy(w, magic.data(), magic.size());
    w += magic.size();
    w += std::snprintf(w, 22, "%lld\n", created);
    for (const vyxnode *m = list->head; m; m = m->next) {
        const char *value = static_cast<const char *>(m->value);
        std::size_t nlen = std::strlen(m->name), vlen = std::strlen(value);
        w += std::snprintf(w, 16, "%zu %zu\n", nlen, vlen);
        std::memcpy(w, m->name, nlen);
        std::memcpy(w + nlen, value, vlen);
        w += nlen + vlen;
        *w++ = '\n';
    }
    *size = static_cast<std::size_t>(w - out);
    return out;
}
