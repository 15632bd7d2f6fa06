// Capture of the CGI environment variables into one record.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include <unistd.h>

#include "core/internal.h"

vyxEnv *vyx_Env = nullptr;

constexpr CgiVariable cgi_table[26] = {
    {"AUTH_TYPE", &vyxEnv::auth_type},
    {"CONTENT_LENGTH", &vyxEnv::content_length},
    {"CONTENT_TYPE", &vyxEnv::content_type},
    {"DOCUMENT_ROOT", &vyxEnv::document_root},
    {"GATEWAY_INTERFACE", &vyxEnv::gateway_interface},
    {"HTTP_ACCEPT", &vyxEnv::http_accept},
    {"HTTP_COOKIE", &vyxEnv::http_cookie},
    {"HTTP_PRAGMA", &vyxEnv::http_pragma},
    {"HTTP_USER_AGENT", &vyxEnv::http_user_agent},
    {"PATH_INFO", &vyxEnv::path_info},
    {"PATH_TRANSLATED", &vyxEnv::path_translated},
    {"QUERY_STRING", &vyxEnv::query_string},
    {"REMOTE_ADDR", &vyxEnv::remote_addr},
    {"REMOTE_HOST", &vyxEnv::remote_host},
    {"REMOTE_IDENT", &vyxEnv::remote_ident},
    {"REMOTE_PORT", &vyxEnv::remote_port},
    {"REMOTE_USER", &vyxEnv::remote_user},
    {"REQUEST_METHOD", &vyxEnv::request_method},
    {"REQUEST_URI", &vyxEnv::request_uri},
    {"SCRIPT_FILENAME", &vyxEnv::script_filename},
    {"SCRIPT_NAME", &vyxEnv::script_name},
    {"SERVER_ADMIN", &vyxEnv::server_admin},
    {"SERVER_NAME", &vyxEnv::server_name},
    {"SERVER_PORT", &vyxEnv::server_port},
    {"SERVER_PROTOCOL", &vyxEnv::server_protocol},
    {"SERVER_SOFTWARE", &vyxEnv::server_software},
};
static_assert(sizeof(vyxEnv) == std::size(cgi_table) * sizeof(const char *),
              "every field of the record has its variable");

namespace {
// Every absent variable points here, so a program may compare a field with
// "" and never meets NULL. Never written: the fields are const char *.
constexpr char empty_text[] = "";

constexpr bool upper(char c) { return c >= 'A' && c <= 'Z'; }

// The table's names grouped by length, so that capture reads the
// environment once: an entry's name is compared only with the names of its
// length (at most eight), and one longer than all of them with none.
// Twenty-six getenv calls would read the whole environment each.
constexpr std::size_t longest_name = [] {
    std::size_t n = 0;
    for (const CgiVariable &v : cgi_table)
        n = std::max(n, std::string_view(v.name).size());
    return n;
}();

struct ByLength {
    // The names of length n are order[first[n]] .. order[first[n + 1] - 1].
    std::array<std::uint8_t, longest_name + 2> first{};
    std::array<std::uint8_t, std::size(cgi_table)> order{};
};

static_assert([] {
    for (const CgiVariable &v : cgi_table)
        if (!upper(v.name[0]) || !upper(v.name[1]))
            return false;
    return true;
}(), "every name starts with two capital letters");

constexpr ByLength by_length = [] {
    ByLength b{};
    for (const CgiVariable &v : cgi_table)
        ++b.first[std::string_view(v.name).size() + 1];
    for (std::size_t n = 1; n < b.first.size(); ++n)
        b.first[n] += b.first[n - 1];
    auto next = b.first;
    for (std::size_t i = 0; i < std::size(cgi_table); ++i)
        b.order[next[std::string_view(cgi_table[i].name).size()]++] =
            static_cast<std::uint8_t>(i);
    return b;
}();

// The names' first two letters: for a first letter A..Z, the second
// letters (bit c - 'A') some name has after it. Most of a process's own
// variables (PATH, HOME, LANG, SHELL...) fail this without being read
// further.
constexpr std::array<std::uint32_t, 26> second_letters = [] {
    std::array<std::uint32_t, 26> t{};
    for (const CgiVariable &v : cgi_table)
        t[v.name[0] - 'A'] |= std::uint32_t{1} << (v.name[1] - 'A');
    return t;
}();

// The field an environment entry "NAME=value" sets, or nullptr for a name
// that is none of the table's (or an entry with no '=').
const char *vyxEnv::*field_of(const char *entry, const char **value) noexcept
{
    if (!upper(entry[0]) || !upper(entry[1]) ||
        !(second_letters[entry[0] - 'A'] >> (entry[1] - 'A') & 1))
        return nullptr;
    std::size_t n = 2;
    while (n <= longest_name && entry[n] != '=' && entry[n] != '\0')
        ++n;
    if (n > longest_name || entry[n] != '=')
        return nullptr;
    for (unsigned i = by_length.first[n]; i < by_length.first[n + 1]; ++i) {
        const CgiVariable &v = cgi_table[by_length.order[i]];
        // The lengths agree; a byte loop, since names this short cost less
        // compared here than through a call into libc.
        std::size_t k = 0;
        while (k < n && entry[k] == v.name[k])
            ++k;
        if (k == n) {
            *value = entry + n + 1;
            return v.field;
        }
    }
    return nullptr;
}
} // namespace

const char *vyx_getenv(const char *name)
{
    // getenv(NULL) is undefined; an unnamed variable is simply not set.
    const char *v = name ? std::getenv(name) : nullptr;
    return v ? v : empty_text;
}

int vyx_initenv(void)
{
    // A second capture replaces the record; the old one has no other owner.
    std::free(vyx_Env);
    vyx_Env = static_cast<vyxEnv *>(vyx_malloc(sizeof(vyxEnv)));
    if (!vyx_Env) {
        set_error(Err::System);
        return -1;
    }
    for (const CgiVariable &v : cgi_table)
        vyx_Env->*v.field = nullptr;
    // As getenv() would, the first entry of a name counts; environ is the
    // request's own under FastCGI, which swaps it.
    for (char **e = environ; e && *e; ++e) {
        const char *value;
        if (const char *vyxEnv::*field = field_of(*e, &value))
            if (!(vyx_Env->*field))
                vyx_Env->*field = value;
    }
    for (const CgiVariable &v : cgi_table)
        if (!(vyx_Env->*v.field))
            vyx_Env->*v.field = empty_text;
    return 0;
}

void vyx_freeenv(void)
{
    std::free(vyx_Env);
    vyx_Env = nullptr;
}

int vyx_accept_image(void)
{
    if (!vyx_Env || !vyx_Env->http_accept) {
        set_error(Err::NotInit);
        return -1;
    }
    return std::strstr(vyx_Env->http_accept, "image") ? 1 : 0;
}
