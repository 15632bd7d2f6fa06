// Everything a stream received, as a string. Header-only and free of any test
// framework, so that unit tests and fuzz targets share it.
#ifndef VYX_TESTS_MEMSTREAM_H
#define VYX_TESTS_MEMSTREAM_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vyxtest {

// Runs write with a FILE* backed by memory; returns what it wrote there.
template <typename F> std::string capture_stream(F &&write)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    write(f);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

} // namespace vyxtest

#endif
