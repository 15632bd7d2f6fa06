// multipart/form-data bodies: the first line of the input is the
// Content-Type value, the rest the body. Checks that every field and file
// points into the body, that file data ends in a zero byte and holds no
// delimiter line, that file names are no path, and that names are found
// again.
#include <string_view>

#include "fuzz_support.h"
#include "core/internal.h"
#include "intake/multipart.h"

static bool inside(const char *p, const char *buf, size_t len)
{
    return p >= buf && p <= buf + len;
}

// A delimiter line starts at i of body: "\n--", the boundary, "--" or not,
// blanks, then a line end (or, closing, the end of the body).
static bool delimiter_at(std::string_view body, size_t i, std::string_view b)
{
    std::string_view rest = body.substr(i);
    std::string dl = "\n--" + std::string(b);
    if (rest.substr(0, dl.size()) != dl)
        return false;
    rest.remove_prefix(dl.size());
    bool close = rest.substr(0, 2) == "--";
    if (close)
        rest.remove_prefix(2);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t'))
        rest.remove_prefix(1);
    return (close && rest.empty()) || rest.substr(0, 1) == "\n" ||
           rest.substr(0, 2) == "\r\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const void *nl = std::memchr(data, '\n', size);
    if (!nl)
        return 0;
    size_t tlen = static_cast<const uint8_t *>(nl) - data;
    std::string type(reinterpret_cast<const char *>(data), tlen);
    MediaType m = vyx_mediatype(type.c_str());
    std::string_view b = vyx_boundary(m.params);
    if (b.empty())
        return 0;
    FUZZ_CHECK(b.size() <= 70);

    FuzzText body(data + tlen + 1, size - tlen - 1);
    const std::string original(body.get(), body.size());
    const char *buf = body.get();
    vyxlist *fields = vyx_newlist(), *files = vyx_newlist();
    FUZZ_CHECK(fields && files);
    vyxerrno = 0;
    int r = vyx_parsemultipart(fields, files, body.get(), body.size(), b);
    FUZZ_CHECK(r == 0 || vyxerrno == 6 || vyxerrno == 13);
    FUZZ_CHECK(fields->count + files->count <= 1000);

    for (vyxnode *n = fields->head; n; n = n->next) {
        FUZZ_CHECK(inside(n->name, buf, body.size()));
        FUZZ_CHECK(
            inside(static_cast<const char *>(n->value), buf, body.size()));
    }
    for (vyxnode *n = files->head; n; n = n->next) {
        auto *f = static_cast<const vyxfile *>(n->value);
        FUZZ_CHECK(inside(n->name, buf, body.size()));
        FUZZ_CHECK(inside(f->filename, buf, body.size()));
        std::string_view fn = f->filename;
        FUZZ_CHECK(fn.find_first_of("/\\") == std::string_view::npos);
        FUZZ_CHECK(fn != "." && fn != "..");
        FUZZ_CHECK(*f->type == '\0' || inside(f->type, buf, body.size()));
        FUZZ_CHECK(inside(f->data, buf, body.size()));
        FUZZ_CHECK(f->size <= body.size() - static_cast<size_t>(f->data - buf));
        FUZZ_CHECK(f->data[f->size] == '\0');
        size_t off = static_cast<size_t>(f->data - buf);
        for (size_t i = off; i < off + f->size; ++i)
            FUZZ_CHECK(!delimiter_at(original, i, b));
    }
    for (vyxlist *l : {fields, files})
        for (vyxnode *n = l->head; n; n = n->next) {
            int count = 0;
            void **v = vyx_getnodevalues(l, &count, n->name);
            FUZZ_CHECK(v && count >= 1);
            std::free(v);
        }

    vyx_free_file_list(files);
    vyx_freedata(fields);
    std::free(fields);
    return 0;
}
