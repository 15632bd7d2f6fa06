// Record streams to the FastCGI responder, with a small program behind it
// that reads the request the usual way. The input is what the server sends
// on one connection; the responder's answer must be a well-formed record
// stream whatever came in: version 1, only the types a responder sends,
// and every request's output closed by an empty record before its end.
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "core/internal.h"
#include "vyx.h"

static void program()
{
    while (vyx_accept() >= 0) {
        if (vyx_init() == 0) {
            vyx_content_header("text/plain");
            for (vyxnode *n = vyx_firstnode(vyx_Formdata); n;
                 n = vyx_nextnode(vyx_Formdata))
                std::printf("%s=%s\n", n->name,
                            static_cast<const char *>(n->value));
            std::printf("%s\n", vyx_getenv("HTTP_X"));
        } else {
            vyx_status_header("400 Bad Request");
            vyx_content_header("text/plain");
        }
        // Some requests leave their state behind for the reset to clear.
        if (vyx_getvalue("keep") == nullptr)
            vyx_freeall();
    }
}

static void check_answer(const std::string &out)
{
    std::size_t i = 0;
    int open_id = -1; // the request whose output has begun and not closed
    while (i < out.size()) {
        FUZZ_CHECK(out.size() - i >= 8);
        const auto *h = reinterpret_cast<const unsigned char *>(&out[i]);
        FUZZ_CHECK(h[0] == 1);
        int type = h[1], id = h[2] << 8 | h[3];
        std::size_t len = static_cast<std::size_t>(h[4] << 8 | h[5]);
        FUZZ_CHECK(out.size() - i - 8 >= len + h[6]);
        switch (type) {
        case 6: // STDOUT
            FUZZ_CHECK(open_id == -1 || open_id == id);
            open_id = len ? id : -2; // -2: closed, the end must follow
            break;
        case 3: // END_REQUEST
            FUZZ_CHECK(len == 8);
            // A request that ran closed its output; a refused one had none.
            if (open_id == -2 || open_id == id)
                FUZZ_CHECK(open_id == -2);
            open_id = -1;
            break;
        case 10: // GET_VALUES_RESULT
        case 11: // UNKNOWN_TYPE
            FUZZ_CHECK(id == 0);
            break;
        default:
            FUZZ_CHECK(!"a type a responder never sends");
        }
        i += 8 + len + h[6];
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (write(sv[0], data, size) != static_cast<ssize_t>(size))
        return 0;
    shutdown(sv[0], SHUT_WR);

    vyx_fcgi_serve(sv[1], 1000);
    program();
    vyx_fcgi_reset();
    FUZZ_CHECK(!vyx_Env && !vyx_Formdata && !vyx_Cookies && vyxerrno == 0);

    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(sv[0]);
    check_answer(out);
    return 0;
}
