// Small helpers shared by the fuzz targets.
#ifndef VYX_FUZZ_SUPPORT_H
#define VYX_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A failed property is a crash for libFuzzer, with the reason on stderr.
#define FUZZ_CHECK(cond)                                                       \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,        \
                         __LINE__, #cond);                                     \
            std::abort();                                                      \
        }                                                                      \
    } while (0)

// The input as a writable, terminated text in its own heap block, so that
// AddressSanitizer sees any read or write past its end.
class FuzzText {
public:
    FuzzText(const uint8_t *data, size_t size)
        : size_(size), p_(static_cast<char *>(std::malloc(size + 1)))
    {
        std::memcpy(p_, data, size);
        p_[size] = '\0';
    }
    ~FuzzText() { std::free(p_); }
    FuzzText(const FuzzText &) = delete;
    FuzzText &operator=(const FuzzText &) = delete;
    char *get() { return p_; }
    size_t size() const { return size_; }

private:
    size_t size_;
    char *p_;
};

#endif
