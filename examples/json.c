/* json: a JSON endpoint, as the pages of today call one with fetch().
 *
 * Any method; the answer is a JSON object that says what arrived:
 *
 *     curl -X PUT -H 'Content-Type: application/json' \
 *          --data '{"name":"Ada","tags":["x"]}' 'http://HOST/cgi-bin/json?id=7'
 *     {"method":"PUT","form":{"id":"7"},"bytes":27,"json":{"name":"Ada",...}}
 *
 * "form" holds the query string's pairs (or a posted form's; a request
 * without a body is read as a POST without one: an empty form), "json" the
 * body read back and written anew. A body that is no JSON gets 400, one of
 * another type than application/json 415, one over the size limit 413;
 * each with {"error": "..."}.
 *
 * The same binary runs as CGI and as a FastCGI backend (see vyx_accept()).
 * It needs cJSON (Debian: libcjson-dev):
 *     cc -I library -o json examples/json.c build/libvyx.a -lcjson
 */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <cjson/cJSON.h>

#include "vyx.h"

/* Writes the document as the whole answer, with the given status (NULL for
 * 200), and releases it. */
static void answer_json(const char *status, cJSON *doc)
{
    char *text = doc ? cJSON_PrintUnformatted(doc) : NULL;

    if (!text) { /* out of memory while building or printing */
        vyx_status_header("500 Internal Server Error");
        vyx_content_header("application/json");
        puts("{\"error\":\"out of memory\"}");
    } else {
        if (status)
            vyx_status_header(status);
        vyx_content_header("application/json");
        puts(text);
        cJSON_free(text);
    }
    cJSON_Delete(doc);
}

static void answer_error(const char *status, const char *message)
{
    cJSON *doc = cJSON_CreateObject();

    /* cJSON escapes the text: a message may quote the visitor's bytes. */
    if (doc && !cJSON_AddStringToObject(doc, "error", message)) {
        cJSON_Delete(doc);
        doc = NULL;
    }
    answer_json(status, doc);
}

/* Whether the request's type is application/json, whatever the letter case
 * and parameters (a charset). */
static int is_json_type(const char *type)
{
    size_t n = strcspn(type, "; \t");

    return n == 16 && strncasecmp(type, "application/json", n) == 0;
}

/* The form's pairs as an object; a repeated name keeps its first value. */
static cJSON *form_object(void)
{
    cJSON *form = cJSON_CreateObject();
    vyxnode *n;

    if (!form)
        return NULL;
    for (n = vyx_firstnode(vyx_Formdata); n; n = vyx_nextnode(vyx_Formdata)) {
        if (cJSON_GetObjectItemCaseSensitive(form, n->name))
            continue;
        if (!cJSON_AddStringToObject(form, n->name, n->value)) {
            cJSON_Delete(form);
            return NULL;
        }
    }
    return form;
}

/* One request; the caller releases what it read. */
static void answer(void)
{
    size_t size;
    const char *body;
    cJSON *doc, *parsed = NULL;

    /* Methods and body types of an API: PUT, PATCH, DELETE, any type. */
    vyx_def_relaxed = 1;
    if (vyx_init() != 0) {
        answer_error(vyxerrno == 15 ? "413 Content Too Large"
                                    : "400 Bad Request",
                     vyx_strerror());
        return;
    }
    body = vyx_body(&size);
    if (body && !is_json_type(vyx_Env->content_type)) {
        answer_error("415 Unsupported Media Type", "send application/json");
        return;
    }
    if (body) {
        const char *end = NULL;

        /* The zero byte vyx_body() puts after the body is where the text
         * must end: trailing bytes, or a zero byte inside the body, make it
         * no JSON. */
        parsed = cJSON_ParseWithLengthOpts(body, size + 1, &end, 1);
        if (!parsed || end != body + size) {
            cJSON_Delete(parsed);
            answer_error("400 Bad Request", "the body is no JSON");
            return;
        }
    }
    doc = cJSON_CreateObject();
    if (!doc ||
        !cJSON_AddStringToObject(doc, "method", vyx_Env->request_method) ||
        !cJSON_AddItemToObject(doc, "form", form_object()) ||
        !cJSON_AddNumberToObject(doc, "bytes", (double)size)) {
        cJSON_Delete(parsed);
        cJSON_Delete(doc);
        answer_json(NULL, NULL);
        return;
    }
    if (parsed && !cJSON_AddItemToObject(doc, "json", parsed)) {
        cJSON_Delete(parsed);
        cJSON_Delete(doc);
        doc = NULL;
    }
    answer_json(NULL, doc);
}

int main(void)
{
    /* Once as CGI; as a FastCGI backend, once per request. */
    while (vyx_accept() >= 0) {
        answer();
        vyx_freeall();
    }
    return 0;
}
