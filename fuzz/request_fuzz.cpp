// The whole request path: environment and standard input made from the
// input, vyx_init, every reader and dump, vyx_freeall.
//
// Input layout: one selector byte, then up to four texts separated by a
// 0x00 byte (method, content length, query string, cookie header); whatever
// follows the fourth separator is the request body.
#include <unistd.h>

#include "fuzz_support.h"
#include "vyx.h"

static const char *const methods[] = {"GET", "POST", "HEAD", "get", ""};
static const char *const types[] = {
    "application/x-www-form-urlencoded",
    "application/x-www-form-urlencoded; charset=utf-8",
    "multipart/form-data",
    "multipart/form-data; boundary=b",
};

// Takes the next 0-terminated field of [p, end); the rest stays in p.
static std::string next_field(const uint8_t *&p, const uint8_t *end)
{
    const uint8_t *z = static_cast<const uint8_t *>(std::memchr(p, 0, end - p));
    const uint8_t *stop = z ? z : end;
    std::string s(reinterpret_cast<const char *>(p), stop - p);
    p = z ? z + 1 : end;
    return s;
}

static void set_or_unset(const char *name, const std::string &value, bool set)
{
    if (set)
        setenv(name, value.c_str(), 1);
    else
        unsetenv(name);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    const uint8_t *p = data + 1, *end = data + size;
    std::string method = next_field(p, end);
    std::string length = next_field(p, end);
    std::string query = next_field(p, end);
    std::string cookie = next_field(p, end);
    std::string body(reinterpret_cast<const char *>(p), end - p);

    // The selector picks canned methods and types half of the time, so the
    // fuzzer reaches the POST path without guessing the content type.
    if (sel & 1)
        method = methods[(sel >> 1) % 5];
    set_or_unset("REQUEST_METHOD", method, !(sel & 0x80));
    set_or_unset("CONTENT_TYPE", types[(sel >> 4) % 4], true);
    // Bit 3 opts in to both request settings (it also picks methods).
    vyx_def_relaxed = vyx_def_multipart = (sel >> 3) & 1;
    if (sel & 0x40)
        length = std::to_string(body.size());
    set_or_unset("CONTENT_LENGTH", length, true);
    set_or_unset("QUERY_STRING", query, !(sel & 0x20) || !query.empty());
    set_or_unset("HTTP_COOKIE", cookie, !cookie.empty());

    FILE *in = std::tmpfile();
    std::fwrite(body.data(), 1, body.size(), in);
    std::rewind(in);
    int saved = dup(0);
    dup2(fileno(in), 0);
    std::clearerr(stdin);

    if (vyx_init() == 0) {
        FUZZ_CHECK(vyx_Formdata);
        FUZZ_CHECK(vyx_Formdata->source == 1 || vyx_Formdata->source == 2);
    }
    for (vyxlist *l : {vyx_Formdata, vyx_Cookies}) {
        if (!l)
            continue;
        for (vyxnode *n = l->head; n; n = n->next) {
            int count = 0;
            const char **v = l == vyx_Formdata
                                 ? vyx_getvalues(&count, n->name)
                                 : vyx_getcookies(&count, n->name);
            FUZZ_CHECK(v && count >= 1);
            std::free(v);
            FUZZ_CHECK(l == vyx_Formdata ? vyx_getvalue(n->name) != nullptr
                                         : vyx_getcookie(n->name) != nullptr);
        }
    }
    if (vyx_Files)
        for (vyxnode *n = vyx_Files->head; n; n = n->next) {
            int count = 0;
            const vyxfile **f = vyx_getfiles(&count, n->name);
            FUZZ_CHECK(f && count >= 1 && f[0] == vyx_getfile(n->name));
            std::free(f);
        }
    FILE *null = std::fopen("/dev/null", "w");
    vyx_dump(null);
    if (vyx_Cookies) {
        vyx_dumpdata(vyx_Cookies, null);
        vyx_dumphash(vyx_Cookies, null);
    }
    std::fclose(null);
    vyx_freeall();
    FUZZ_CHECK(!vyx_Env && !vyx_Formdata && !vyx_Cookies && !vyx_Files);

    dup2(saved, 0);
    close(saved);
    std::fclose(in);
    std::clearerr(stdin);
    return 0;
}
