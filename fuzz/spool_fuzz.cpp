// One multipart body parsed whole in memory and streamed in pieces: every
// field, file, code and detail must be the same. The first three bytes pick
// the pieces' sizes, the spool size and the part limit; the first line after
// them is the Content-Type value, the rest the body. Every spooled file must
// be closed again.
#include <algorithm>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "fuzz_support.h"
#include "core/internal.h"
#include "intake/multipart.h"

namespace {

// Pieces of sizes 1 to 64 from a small generator, so that cuts fall
// anywhere, near delimiters included.
struct Pieces {
    std::string_view body;
    std::size_t at;
    std::uint32_t state;

    // Copies the next piece and moves `at` past it. For n above 0 it returns 0 only once the body
    // is used up, since a piece is at least one byte. The sizes depend on the seed alone, so an
    // input replays with the same cuts.
    static std::size_t read(void *ctx, char *buf, std::size_t n)
    {
        auto *p = static_cast<Pieces *>(ctx);
        p->state = p->state * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly, so the size comes from the higher ones.
        // Seed 0 gives state 12345, whose upper half is 0: a first piece of 1 byte.
        std::size_t want = (p->state >> 16) % 64 + 1;
        want = std::min({want, n, p->body.size() - p->at});
        std::memcpy(buf, p->body.data() + p->at, want);
        p->at += want;
        return want;
    }
};

struct Parse {
    vyxlist *fields = vyx_newlist(), *files = vyx_newlist();
    int result = 0, code = 0;
    std::string detail;

    explicit Parse(int maxcount) { fields->maxcount = maxcount; }
    // vyx_freedata leaves the list block itself, which is freed after it.
    ~Parse()
    {
        vyx_free_file_list(files);
        vyx_freedata(fields);
        std::free(fields);
    }
    Parse(const Parse &) = delete;
    Parse &operator=(const Parse &) = delete;

    // The parse call is this function's argument, so it has finished when the error state is read
    // here. Its result must be stored before the other parse overwrites that state.
    void done(int r)
    {
        result = r;
        code = vyxerrno;
        detail = vyx_errdetail();
    }
};

std::string content(const vyxfile *f)
{
    if (f->fd < 0)
        return std::string(f->data, f->size);
    std::string s(f->size, '\0');
    FUZZ_CHECK(pread(f->fd, s.data(), s.size(), 0) ==
               static_cast<ssize_t>(s.size()));
    // One byte more must not be there: the file ends exactly at the recorded size.
    char extra;
    FUZZ_CHECK(pread(f->fd, &extra, 1, static_cast<off_t>(s.size())) == 0);
    return s;
}

// POSIX open returns the lowest unused number. With 0 to 2 open that is 3; a file left open on 3
// makes the next answer 4.
int lowest_free_fd()
{
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    std::uint32_t seed = data[0];
    // 255 stands for no limit, so no file is spooled; with 0 every file that is not empty is.
    std::size_t spool = data[1] == 255 ? SIZE_MAX : data[1];
    // A remainder of 0 gives the roomy limit: 9 allows 1 part, 16 allows 1000.
    int maxcount = data[2] % 8 ? data[2] % 8 : 1000;
    data += 3;
    size -= 3;
    const void *nl = std::memchr(data, '\n', size);
    if (!nl)
        return 0;
    size_t tlen = static_cast<const uint8_t *>(nl) - data;
    std::string type(reinterpret_cast<const char *>(data), tlen);
    std::string_view b = vyx_boundary(vyx_mediatype(type.c_str()).params);
    if (b.empty())
        return 0;
    FuzzText body(data + tlen + 1, size - tlen - 1);
    // Taken before the first parse, which gets the buffer itself; the streamed one reads this
    // copy.
    const std::string original(body.get(), body.size());

    const int free_fd = lowest_free_fd();
    {
        // Both are destroyed at the end of this block, before the descriptors are checked again.
        Parse whole(maxcount), streamed(maxcount);
        vyxerrno = 0;
        whole.done(vyx_parsemultipart(whole.fields, whole.files, body.get(),
                                      body.size(), b));
        Pieces src{original, 0, seed};
        char *chain = nullptr;
        vyxerrno = 0;
        streamed.done(vyx_streammultipart(streamed.fields, streamed.files,
                                          {Pieces::read, &src}, original.size(),
                                          b, spool, &chain));
        FUZZ_CHECK(whole.result == streamed.result);
        FUZZ_CHECK(whole.code == streamed.code);
        FUZZ_CHECK(whole.detail == streamed.detail);
        // The loops below test only w, so equal counts keep s from running out first.
        FUZZ_CHECK(whole.fields->count == streamed.fields->count);
        FUZZ_CHECK(whole.files->count == streamed.files->count);
        for (vyxnode *w = whole.fields->head, *s = streamed.fields->head; w;
             w = w->next, s = s->next) {
            FUZZ_CHECK(std::strcmp(w->name, s->name) == 0);
            FUZZ_CHECK(std::strcmp(static_cast<const char *>(w->value),
                                   static_cast<const char *>(s->value)) == 0);
        }
        for (vyxnode *w = whole.files->head, *s = streamed.files->head; w;
             w = w->next, s = s->next) {
            auto *fw = static_cast<const vyxfile *>(w->value);
            auto *fs = static_cast<const vyxfile *>(s->value);
            FUZZ_CHECK(std::strcmp(w->name, s->name) == 0);
            FUZZ_CHECK(std::strcmp(fw->filename, fs->filename) == 0);
            FUZZ_CHECK(std::strcmp(fw->type, fs->type) == 0);
            FUZZ_CHECK(fw->fd == -1);
            // A file of exactly the spool size stays in memory: with 10, ten bytes do and eleven
            // go to a file.
            FUZZ_CHECK((fs->fd >= 0) == (fs->size > spool));
            FUZZ_CHECK((fs->data == nullptr) == (fs->fd >= 0));
            FUZZ_CHECK(content(fw) == content(fs));
        }
        vyx_freechain(&chain);
        FUZZ_CHECK(chain == nullptr);
    }
    FUZZ_CHECK(lowest_free_fd() == free_fd);
    return 0;
}
