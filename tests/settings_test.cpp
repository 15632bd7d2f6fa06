// The vyx_def_ registry and the C++ face's options: every setting a request
// is read with is an option of vyx.hpp, with the library's own default, and
// a request read with options puts every setting back.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support.h"
#include "vyx.hpp"

namespace {

struct RegistryRow {
    std::string_view name;
    int *global;
    int fallback;
};
#define VYX_REGISTRY_ROW(type, name, value) {#name, &vyx_def_##name, value},
constexpr RegistryRow registry[] = {VYX_SETTINGS(VYX_REGISTRY_ROW)};
#undef VYX_REGISTRY_ROW

// Settings of the lists a program makes itself, and of its sessions, not of
// how a request is read: options leaves them to the program.
constexpr std::string_view not_options[] = {"hcontrol", "mincount",
                                            "session_days", "session_idle",
                                            "session_max"};

const vyx::detail::option_row *option_of(const int *global)
{
    for (const auto &row : vyx::detail::option_rows)
        if (row.global == global)
            return &row;
    return nullptr;
}

using Settings = vyxtest::FreshLibrary;

// A setting added to the registry and not to options (or the other way
// round), or an options default that strays from the library's, fails here.
TEST_F(Settings, OptionsCoverTheRegistryWithItsDefaults)
{
    const vyx::options defaults{};
    std::size_t covered = 0;
    for (const RegistryRow &r : registry) {
        const auto *row = option_of(r.global);
        bool left_out = std::find(std::begin(not_options),
                                  std::end(not_options),
                                  r.name) != std::end(not_options);
        EXPECT_NE(row != nullptr, left_out)
            << "vyx_def_" << r.name
            << ": a row of vyx::detail::option_rows, or one of not_options";
        if (!row)
            continue;
        ++covered;
        EXPECT_EQ(row->from(defaults), r.fallback) << "vyx_def_" << r.name;
    }
    EXPECT_EQ(covered, vyx::detail::option_count)
        << "an option whose global is not in VYX_SETTINGS";
    EXPECT_EQ(covered + std::size(not_options), std::size(registry));
}

// Each option reaches its own setting while the request is read, and every
// setting of the registry is as the program left it afterwards.
TEST_F(Settings, ScopedSettingsSetEachOptionAndPutEverythingBack)
{
    vyx::options o;
    o.relaxed = true;
    o.multipart = true;
    o.max_data = 70001;
    o.max_count = 70002;
    o.spool = 70003;
    const struct {
        const int *global;
        int want;
    } set[] = {
        {&vyx_def_relaxed, 1},     {&vyx_def_multipart, 1},
        {&vyx_def_maxdata, 70001}, {&vyx_def_maxcount, 70002},
        {&vyx_def_spool, 70003},
    };
    int before = -5000;
    for (const RegistryRow &r : registry)
        *r.global = before--;
    {
        vyx::detail::scoped_settings with(o);
        for (const auto &s : set)
            EXPECT_EQ(*s.global, s.want);
    }
    before = -5000;
    for (const RegistryRow &r : registry)
        EXPECT_EQ(*r.global, before--) << "vyx_def_" << r.name;
}

} // namespace
