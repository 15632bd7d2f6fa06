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
 * The body is read with cJSON; the answer is written with vyx's streaming
 * JSON writer, which escapes every string (a visitor's "<" comes out as
 * "\u003c") and mends ill-formed UTF-8. The same binary runs as CGI and as
 * a FastCGI backend (see vyx_accept()). It needs cJSON (Debian:
 * libcjson-dev):
 *     cc -I library -o json examples/json.c build/release/libvyx.a -lcjson
 */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <cjson/cJSON.h>

#include "vyx.h"

/* The body goes one level below the answer's object, and the writer takes
 * 64 levels. */
#define MAX_BODY_DEPTH 63

/* Sends the head, then {"error": message} with the given status. */
static void answer_error(const char *status, const char *message)
{
    vyxjson *j;

    vyx_status_header(status);
    vyx_content_header("application/json");
    j = vyx_json_open(NULL);
    /* The writer escapes the text: a message may quote the visitor's
     * bytes. */
    vyx_json_object(j, NULL);
    vyx_json_string(j, "error", message);
    vyx_json_close(j);
    putchar('\n');
}

/* Whether the request's type is application/json, whatever the letter case
 * and parameters (a charset). */
static int is_json_type(const char *type)
{
    size_t n = strcspn(type, "; \t");

    return n == 16 && strncasecmp(type, "application/json", n) == 0;
}

/* The form's pairs as an object; a repeated name keeps its first value
 * (the one a lookup by name finds). The walk follows the links, since a
 * lookup moves the list's cursor. */
static void put_form(vyxjson *j)
{
    const vyxnode *n;

    vyx_json_object(j, "form");
    for (n = vyx_Formdata ? vyx_Formdata->head : NULL; n; n = n->next)
        if (vyx_getvalue(n->name) == n->value)
            vyx_json_string(j, n->name, n->value);
    vyx_json_end(j);
}

/* How deep item nests: 1 for a number, 2 for [1]. */
static int depth(const cJSON *item)
{
    int deepest = 0;
    const cJSON *c;

    for (c = item->child; c; c = c->next) {
        int d = depth(c);
        if (d > deepest)
            deepest = d;
    }
    return deepest + 1;
}

/* Writes item anew, as the member key (NULL in an array). */
static void put_json(vyxjson *j, const char *key, const cJSON *item)
{
    const cJSON *c;

    if (cJSON_IsObject(item) || cJSON_IsArray(item)) {
        int object = cJSON_IsObject(item);
        if (object)
            vyx_json_object(j, key);
        else
            vyx_json_array(j, key);
        for (c = item->child; c; c = c->next)
            put_json(j, object ? c->string : NULL, c);
        vyx_json_end(j);
    } else if (cJSON_IsString(item)) {
        vyx_json_string(j, key, item->valuestring);
    } else if (cJSON_IsNumber(item) && isfinite(item->valuedouble)) {
        vyx_json_double(j, key, item->valuedouble);
    } else if (cJSON_IsBool(item)) {
        vyx_json_bool(j, key, cJSON_IsTrue(item));
    } else { /* null, or a number too large for a double, as script has it */
        vyx_json_null(j, key);
    }
}

/* One request; the caller releases what it read. */
static void answer(void)
{
    size_t size;
    const char *body;
    cJSON *parsed = NULL;
    vyxjson *j;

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
        if (depth(parsed) > MAX_BODY_DEPTH) {
            cJSON_Delete(parsed);
            answer_error("400 Bad Request", "the body nests too deep");
            return;
        }
    }
    vyx_content_header("application/json");
    j = vyx_json_open(NULL);
    if (!j) {
        cJSON_Delete(parsed);
        puts("{\"error\":\"out of memory\"}");
        return;
    }
    vyx_json_object(j, NULL);
    vyx_json_string(j, "method", vyx_Env->request_method);
    put_form(j);
    vyx_json_int(j, "bytes", (long long)size);
    if (parsed)
        put_json(j, "json", parsed);
    vyx_json_close(j);
    putchar('\n');
    cJSON_Delete(parsed);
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
