// Capture of the CGI environment variables into one record.
#include <cstdlib>
#include <cstring>
#include <iterator>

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
    // Unrolled, the table costs no more than 26 lines of assignments.
#pragma GCC unroll 26
    for (const CgiVariable &v : cgi_table)
        vyx_Env->*v.field = vyx_getenv(v.name);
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
