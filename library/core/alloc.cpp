// The allocation seam: every request for memory in the library goes through
// here, so that tests can make any one of them fail.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"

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

void vyx_freechain(char **chain) noexcept
{
    while (*chain) {
        char *block = *chain;
        std::memcpy(chain, block, sizeof *chain);
        std::free(block);
    }
}
