// String helpers that hand out new memory, and the allocation seam that every
// request for memory in the library goes through.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {
// Test seam state: allocations left before the one that fails (0 = never),
// allocations made since the seam was last set, and the last request's size.
int fail_countdown = 0;
int alloc_calls = 0;
std::size_t last_size = 0;
} // namespace

static bool alloc_should_fail(std::size_t size) noexcept
{
    ++alloc_calls;
    last_size = size;
    if (fail_countdown > 0 && --fail_countdown == 0) {
        errno = ENOMEM;
        return true;
    }
    return false;
}

void *vyx_malloc(std::size_t size) noexcept
{
    return alloc_should_fail(size) ? nullptr : std::malloc(size);
}

void *vyx_calloc(std::size_t n, std::size_t size) noexcept
{
    // The product is only recorded for tests; calloc itself checks overflow.
    return alloc_should_fail(n * size) ? nullptr : std::calloc(n, size);
}

int vyx_fail_alloc_at(int n) noexcept
{
    int made = alloc_calls;
    alloc_calls = 0;
    fail_countdown = n > 0 ? n : 0;
    return made;
}

std::size_t vyx_last_alloc_size() noexcept
{
    return last_size;
}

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
    std::size_t n = std::strlen(s) + 1;
    char *r = static_cast<char *>(vyx_malloc(n));
    if (r)
        std::memcpy(r, s, n);
    return r;
}
