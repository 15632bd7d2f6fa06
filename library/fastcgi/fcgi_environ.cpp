// What every request starts from: the process's own variables (every
// request variable taken out of them) and the settings the program had;
// and a request's parameters as the environment on top of those variables.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "fastcgi/fcgi.h"

using namespace fcgi;

namespace {

// Names the process environment may carry that belong to a request besides
// the CGI variables and the HTTP_ headers. All of them are left out of the
// process's own variables, so that a request never inherits one it did not
// send.
constexpr const char *more_request_names[] = {"HTTPS", "REDIRECT_STATUS"};

char **base_env = nullptr; // the process's own variables

// What the program had before its first request.
struct ProgramSettings {
#define VYX_SETTING_FIELD(type, name, value) type name;
    VYX_SETTINGS(VYX_SETTING_FIELD)
#undef VYX_SETTING_FIELD
};
ProgramSettings program_settings{};

} // namespace

static bool is_request_name(const char *var) noexcept
{
    if (std::strncmp(var, "HTTP_", 5) == 0)
        return true;
    std::size_t n = std::strcspn(var, "=");
    auto is = [var, n](const char *name) {
        return std::strlen(name) == n && std::memcmp(name, var, n) == 0;
    };
    for (const CgiVariable &v : cgi_table)
        if (is(v.name))
            return true;
    for (const char *name : more_request_names)
        if (is(name))
            return true;
    return false;
}

bool fcgi::environment_saved() noexcept
{
    return base_env != nullptr;
}

bool fcgi::save_environment() noexcept
{
    std::size_t n = 0, bytes = 0;
    for (char **e = environ; e && *e; ++e)
        if (!is_request_name(*e)) {
            ++n;
            bytes += std::strlen(*e) + 1;
        }
    char **arr = static_cast<char **>(
        vyx_malloc((n + 1) * sizeof(char *) + bytes));
    if (!arr)
        return false;
    char *text = reinterpret_cast<char *>(arr + n + 1);
    std::size_t i = 0;
    for (char **e = environ; e && *e; ++e)
        if (!is_request_name(*e)) {
            std::size_t len = std::strlen(*e) + 1;
            std::memcpy(text, *e, len);
            arr[i++] = text;
            text += len;
        }
    arr[i] = nullptr;
    base_env = arr;
    return true;
}

// Pairs that getenv could not find as sent are dropped: an empty name, or
// one holding '=' or a zero byte. So is HTTP_PROXY, which is only ever a
// visitor's "Proxy:" header: the many HTTP clients that take their proxy
// from that variable would send the program's own requests through the
// visitor's proxy.
static bool usable_name(const char *name, std::size_t nl) noexcept
{
    constexpr std::string_view proxy = "HTTP_PROXY";
    return nl > 0 && !std::memchr(name, '=', nl) && !std::memchr(name, 0, nl) &&
           std::string_view(name, nl) != proxy;
}

// Rewrites the raw parameters in place as "NAME=VALUE" texts and makes them,
// followed by the process's own variables, the environment. In place works
// because a pair never grows: its two length bytes (at least) make room for
// the '=' and the terminator, so every text ends before the next raw pair
// begins. A value holding a zero byte ends there; it never starts another
// variable, as the texts are found by the pointers set here, not by walking.
// Null on a malformed list or without memory.
char **fcgi::request_environment(char *params, std::size_t params_len) noexcept
{
    std::size_t count = 0;
    auto count_one = [&](const char *n, std::size_t nl, const char *,
                         std::size_t) { count += usable_name(n, nl); };
    if (!each_pair(params, params_len, count_one))
        return nullptr;
    std::size_t base = 0;
    while (base_env[base])
        ++base;
    char **env = static_cast<char **>(
        vyx_malloc((count + base + 1) * sizeof(char *)));
    if (!env)
        return nullptr;
    std::size_t i = 0;
    char *out = params;
    each_pair(params, params_len,
              [&](const char *name, std::size_t nl, const char *value,
                  std::size_t vl) {
                  if (!usable_name(name, nl))
                      return;
                  std::memmove(out, name, nl);
                  out[nl] = '=';
                  std::memmove(out + nl + 1, value, vl);
                  out[nl + 1 + vl] = '\0';
                  env[i++] = out;
                  out += nl + vl + 2;
              });
    for (std::size_t b = 0; b < base; ++b)
        env[i++] = base_env[b];
    env[i] = nullptr;
    environ = env;
    return env;
}

void fcgi::program_environment() noexcept
{
    environ = base_env;
}

void fcgi::remember_settings() noexcept
{
#define VYX_SAVE_SETTING(type, name, value)                                    \
    program_settings.name = vyx_def_##name;
    VYX_SETTINGS(VYX_SAVE_SETTING)
#undef VYX_SAVE_SETTING
}

// Everything a request may leave in the library goes back to how the program
// had it before its first vyx_accept(): a visitor never sees the previous
// visitor's data, error or settings, even when the program forgot
// vyx_freeall() on an error path. A new global of the library belongs here
// (a new setting, in VYX_SETTINGS).
void fcgi::reset_library() noexcept
{
    vyx_freeall();
    vyxerrno = 0;
    vyxsyserr = 0;
#define VYX_RESTORE_SETTING(type, name, value)                                 \
    vyx_def_##name = program_settings.name;
    VYX_SETTINGS(VYX_RESTORE_SETTING)
#undef VYX_RESTORE_SETTING
}
