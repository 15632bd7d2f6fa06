// The names the lookup benchmarks fill their lists with and look up: the
// largest list a request may bring, and as many names that are not in it.
#ifndef VYX_BENCH_NAMES_H
#define VYX_BENCH_NAMES_H

#include <cstdio>
#include <string>
#include <vector>

namespace benchnames {

constexpr int pairs = 1000;

// "PREFIX0" .. "PREFIX999".
inline std::vector<std::string> names(const char *prefix)
{
    std::vector<std::string> v;
    char buf[32];
    for (int i = 0; i < pairs; ++i) {
        std::snprintf(buf, sizeof buf, "%s%d", prefix, i);
        v.emplace_back(buf);
    }
    return v;
}

inline const std::vector<std::string> present = names("field_");
inline const std::vector<std::string> absent = names("missing_");

} // namespace benchnames

#endif
