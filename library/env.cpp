// Capture of the CGI environment variables into one record.
#include <cstdlib>
#include <cstring>

#include "internal.h"

vyxEnv *vyx_Env = nullptr;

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
    vyxEnv &e = *vyx_Env;
    e.auth_type = vyx_getenv("AUTH_TYPE");
    e.content_length = vyx_getenv("CONTENT_LENGTH");
    e.content_type = vyx_getenv("CONTENT_TYPE");
    e.document_root = vyx_getenv("DOCUMENT_ROOT");
    e.gateway_interface = vyx_getenv("GATEWAY_INTERFACE");
    e.http_accept = vyx_getenv("HTTP_ACCEPT");
    e.http_cookie = vyx_getenv("HTTP_COOKIE");
    e.http_pragma = vyx_getenv("HTTP_PRAGMA");
    e.http_user_agent = vyx_getenv("HTTP_USER_AGENT");
    e.path_info = vyx_getenv("PATH_INFO");
    e.path_translated = vyx_getenv("PATH_TRANSLATED");
    e.query_string = vyx_getenv("QUERY_STRING");
    e.remote_addr = vyx_getenv("REMOTE_ADDR");
    e.remote_host = vyx_getenv("REMOTE_HOST");
    e.remote_ident = vyx_getenv("REMOTE_IDENT");
    e.remote_port = vyx_getenv("REMOTE_PORT");
    e.remote_user = vyx_getenv("REMOTE_USER");
    e.request_method = vyx_getenv("REQUEST_METHOD");
    e.request_uri = vyx_getenv("REQUEST_URI");
    e.script_filename = vyx_getenv("SCRIPT_FILENAME");
    e.script_name = vyx_getenv("SCRIPT_NAME");
    e.server_admin = vyx_getenv("SERVER_ADMIN");
    e.server_name = vyx_getenv("SERVER_NAME");
    e.server_port = vyx_getenv("SERVER_PORT");
    e.server_protocol = vyx_getenv("SERVER_PROTOCOL");
    e.server_software = vyx_getenv("SERVER_SOFTWARE");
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
