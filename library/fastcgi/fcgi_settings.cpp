// The process settings: the VYX_ variables of the environment, read once at
// the first vyx_accept() from the one table in fcgi.h, and what the
// environment holds that vyx will not use, said rather than ignored.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "fastcgi/fcgi.h"

using namespace fcgi;

int fcgi::bad_setting(const char *name, const char *value, const char *why,
                      int err) noexcept
{
    std::fprintf(stderr, "vyx: %s=%s: %s\n", name, value, why);
    errno = err;
    set_error(Err::System);
    return -1;
}

bool fcgi::parse_number(const char *s, long low, long high, long *out) noexcept
{
    long v = 0;
    if (!*s)
        return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9')
            return false;
        v = v * 10 + (*s - '0');
        if (v > high)
            return false;
    }
    if (v < low)
        return false;
    *out = v;
    return true;
}

// A user or group by number (digits only) or by name, as the system's
// databases know it; false after the one line.
static bool owner_id(const ProcessSetting &s, const char *v, long *out) noexcept
{
    long n = 0;
    if (parse_number(v, 0, 0x7ffffffe, &n)) {
        *out = n;
        return true;
    }
    bool user = s.kind == SettingKind::User;
    char buf[4096];
    int err = 0;
    if (user) {
        passwd pw, *found = nullptr;
        err = getpwnam_r(v, &pw, buf, sizeof buf, &found);
        if (found) {
            *out = static_cast<long>(pw.pw_uid);
            return true;
        }
    } else {
        group gr, *found = nullptr;
        err = getgrnam_r(v, &gr, buf, sizeof buf, &found);
        if (found) {
            *out = static_cast<long>(gr.gr_gid);
            return true;
        }
    }
    bad_setting(s.name, v, user ? "no such user" : "no such group",
                err ? err : ENOENT);
    return false;
}

// A wrong setting is said once on stderr, naming it, and the first
// vyx_accept() fails with code 1: a service that cannot start must not look
// as if it ended well. Empty counts as unset.
static bool read_one(const ProcessSetting &s, ProcessSettings *out) noexcept
{
    const char *v = std::getenv(s.name);
    bool set = v && *v;
    switch (s.kind) {
    case SettingKind::Address: // both checked by opening them, later
    case SettingKind::File:
        out->*s.given = set ? v : nullptr;
        return true;
    case SettingKind::Number: {
        out->*s.number = s.fallback;
        if (!set || parse_number(v, s.low, s.high, &(out->*s.number)))
            return true;
        char why[64];
        std::snprintf(why, sizeof why, "not a whole number from %ld to %ld",
                      s.low, s.high);
        bad_setting(s.name, v, why, EINVAL);
        return false;
    }
    case SettingKind::Mode: {
        out->*s.number = s.fallback;
        if (!set)
            return true;
        long v8 = 0;
        const char *p = v;
        for (; *p >= '0' && *p <= '7' && v8 <= s.high; ++p)
            v8 = v8 * 8 + (*p - '0');
        if (*p || p - v > 4 || v8 < s.low || v8 > s.high) {
            bad_setting(s.name, v, "not octal digits from 0 to 0777", EINVAL);
            return false;
        }
        out->*s.number = v8;
        return true;
    }
    case SettingKind::User:
    case SettingKind::Group:
        out->*s.number = s.fallback;
        return !set || owner_id(s, v, &(out->*s.number));
    case SettingKind::Path:
    case SettingKind::Log: {
        char(&text)[256] = out->*s.text;
        text[0] = '\0';
        if (!set)
            return true;
        bool log = s.kind == SettingKind::Log;
        if ((v[0] != '/' && !(log && std::strcmp(v, "-") == 0)) ||
            std::strlen(v) >= sizeof text) {
            bad_setting(s.name, v,
                        log ? "not a path starting with / (255 bytes at "
                              "most), nor - for standard error"
                            : "not a path starting with / (255 bytes at most)",
                        EINVAL);
            return false;
        }
        std::strcpy(text, v);
        return true;
    }
    }
    return false;
}

bool fcgi::read_settings(ProcessSettings *out) noexcept
{
    for (const ProcessSetting &s : process_settings)
        if (!read_one(s, out))
            return false;
    return true;
}

// ---- what the environment holds that vyx will not use ----------------------

namespace {

constexpr std::string_view prefix = "VYX_";

// Names closer than this to a setting are taken for a misspelling of it.
constexpr std::size_t near_distance = 2;
// Longer names are no misspelling of a setting: none is near that long.
constexpr std::size_t longest_compared = 40;

const ProcessSetting *find_setting(std::string_view name) noexcept
{
    for (const ProcessSetting &s : process_settings)
        if (name == s.name)
            return &s;
    return nullptr;
}

// The edit distance of a and b (insertions, deletions, replacements), both
// at most longest_compared bytes: one row at a time.
std::size_t distance(std::string_view a, std::string_view b) noexcept
{
    std::size_t row[longest_compared + 1];
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            std::size_t best = diagonal + (a[i - 1] != b[j - 1]);
            if (above + 1 < best)
                best = above + 1;
            if (row[j - 1] + 1 < best)
                best = row[j - 1] + 1;
            row[j] = best;
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The setting name is a misspelling of, or nullptr when none is near.
const char *nearest_setting(std::string_view name) noexcept
{
    if (name.size() > longest_compared)
        return nullptr;
    const char *best = nullptr;
    std::size_t best_d = near_distance + 1;
    for (const ProcessSetting &s : process_settings) {
        std::string_view n = s.name;
        if (n.size() > longest_compared)
            continue;
        std::size_t d = distance(name, n);
        if (d < best_d) {
            best_d = d;
            best = s.name;
        }
    }
    return best;
}

} // namespace

// A misspelt setting would otherwise leave the program running as CGI,
// answering one request and ending with status 0: under a service manager,
// a clean stop. The lines go out before anything else is said, and never
// stop the program: a name it did not know may be a newer vyx's setting.
void fcgi::warn_unused_settings(bool serving) noexcept
{
    for (char **e = environ; e && *e; ++e) {
        // No substr: its range check would bring in the C++ runtime.
        std::string_view var = *e;
        if (!var.starts_with(prefix))
            continue;
        std::size_t eq = var.find('=');
        if (eq == std::string_view::npos)
            eq = var.size();
        std::string_view name(var.data(), eq);
        bool has_value = eq + 1 < var.size();
        int nl = static_cast<int>(name.size());
        const ProcessSetting *s = find_setting(name);
        if (!s) {
            const char *near = nearest_setting(name);
            if (near)
                std::fprintf(stderr,
                             "vyx: %.*s is not a vyx setting (did you mean "
                             "%s?): ignored\n",
                             nl, name.data(), near);
            else
                std::fprintf(stderr,
                             "vyx: %.*s is not a vyx setting: ignored\n", nl,
                             name.data());
            continue;
        }
        if (!serving && s->needs_socket && has_value)
            std::fprintf(stderr,
                         "vyx: %.*s: ignored: no socket to serve (VYX_LISTEN "
                         "unset), the program runs as CGI\n",
                         static_cast<int>(var.size()), var.data());
    }
}
