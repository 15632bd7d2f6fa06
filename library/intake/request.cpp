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
#include "intake/multipart.h"
#include "intake/refusal.h"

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
    const char *step = "capturing the environment";
    if (vyx_initenv() == 0) {
        step = "reading the form";
        if (vyx_initformdata() == 0) {
            step = "reading the cookies";
            if (vyx_initcookies() == 0)
                return 0;
        }
    }
    // Each refusal says what to do; a failure of the system at least says
    // where it struck.
    if (!*vyx_errdetail())
        vyx_setdetail("%s while %s", vyx_strerror(), step);
    return -1;
}

// What CONTENT_LENGTH announces. The size must fit in 32 bits: a larger or
// negative number is refused outright rather than truncated, which would
// silently read a different, shorter body.
struct ContentLength {
    enum Kind {
        None,       // unset, empty or a number that is 0
        NotANumber, // text that is no number at all
        TooLarge,   // negative, beyond 32 bits or beyond this machine's sizes
        Some,       // n bytes, at least 1
    } kind;
    std::size_t n = 0;
};

static ContentLength content_length(const char *field) noexcept
{
    if (!field || !*field)
        return {ContentLength::None};
    char *stop = nullptr;
    int saved = errno;
    errno = 0;
    long v = std::strtol(field, &stop, 10);
    bool out_of_range = errno == ERANGE;
    errno = saved;
    if (stop == field)
        return {ContentLength::NotANumber};
    // The buffer needs one byte more for the terminator; on a platform where
    // that byte would wrap the size, the body is too large for it.
    if (out_of_range || v < 0 || static_cast<unsigned long>(v) > UINT32_MAX ||
        static_cast<unsigned long>(v) >= SIZE_MAX)
        return {ContentLength::TooLarge};
    if (v == 0)
        return {ContentLength::None};
    return {ContentLength::Some, static_cast<std::size_t>(v)};
}

// What a request's body is, decided once from its method, type and length.
enum class BodyKind {
    Query,     // no body: the form is the query string (GET, relaxed HEAD)
    Empty,     // a relaxed body method announcing no body: an empty form
    Form,      // urlencoded, read whole
    Multipart, // multipart/form-data, read whole
    Spooled,   // multipart/form-data, read as it arrives (vyx_def_spool)
    Raw,       // relaxed, of no form type: kept as sent for vyx_body()
};

struct Body {
    BodyKind kind = BodyKind::Query;
    std::size_t size = 0;
    std::string_view boundary; // of a multipart body; a view into vyx_Env
    bool read = false;         // its size bytes are in vyx_Buf already
};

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

// The query string's pairs into the form. Returns 0 or -1.
static int parse_query(void) noexcept
{
    if (read_query() != 0)
        return -1;
    if (!vyx_Buf) // no query string: an empty form
        return 0;
    return vyx_parsecgibuf(vyx_Formdata, vyx_Buf);
}

// Whether we read a body of this type, and as what. By default only exactly
// the urlencoded type: a charset or other parameter is an encoding we do
// not decode, and the letter case is part of the match. The settings widen
// that; a multipart type gives its boundary.
static Err body_type(const char *type, Body *body) noexcept
{
    constexpr std::string_view urlencoded = "application/x-www-form-urlencoded";
    body->kind = BodyKind::Form;
    if (type && type == urlencoded)
        return Err::None;
    MediaType m = vyx_mediatype(type);
    // Relaxed, the parameters (a charset) are ignored: bytes stay bytes.
    if (vyx_def_relaxed && equal_nocase(m.type, urlencoded))
        return Err::None;
    bool upload = equal_nocase(m.type, "multipart/form-data");
    if (vyx_def_multipart && upload) {
        body->boundary = vyx_boundary(m.params);
        body->kind = vyx_def_spool != 0 ? BodyKind::Spooled
                                        : BodyKind::Multipart;
        return body->boundary.empty() ? Err::UnknownType : Err::None;
    }
    // An upload the program did not opt into stays refused: taking it whole
    // as one opaque body would hide that the form's fields went unread.
    if (vyx_def_relaxed && !upload) {
        body->kind = BodyKind::Raw;
        return Err::None;
    }
    return Err::UnknownType;
}

// The byte limit of a body and the setting that sets it.
struct Limit {
    int bytes;
    const char *setting;
};

// The limit of a body of this kind.
static Limit limit_of(BodyKind kind) noexcept
{
    bool upload = kind == BodyKind::Multipart || kind == BodyKind::Spooled;
    return upload && vyx_def_maxupload != 0
               ? Limit{vyx_def_maxupload, "vyx_def_maxupload"}
               : Limit{vyx_def_maxdata, "vyx_def_maxdata"};
}

// Standard input to its end into vyx_Buf, but never more than one byte past
// most: the body of a request that announced no length. *size: the bytes
// read. Returns 0 or -1.
static int read_to_end(std::uint32_t most, std::size_t *size) noexcept
{
    // The data, up to one byte past the limit, and the terminator.
    const std::size_t top = most < SIZE_MAX - 2 ? std::size_t{most} + 2
                                                : SIZE_MAX;
    std::size_t len = 0, cap = 0;
    for (;;) {
        if (cap - len <= 1) {
            std::size_t want = cap ? (cap < top / 2 ? 2 * cap : top) : 4096;
            if (want > top)
                want = top;
            auto *b = static_cast<char *>(vyx_malloc(want));
            if (!b) {
                set_error(Err::System);
                return -1;
            }
            if (len)
                std::memcpy(b, vyx_Buf, len);
            std::free(vyx_Buf);
            vyx_Buf = b;
            cap = want;
        }
        std::size_t n = std::fread(vyx_Buf + len, 1, cap - 1 - len, stdin);
        len += n;
        if (len > most)
            break;
        if (n == 0) {
            if (std::ferror(stdin)) {
                set_error(Err::ReadError);
                vyx_setdetail("the body ended in a read error after %zu bytes",
                              len);
                return -1;
            }
            break;
        }
    }
    vyx_Buf[len] = '\0';
    *size = len;
    return 0;
}

// A relaxed body without CONTENT_LENGTH, where the server marks its end: it
// is read to that end, then decided as one with that length would be. Read
// first, so that no body at all stays an empty form whatever its type.
static int read_unannounced(Body *body) noexcept
{
    Err e = body_type(vyx_Env->content_type, body);
    Limit limit = limit_of(e == Err::None ? body->kind : BodyKind::Raw);
    auto most = static_cast<std::uint32_t>(limit.bytes);
    std::size_t size = 0;
    if (read_to_end(most, &size) != 0)
        return -1;
    if (size == 0) {
        std::free(vyx_Buf);
        vyx_Buf = nullptr;
        body->kind = BodyKind::Empty;
        return 0;
    }
    if (e != Err::None) {
        set_error(e);
        vyx_refuse_type();
        return -1;
    }
    if (size > most) {
        set_error(Err::MaxData);
        vyx_setdetail(
            "the body, sent without CONTENT_LENGTH, is over the "
            "limit of %u bytes set by %s",
            most, limit.setting);
        return -1;
    }
    // Read whole already, an upload is parsed in memory.
    if (body->kind == BodyKind::Spooled)
        body->kind = BodyKind::Multipart;
    body->size = size;
    body->read = true;
    return 0;
}

// The body of a POST (or of a relaxed PUT, PATCH or DELETE): its kind and
// size, or the code that refuses it. Nothing is read yet, but for a body
// without a length whose end the server marks. Returns 0 or -1.
static int decide_body(Body *body) noexcept
{
    ContentLength length = content_length(vyx_Env->content_length);
    // Browsers post a form of nothing but unticked boxes with no body.
    if (vyx_def_relaxed && length.kind == ContentLength::None) {
        const char *field = vyx_Env->content_length;
        if ((!field || !*field) && vyx_body_end_marked())
            return read_unannounced(body);
        body->kind = BodyKind::Empty;
        return 0;
    }
    Err e = body_type(vyx_Env->content_type, body);
    if (e != Err::None) {
        set_error(e);
        vyx_refuse_type();
        return -1;
    }
    Limit limit = limit_of(body->kind);
    // Unsigned, as the length is: a negative setting lifts the limit to
    // the 32-bit range instead of refusing everything.
    auto most = static_cast<std::uint32_t>(limit.bytes);
    const char *field = printable(vyx_Env->content_length);
    if (length.kind == ContentLength::TooLarge ||
        (length.kind == ContentLength::Some && length.n > most)) {
        set_error(Err::MaxData);
        if (field[0] == '-')
            vyx_setdetail("CONTENT_LENGTH \"%.40s\" is negative", field);
        else
            vyx_setdetail(
                "CONTENT_LENGTH \"%.40s\" is over the limit of %u "
                "bytes set by %s",
                field, most, limit.setting);
        return -1;
    }
    if (length.kind != ContentLength::Some) {
        set_error(Err::BadLength);
        if (length.kind == ContentLength::None)
            vyx_setdetail(
                "CONTENT_LENGTH \"%.40s\" is no length above 0; "
                "an empty body is read with vyx_def_relaxed = 1",
                field);
        else
            vyx_setdetail("CONTENT_LENGTH \"%.40s\" is no length above 0",
                          field);
        return -1;
    }
    body->size = length.n;
    return 0;
}

// The body's size bytes into vyx_Buf, with one read of exactly that size:
// whatever follows on standard input is not ours to consume. Returns 0 or
// -1.
static int read_whole(const Body &body) noexcept
{
    if (body.read)
        return 0;
    std::size_t size = body.size;
    vyx_Buf = static_cast<char *>(vyx_malloc(size + 1));
    if (!vyx_Buf) {
        set_error(Err::System);
        return -1;
    }
    std::size_t got = std::fread(vyx_Buf, 1, size, stdin);
    if (got != size) {
        set_error(Err::ReadError);
        vyx_setdetail("the body ended after %zu of %zu bytes", got, size);
        return -1;
    }
    vyx_Buf[size] = '\0';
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

// The body read whole was no form: it becomes vyx_body()'s, and the form is
// read from the query string instead. Returns 0 or -1.
static int keep_body(std::size_t size) noexcept
{
    vyx_Body = vyx_Buf;
    vyx_Bodysize = size;
    vyx_Buf = nullptr;
    vyx_Formdata->source = 2;
    return parse_query();
}

static std::size_t read_stdin(void *, char *buf, std::size_t n) noexcept
{
    return std::fread(buf, 1, n, stdin);
}

// A multipart body read from stdin as it arrives, its large files spooled.
static int read_spooled(const Body &body) noexcept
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
                               body.size, body.boundary,
                               static_cast<std::size_t>(vyx_def_spool),
                               &vyx_Parts);
}

static int read_form(const Body &body) noexcept;

int vyx_initformdata(void)
{
    if (vyx_Formdata) {
        set_error(Err::InitTwice);
        vyx_setdetail(
            "the form is read already: vyx_freeall() (or "
            "vyx_freeformdata()) comes before reading it again");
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
        vyx_setdetail("no environment: vyx_initenv() comes first");
        return -1;
    }
    const char *method = vyx_Env->request_method;
    if (!method) {
        set_error(Err::NoMethod);
        vyx_setdetail("REQUEST_METHOD is not set: this is no CGI request");
        return -1;
    }
    // Methods are matched byte for byte: by default HEAD carries no form and
    // "get" is no method at all. Relaxed, HEAD is answered like GET (curl -I,
    // uptime monitors), so it is read like GET.
    Body body;
    if (std::strcmp(method, "GET") == 0 ||
        (vyx_def_relaxed && std::strcmp(method, "HEAD") == 0)) {
        vyx_Formdata->source = 2;
    } else if (std::strcmp(method, "POST") == 0 ||
               (vyx_def_relaxed && body_method(method))) {
        vyx_Formdata->source = 1;
        if (decide_body(&body) != 0) {
            if (vyxerrno == static_cast<int>(Err::UnknownType) ||
                vyxerrno == static_cast<int>(Err::MaxData))
                vyx_refused_unread(vyx_Env->content_length);
            return -1;
        }
    } else {
        set_error(Err::BadMethod);
        vyx_refuse_method(method);
        vyx_refused_unread(vyx_Env->content_length);
        return -1;
    }
    int r = read_form(body);
    if (r != 0 && vyxerrno == static_cast<int>(Err::MaxCount))
        vyx_name_the_count();
    return r;
}

// The form of a body decided on. Returns 0 or -1.
static int read_form(const Body &body) noexcept
{
    switch (body.kind) {
    case BodyKind::Query:
        return parse_query();
    case BodyKind::Empty:
        return 0;
    case BodyKind::Form:
        if (read_whole(body) != 0)
            return -1;
        return vyx_parsecgibuf(vyx_Formdata, vyx_Buf);
    case BodyKind::Multipart:
        if (read_whole(body) != 0)
            return -1;
        return vyx_parsemultipart(vyx_Formdata, vyx_Files, vyx_Buf, body.size,
                                  body.boundary);
    case BodyKind::Spooled:
        return read_spooled(body);
    case BodyKind::Raw:
        if (read_whole(body) != 0)
            return -1;
        return keep_body(body.size);
    }
    return 0;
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
    vyx_freewhys();
}

void vyx_freecookies(void)
{
    release(vyx_Cookies, vyx_Cookiebuf);
}

void (*session_release_hook)() noexcept = nullptr;

void vyx_freeall(void)
{
    if (session_release_hook)
        session_release_hook();
    vyx_freeenv();
    vyx_freeformdata();
    vyx_freecookies();
}
