// The front door: reads the request's form data and cookies into the global
// lists, answers lookups by name, and releases it all.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/internal.h"

vyxlist *vyx_Formdata = nullptr;
vyxlist *vyx_Cookies = nullptr;
// The writable copies of the query string or body, and of the cookie header,
// that vyx_Formdata and vyx_Cookies point into. Released with their lists.
static char *vyx_Buf = nullptr;
static char *vyx_Cookiebuf = nullptr;
// A relaxed request's body of no form type, kept as sent for vyx_body().
// Released with the form data.
static char *vyx_Body = nullptr;
static std::size_t vyx_Bodysize = 0;
// The blocks that hold the texts of a spooled multipart body.
static char *vyx_Parts = nullptr;

RequestBuffers vyx_request_buffers() noexcept
{
    return {vyx_Buf, vyx_Cookiebuf};
}

int vyx_init(void)
{
    if (vyx_initenv() != 0 || vyx_initformdata() != 0 || vyx_initcookies() != 0)
        return -1;
    return 0;
}

// The announced body size, or the code that refuses it. The size must fit
// in 32 bits: a larger or negative number is refused outright rather than
// truncated, which would silently read a different, shorter body.
static Err body_length(const char *field, std::size_t *len) noexcept
{
    if (!field)
        return Err::BadLength;
    int saved = errno;
    errno = 0;
    long v = std::strtol(field, nullptr, 10);
    bool out_of_range = errno == ERANGE;
    errno = saved;
    if (out_of_range || v < 0 || static_cast<unsigned long>(v) > UINT32_MAX)
        return Err::MaxData;
    if (v == 0) // "0", "", and text that is no number at all
        return Err::BadLength;
    // Unsigned, as the length is: a negative setting lifts the limit to
    // the 32-bit range instead of refusing everything.
    if (static_cast<unsigned long>(v) >
        static_cast<std::uint32_t>(vyx_def_maxdata))
        return Err::MaxData;
    // The buffer needs one byte more for the terminator; on a platform where
    // that byte would wrap the size, the body is too large for it.
    if (static_cast<unsigned long>(v) >= SIZE_MAX)
        return Err::MaxData;
    *len = static_cast<std::size_t>(v);
    return Err::None;
}

// The form text of a GET: a copy of the query string in vyx_Buf, or no text
// (vyx_Buf stays NULL) when there is no query string. Returns 0 or -1.
static int read_query(void) noexcept
{
    if (!vyx_Env->query_string)
        return 0;
    vyx_Buf = vyx_strdup(vyx_Env->query_string);
    if (!vyx_Buf) {
        set_error(Err::System);
        return -1;
    }
    return 0;
}

// A length that announces no body: unset, empty or a number that is 0.
// Text that is no number at all does not count; it stays a bad length.
static bool no_body(const char *field) noexcept
{
    if (!field || !*field)
        return true;
    char *stop = nullptr;
    int saved = errno;
    errno = 0;
    long v = std::strtol(field, &stop, 10);
    bool number = stop != field && errno != ERANGE;
    errno = saved;
    return number && v == 0;
}

// Whether we read a body of this type. By default only exactly the
// urlencoded type: a charset or other parameter is an encoding we do not
// decode, and the letter case is part of the match. The settings widen that;
// a multipart type gives its boundary (a view into the environment), and a
// body that is no form at all sets *raw.
static Err body_type(const char *type, std::string_view *boundary,
                     bool *raw) noexcept
{
    constexpr std::string_view urlencoded = "application/x-www-form-urlencoded";
    if (type && type == urlencoded)
        return Err::None;
    MediaType m = vyx_mediatype(type);
    // Relaxed, the parameters (a charset) are ignored: bytes stay bytes.
    if (vyx_def_relaxed && equal_nocase(m.type, urlencoded))
        return Err::None;
    if (vyx_def_multipart && equal_nocase(m.type, "multipart/form-data")) {
        *boundary = vyx_boundary(m.params);
        return boundary->empty() ? Err::UnknownType : Err::None;
    }
    // An upload the program did not opt into stays refused: taking it whole
    // as one opaque body would hide that the form's fields went unread.
    if (vyx_def_relaxed && !equal_nocase(m.type, "multipart/form-data")) {
        *raw = true;
        return Err::None;
    }
    return Err::UnknownType;
}

// The body of a POST (or of a relaxed PUT, PATCH or DELETE), read into
// vyx_Buf (which stays NULL when a relaxed request announces no body): its
// length and, for a multipart body, its boundary; *raw when it is no form.
// Returns 0 or -1.
static int read_body(std::size_t *size, std::string_view *boundary,
                     bool *raw) noexcept
{
    // Browsers post a form of nothing but unticked boxes with no body.
    if (vyx_def_relaxed && no_body(vyx_Env->content_length))
        return 0;
    Err e = body_type(vyx_Env->content_type, boundary, raw);
    if (e != Err::None) {
        set_error(e);
        vyx_setdetail("CONTENT_TYPE \"%.100s\" is not a type read here",
                      printable(vyx_Env->content_type));
        return -1;
    }
    std::size_t len = 0;
    e = body_length(vyx_Env->content_length, &len);
    if (e != Err::None) {
        set_error(e);
        vyx_setdetail(e == Err::MaxData
                          ? "CONTENT_LENGTH \"%.40s\" is over vyx_def_maxdata"
                          : "CONTENT_LENGTH \"%.40s\" is no length above 0",
                      printable(vyx_Env->content_length));
        return -1;
    }
    *size = len;
    // Spooled, a multipart body is read as it is parsed.
    if (!boundary->empty() && vyx_def_spool != 0)
        return 0;
    vyx_Buf = static_cast<char *>(vyx_malloc(len + 1));
    if (!vyx_Buf) {
        set_error(Err::System);
        return -1;
    }
    // One read of exactly the announced size: whatever follows on standard
    // input is not ours to consume.
    std::size_t got = std::fread(vyx_Buf, 1, len, stdin);
    if (got != len) {
        set_error(Err::ReadError);
        vyx_setdetail("the body ended after %zu of %zu bytes", got, len);
        return -1;
    }
    vyx_Buf[len] = '\0';
    return 0;
}

// Relaxed, these carry a body as POST does: the methods a JSON API is
// called with. Matched byte for byte, as GET and POST are.
static bool body_method(const char *method) noexcept
{
    constexpr std::array<std::string_view, 3> methods = {"PUT", "PATCH",
                                                         "DELETE"};
    for (std::string_view m : methods)
        if (method == m)
            return true;
    return false;
}

// The body was no form: it becomes vyx_body()'s, and the form is read from
// the query string instead. Returns 0 or -1.
static int keep_body(std::size_t len) noexcept
{
    vyx_Body = vyx_Buf;
    vyx_Bodysize = len;
    vyx_Buf = nullptr;
    vyx_Formdata->source = 2;
    return read_query();
}

static std::size_t read_stdin(void *, char *buf, std::size_t n) noexcept
{
    return std::fread(buf, 1, n, stdin);
}

// A multipart body read from stdin as it arrives, its large files spooled.
static int read_spooled(std::size_t len, std::string_view boundary) noexcept
{
    if (vyx_def_spool < 0) {
        errno = EINVAL;
        set_error(Err::System);
        vyx_setdetail(
            "vyx_def_spool is %d: it must be 0 (off) or a size in "
            "bytes",
            vyx_def_spool);
        return -1;
    }
    return vyx_streammultipart(vyx_Formdata, vyx_Files, {read_stdin, nullptr},
                               len, boundary,
                               static_cast<std::size_t>(vyx_def_spool),
                               &vyx_Parts);
}

int vyx_initformdata(void)
{
    if (vyx_Formdata) {
        set_error(Err::InitTwice);
        return -1;
    }
    vyx_Formdata = vyx_newlist();
    if (!vyx_Formdata)
        return -1;
    if (vyx_def_multipart && !(vyx_Files = vyx_newlist()))
        return -1;
    // From here on the list stays, even empty, until vyx_freeformdata(), so
    // that a repeated call is refused with code 2 whatever happened.
    if (!vyx_Env) {
        set_error(Err::NotInit);
        return -1;
    }
    const char *method = vyx_Env->request_method;
    if (!method) {
        set_error(Err::NoMethod);
        return -1;
    }
    // Methods are matched byte for byte: by default HEAD carries no form and
    // "get" is no method at all. Relaxed, HEAD is answered like GET (curl -I,
    // uptime monitors), so it is read like GET.
    int read;
    std::size_t len = 0;
    std::string_view boundary;
    bool raw = false;
    if (std::strcmp(method, "GET") == 0 ||
        (vyx_def_relaxed && std::strcmp(method, "HEAD") == 0)) {
        vyx_Formdata->source = 2;
        read = read_query();
    } else if (std::strcmp(method, "POST") == 0 ||
               (vyx_def_relaxed && body_method(method))) {
        vyx_Formdata->source = 1;
        read = read_body(&len, &boundary, &raw);
    } else {
        set_error(Err::BadMethod);
        vyx_refused_unread(vyx_Env->content_length);
        return -1;
    }
    if (read != 0) {
        if (vyxerrno == static_cast<int>(Err::UnknownType) ||
            vyxerrno == static_cast<int>(Err::MaxData))
            vyx_refused_unread(vyx_Env->content_length);
        return -1;
    }
    if (raw && keep_body(len) != 0)
        return -1;
    if (!boundary.empty() && vyx_def_spool != 0)
        return read_spooled(len, boundary);
    if (!vyx_Buf) // no query string, or no body: an empty form
        return 0;
    if (!boundary.empty())
        return vyx_parsemultipart(vyx_Formdata, vyx_Files, vyx_Buf, len,
                                  boundary);
    return vyx_parsecgibuf(vyx_Formdata, vyx_Buf);
}

int vyx_initcookies(void)
{
    if (!vyx_Env) {
        set_error(Err::NotInit);
        return -1;
    }
    const char *header = vyx_Env->http_cookie;
    // No header keeps what an earlier call read.
    if (!header || !*header)
        return 0;
    vyx_freecookies();
    vyx_Cookies = vyx_newlist();
    vyx_Cookiebuf = vyx_strdup(header);
    if (!vyx_Cookiebuf) {
        set_error(Err::System);
        return -1;
    }
    // A list that could not be made is reported by the parser (code 14).
    return vyx_parsecookiebuf(vyx_Cookies, vyx_Cookiebuf);
}

// The value slots hold the texts' addresses; only their static type differs.
static const char **as_texts(void **values) noexcept
{
    return static_cast<const char **>(static_cast<void *>(values));
}

const char *vyx_getvalue(const char *name)
{
    return static_cast<const char *>(vyx_getnodevalue(vyx_Formdata, name));
}

const char **vyx_getvalues(int *count, const char *name)
{
    return as_texts(vyx_getnodevalues(vyx_Formdata, count, name));
}

const char *vyx_getcookie(const char *name)
{
    return static_cast<const char *>(vyx_getnodevalue(vyx_Cookies, name));
}

const char **vyx_getcookies(int *count, const char *name)
{
    return as_texts(vyx_getnodevalues(vyx_Cookies, count, name));
}

const char *vyx_body(size_t *size)
{
    if (size)
        *size = vyx_Body ? vyx_Bodysize : 0;
    return vyx_Body;
}

static void release(vyxlist *&list, char *&buf) noexcept
{
    if (list) {
        vyx_freedata(list);
        std::free(list);
        list = nullptr;
    }
    std::free(buf);
    buf = nullptr;
}

void vyx_freeformdata(void)
{
    vyx_refused_unread(nullptr);
    vyx_releasefiles();
    release(vyx_Formdata, vyx_Buf);
    std::free(vyx_Body);
    vyx_Body = nullptr;
    vyx_Bodysize = 0;
    vyx_freechain(&vyx_Parts);
}

void vyx_freecookies(void)
{
    release(vyx_Cookies, vyx_Cookiebuf);
}

void vyx_freeall(void)
{
    vyx_freeenv();
    vyx_freeformdata();
    vyx_freecookies();
}
