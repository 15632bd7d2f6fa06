// String helpers that hand out new memory.
#include <cstring>

#include "core/internal.h"

// Builds new strings by measuring the parts, making one allocation of the exact or slightly larger
// size, and copying the bytes in. Joining and path building count a null part as length 0 and give
// null only when nothing usable was passed or memory ran out. Plain copying asserts a non-null
// source instead.
static std::size_t len_or_0(const char *s) noexcept
{
    return s ? std::strlen(s) : 0;
}

char *vyx_stradd(const char *s1, const char *s2)
{
    if (!s1 && !s2)
        return nullptr;
    std::size_t n1 = len_or_0(s1), n2 = len_or_0(s2);
    char *r = static_cast<char *>(vyx_malloc(n1 + n2 + 1));
    if (!r) {
        set_error(Err::System);
        return nullptr;
    }
    std::memcpy(r, s1 ? s1 : "", n1);
    std::memcpy(r + n1, s2 ? s2 : "", n2);
    r[n1 + n2] = '\0';
    return r;
}

char *vyx_mkpath(const char *p, const char *f, const char *x)
{
    if (!p && !f)
        return nullptr;
    // For "etc", "a" and "txt" the size is 3 + 1 + 2 + 4 = 10, which is "etc/a.txt" and its
    // terminator.
    std::size_t np = len_or_0(p), nf = len_or_0(f), nx = len_or_0(x);
    // The separator's byte is counted even when only one of p and f is there.
    std::size_t size = np + nf + 2 + (x ? nx + 1 : 0);
    char *r = static_cast<char *>(vyx_malloc(size));
    if (!r) {
        set_error(Err::System);
        return nullptr;
    }
    char *w = r;
    if (p) {
        std::memcpy(w, p, np);
        w += np;
    }
    if (p && f)
        *w++ = '/';
    if (f) {
        std::memcpy(w, f, nf);
        w += nf;
    }
    if (x) {
        *w++ = '.';
        std::memcpy(w, x, nx);
        w += nx;
    }
    *w = '\0';
    return r;
}

char *vyx_strdup(const char *s)
{
    VYX_ASSERT(s != nullptr);
    std::size_t n = std::strlen(s) + 1;
    char *r = static_cast<char *>(vyx_malloc(n));
    if (r)
        std::memcpy(r, s, n);
    return r;
}
