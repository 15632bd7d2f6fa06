// What vyx_errdetail() says when a request is refused: beside what was
// wrong, what would read it (the setting for a type or a method, the
// setting behind a limit), so that the program's author knows what to do.
#include <cstdio>
#include <string_view>

#include "core/internal.h"
#include "intake/refusal.h"

// Why a body's type is refused, and the setting that would read it.
void vyx_refuse_type() noexcept
{
    const char *type = vyx_Env->content_type;
    MediaType m = vyx_mediatype(type);
    auto n = static_cast<int>(m.type.size() < 100 ? m.type.size() : 100);
    if (!type || !*type)
        vyx_setdetail(
            "CONTENT_TYPE is not set: a body without a type is read "
            "with vyx_def_relaxed = 1");
    else if (equal_nocase(m.type, "multipart/form-data") && vyx_def_multipart)
        vyx_setdetail(
            "CONTENT_TYPE \"%.100s\" has no boundary parameter of 1 "
            "to 70 characters a boundary may hold",
            type);
    else if (equal_nocase(m.type, "multipart/form-data"))
        vyx_setdetail(
            "CONTENT_TYPE \"%.100s\" is not a type read here: "
            "multipart/form-data is read with vyx_def_multipart = 1",
            type);
    else
        // Relaxed reads every other type, urlencoded with parameters too.
        vyx_setdetail(
            "CONTENT_TYPE \"%.100s\" is not a type read here: %.*s "
            "is read with vyx_def_relaxed = 1",
            type, n, m.type.data());
}

void vyx_name_the_count() noexcept
{
    // The parsers name the list's limit; a request's lists have the
    // program's setting as theirs.
    char said[200];
    std::snprintf(said, sizeof said, "%s", vyx_errdetail());
    if (said[0])
        vyx_setdetail("%s, set by vyx_def_maxcount", said);
    else
        vyx_setdetail(
            "the form has more than %d pairs, the limit set by "
            "vyx_def_maxcount",
            vyx_Formdata->maxcount);
}

// Which methods are read, and the setting that reads the others.
void vyx_refuse_method(const char *method) noexcept
{
    if (!*method)
        vyx_setdetail("REQUEST_METHOD is not set: this is no CGI request");
    else if (vyx_def_relaxed)
        vyx_setdetail(
            "REQUEST_METHOD \"%.40s\" is not read: GET, HEAD, POST, "
            "PUT, PATCH and DELETE are, and no setting reads others",
            method);
    else
        vyx_setdetail(
            "REQUEST_METHOD \"%.40s\" is not read: GET and POST "
            "are; HEAD, PUT, PATCH and DELETE are read with "
            "vyx_def_relaxed = 1",
            method);
}
