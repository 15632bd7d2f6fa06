// One process, many requests: vyx_accept() and the FastCGI responder behind
// it. Started as CGI the loop runs once; started on a listening socket it
// serves one request after another, each with the request's parameters in the
// environment and stdin/stdout replaced by streams over the connection.
//
// One connection and one request at a time: multiplexing is refused, so a
// record for another request id is either answered (a second begin) or
// ignored (stragglers of a request that has ended).
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal.h"

namespace {

// ---- the protocol's numbers ----------------------------------------------

enum RecordType : std::uint8_t {
    BeginRequest = 1,
    AbortRequest = 2,
    EndRequest = 3,
    Params = 4,
    Stdin = 5,
    Stdout = 6,
    GetValues = 9,
    GetValuesResult = 10,
    UnknownType = 11,
};

constexpr std::uint8_t version1 = 1;
constexpr int role_responder = 1;
constexpr std::uint8_t flag_keep_conn = 1;
constexpr std::uint8_t request_complete = 0;
constexpr std::uint8_t cant_mpx_conn = 1;
constexpr std::uint8_t unknown_role = 3;
constexpr std::size_t header_size = 8;
constexpr std::size_t max_content = 65535;

// What a GET_VALUES query may ask and what this responder answers: one
// connection and one request at a time, never multiplexed.
struct Value {
    const char *name;
    const char *value;
};
constexpr Value known_values[] = {
    {"FCGI_MAX_CONNS", "1"},
    {"FCGI_MAX_REQS", "1"},
    {"FCGI_MPXS_CONNS", "0"},
};

// ---- limits ----------------------------------------------------------------

// All parameters of one request together, as sent (names, values and their
// length bytes). Servers send some 30 variables and the request headers; a
// peer that sends more is refused rather than held in memory.
constexpr std::size_t params_limit = 65536;

// A peer that goes quiet for this long while the process waits for it (in
// the middle of a record, for the body, to take the response, or on an idle
// kept connection) loses the connection. VYX_TIMEOUT_MS overrides it.
constexpr int default_timeout_ms = 30000;

// Names the process environment may carry that belong to a request: they are
// left out of the process's own variables so that a request never inherits
// one it did not send.
constexpr const char *request_names[] = {
    "AUTH_TYPE",       "CONTENT_LENGTH",  "CONTENT_TYPE",
    "DOCUMENT_ROOT",   "GATEWAY_INTERFACE", "PATH_INFO",
    "PATH_TRANSLATED", "QUERY_STRING",    "REMOTE_ADDR",
    "REMOTE_HOST",     "REMOTE_IDENT",    "REMOTE_PORT",
    "REMOTE_USER",     "REQUEST_METHOD",  "REQUEST_URI",
    "SCRIPT_FILENAME", "SCRIPT_NAME",     "SERVER_ADMIN",
    "SERVER_NAME",     "SERVER_PORT",     "SERVER_PROTOCOL",
    "SERVER_SOFTWARE", "HTTPS",           "REDIRECT_STATUS",
};

// ---- the library's state between requests ----------------------------------

// Every setting a program may change, as it stood at the first vyx_accept().
// A new vyx_def_ setting belongs here and in save_settings/restore_settings.
struct Settings {
    int hcontrol, mincount, maxcount, maxdata, relaxed, multipart, spool;
};


enum class Mode { Unknown, Cgi, CgiDone, FastCgi };

struct State {
    Mode mode = Mode::Unknown;
    int listen_fd = -1;  // -1: serve the one connection given, then stop
    int conn = -1;
    int timeout_ms = default_timeout_ms;
    Settings settings{};

    // The request being served.
    bool active = false;
    std::uint16_t id = 0;
    bool keep_conn = false;
    bool params_done = false; // the empty PARAMS record arrived
    bool kept = false;        // the connection served a request and stays
    bool stdin_done = false;  // the empty STDIN record arrived
    bool aborted = false;
    bool broken = false;      // the connection failed; no more records

    // Buffered input from the connection.
    unsigned char in[16384];
    std::size_t in_pos = 0, in_end = 0;

    // The body bytes of the current STDIN record not yet handed out.
    std::size_t stdin_left = 0, stdin_pad = 0;

    // Parameters of the request: raw while they arrive, then rewritten in
    // place as "NAME=VALUE" texts (see make_environment).
    char params[params_limit];
    std::size_t params_len = 0;
    char **env = nullptr;     // the request's environ
    char **base_env = nullptr; // the process's own variables

    FILE *orig_stdin = nullptr, *orig_stdout = nullptr;
    FILE *req_in = nullptr, *req_out = nullptr;
    char out_buf[32768];

    bool atexit_done = false;
};

State st;
volatile std::sig_atomic_t stop_requested = 0;

struct Header {
    std::uint8_t type;
    std::uint16_t id;
    std::size_t len, pad;
};

// Content of at most 65535 bytes plus padding of a record that is not the
// body; the request's parameters go straight to their buffer.
unsigned char record[max_content + 255];

enum class Got { Request, Body, Closed };

} // namespace

static Settings save_settings() noexcept
{
    return {vyx_def_hcontrol, vyx_def_mincount, vyx_def_maxcount,
            vyx_def_maxdata, vyx_def_relaxed, vyx_def_multipart,
            vyx_def_spool};
}

static void restore_settings(const Settings &s) noexcept
{
    vyx_def_hcontrol = s.hcontrol;
    vyx_def_mincount = s.mincount;
    vyx_def_maxcount = s.maxcount;
    vyx_def_maxdata = s.maxdata;
    vyx_def_relaxed = s.relaxed;
    vyx_def_multipart = s.multipart;
    vyx_def_spool = s.spool;
}

// ---- waiting on the connection ---------------------------------------------

static long elapsed_ms(const timespec &since) noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L +
           (now.tv_nsec - since.tv_nsec) / 1000000L;
}

// Waits until fd is ready for events; false on time-out, a stop request or
// an error. An interrupted wait resumes with the time that is left.
static bool wait_for(int fd, short events, int timeout_ms) noexcept
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
        // A stop ends a wait between requests, never one inside a request.
        if (stop_requested && !st.active)
            return false;
        long spent = elapsed_ms(start);
        if (timeout_ms >= 0) {
            if (spent >= timeout_ms)
                return false;
            timeout_ms -= static_cast<int>(spent);
            clock_gettime(CLOCK_MONOTONIC, &start);
        }
    }
}

static void close_connection() noexcept
{
    if (st.conn >= 0)
        close(st.conn);
    st.conn = -1;
    st.in_pos = st.in_end = 0;
    st.broken = true;
    st.kept = false;
}

// Fills the input buffer with at least one more byte; false when the peer
// closed, failed or stalled past the time limit (the connection is closed).
static bool fill() noexcept
{
    if (st.conn < 0)
        return false;
    if (st.in_pos == st.in_end)
        st.in_pos = st.in_end = 0;
    // Bytes are usually there already: wait only when there are none.
    for (;;) {
        ssize_t n = recv(st.conn, st.in + st.in_end, sizeof st.in - st.in_end,
                         MSG_DONTWAIT);
        if (n > 0) {
            st.in_end += static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
        if (errno == EAGAIN && !wait_for(st.conn, POLLIN, st.timeout_ms))
            break;
    }
    close_connection();
    return false;
}

// Takes n bytes from the connection into dst (nullptr: skip them).
static bool take(void *dst, std::size_t n) noexcept
{
    auto *d = static_cast<unsigned char *>(dst);
    while (n > 0) {
        if (st.in_pos == st.in_end && !fill())
            return false;
        std::size_t k = st.in_end - st.in_pos;
        if (k > n)
            k = n;
        if (d) {
            std::memcpy(d, st.in + st.in_pos, k);
            d += k;
        }
        st.in_pos += k;
        n -= k;
    }
    return true;
}

// Sends every byte of the iovecs or closes the connection. MSG_NOSIGNAL: a
// peer that went away gives an error here, never SIGPIPE to the process.
static bool send_all(iovec *iov, int count) noexcept
{
    if (st.conn < 0)
        return false;
    while (count > 0) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = sendmsg(st.conn, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if ((errno == EAGAIN || errno == EINTR) &&
                wait_for(st.conn, POLLOUT, st.timeout_ms))
                continue;
            close_connection();
            return false;
        }
        auto sent = static_cast<std::size_t>(n);
        while (count > 0 && sent >= iov->iov_len) {
            sent -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + sent;
            iov->iov_len -= sent;
        }
    }
    return true;
}

static void put_header(unsigned char *h, std::uint8_t type, std::uint16_t id,
                std::size_t len) noexcept
{
    h[0] = version1;
    h[1] = type;
    h[2] = static_cast<unsigned char>(id >> 8);
    h[3] = static_cast<unsigned char>(id);
    h[4] = static_cast<unsigned char>(len >> 8);
    h[5] = static_cast<unsigned char>(len);
    h[6] = 0; // no padding: alignment is a recommendation only
    h[7] = 0;
}

static bool send_record(std::uint8_t type, std::uint16_t id, const void *data,
                 std::size_t len) noexcept
{
    unsigned char h[header_size];
    put_header(h, type, id, len);
    iovec iov[2] = {{h, header_size}, {const_cast<void *>(data), len}};
    return send_all(iov, len ? 2 : 1);
}

static bool send_end(std::uint16_t id, std::uint8_t protocol_status) noexcept
{
    unsigned char body[8] = {0, 0, 0, 0, protocol_status, 0, 0, 0};
    return send_record(EndRequest, id, body, sizeof body);
}

// ---- records ---------------------------------------------------------------


static bool read_header(Header *h) noexcept
{
    unsigned char b[header_size];
    if (!take(b, sizeof b))
        return false;
    // Another version means we are not reading record boundaries any more.
    if (b[0] != version1) {
        close_connection();
        return false;
    }
    h->type = b[1];
    h->id = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
    h->len = static_cast<std::size_t>(b[4] << 8 | b[5]);
    h->pad = b[6];
    return true;
}

// The length of a name or value in a name-value pair: one byte below 128,
// else four bytes with the high bit set. False when p runs out first.
static bool pair_length(const unsigned char *&p, const unsigned char *end,
                 std::size_t *len) noexcept
{
    if (p == end)
        return false;
    if (*p < 0x80) {
        *len = *p++;
        return true;
    }
    if (end - p < 4)
        return false;
    *len = (static_cast<std::size_t>(p[0] & 0x7f) << 24) |
           (static_cast<std::size_t>(p[1]) << 16) |
           (static_cast<std::size_t>(p[2]) << 8) | p[3];
    p += 4;
    return true;
}

// Answers a GET_VALUES query with the variables it names that we know.
static bool answer_values(const unsigned char *q, std::size_t len) noexcept
{
    unsigned char out[256];
    std::size_t n = 0;
    const unsigned char *p = q, *end = q + len;
    while (p < end) {
        std::size_t nl = 0, vl = 0;
        if (!pair_length(p, end, &nl) || !pair_length(p, end, &vl) ||
            nl > static_cast<std::size_t>(end - p) ||
            vl > static_cast<std::size_t>(end - p) - nl)
            break; // a malformed query gets what was understood so far
        for (const Value &v : known_values) {
            std::size_t kl = std::strlen(v.name), kv = std::strlen(v.value);
            if (kl == nl && std::memcmp(v.name, p, nl) == 0 &&
                n + 2 + kl + kv <= sizeof out) {
                out[n++] = static_cast<unsigned char>(kl);
                out[n++] = static_cast<unsigned char>(kv);
                std::memcpy(out + n, v.name, kl);
                n += kl;
                std::memcpy(out + n, v.value, kv);
                n += kv;
            }
        }
        p += nl + vl;
    }
    return send_record(GetValuesResult, 0, out, n);
}


// Reads records until the current request's parameters are complete (no
// request active yet) or a piece of its body or its end arrives (request
// active). Everything else is answered or ignored on the way.
static Got next_record() noexcept
{
    for (;;) {
        Header h{};
        if (!read_header(&h))
            return Got::Closed;
        bool ours = st.active && h.id == st.id;
        if (ours && h.type == Params && !st.params_done) {
            if (h.len == 0) {
                if (!take(nullptr, h.pad))
                    return Got::Closed;
                st.params_done = true;
                return Got::Request;
            }
            if (h.len > params_limit - st.params_len) {
                close_connection();
                return Got::Closed;
            }
            if (!take(st.params + st.params_len, h.len) ||
                !take(nullptr, h.pad))
                return Got::Closed;
            st.params_len += h.len;
            continue;
        }
        if (ours && h.type == Stdin && st.params_done) {
            st.stdin_left = h.len;
            st.stdin_pad = h.pad;
            if (h.len == 0) {
                st.stdin_done = true;
                st.stdin_pad = 0;
                if (!take(nullptr, h.pad))
                    return Got::Closed;
            }
            return Got::Body;
        }
        if (!take(record, h.len + h.pad))
            return Got::Closed;
        switch (h.type) {
        case BeginRequest: {
            if (h.len < 8 || h.id == 0) {
                close_connection();
                return Got::Closed;
            }
            int role = record[0] << 8 | record[1];
            bool keep = record[2] & flag_keep_conn;
            if (st.active) {
                if (h.id != st.id && !send_end(h.id, cant_mpx_conn))
                    return Got::Closed;
                continue;
            }
            if (role != role_responder) {
                if (!send_end(h.id, unknown_role))
                    return Got::Closed;
                if (!keep) {
                    close_connection();
                    return Got::Closed;
                }
                continue;
            }
            st.active = true;
            st.id = h.id;
            st.keep_conn = keep;
            st.params_done = false;
            st.params_len = 0;
            continue;
        }
        case AbortRequest:
            if (ours && st.params_done) {
                st.aborted = true;
                return Got::Body;
            }
            if (ours) {
                // Aborted before the program saw it: only the answer is due.
                st.active = false;
                if (!send_end(h.id, request_complete))
                    return Got::Closed;
                if (!st.keep_conn) {
                    close_connection();
                    return Got::Closed;
                }
            }
            continue;
        case GetValues:
            if (h.id == 0 && !answer_values(record, h.len))
                return Got::Closed;
            continue;
        default:
            // Management records we do not know are answered; records of
            // the application types for an id that is not ours (leftovers
            // of an ended or refused request) are ignored.
            if (h.id == 0) {
                unsigned char body[8] = {h.type, 0, 0, 0, 0, 0, 0, 0};
                if (!send_record(UnknownType, 0, body, sizeof body))
                    return Got::Closed;
            }
            continue;
        }
    }
}

// ---- the request's streams -------------------------------------------------

static ssize_t body_read(void *, char *buf, size_t size) noexcept
{
    while (st.stdin_left == 0) {
        if (st.stdin_done)
            return 0;
        if (st.aborted || st.broken) {
            errno = ECONNRESET;
            return -1;
        }
        if (st.stdin_pad && !take(nullptr, st.stdin_pad))
            continue; // broken now
        st.stdin_pad = 0;
        if (next_record() == Got::Closed)
            continue;
    }
    std::size_t n = size < st.stdin_left ? size : st.stdin_left;
    if (!take(buf, n)) {
        errno = ECONNRESET;
        return -1;
    }
    st.stdin_left -= n;
    return static_cast<ssize_t>(n);
}

// A failed write returns 0, never a negative count, which the C library's
// cookie streams do not expect from a writer.
static ssize_t response_write(void *, const char *buf, size_t size) noexcept
{
    if (st.aborted || st.broken) {
        errno = EPIPE;
        return 0;
    }
    std::size_t done = 0;
    while (done < size) {
        std::size_t n = size - done;
        if (n > max_content)
            n = max_content;
        if (!send_record(Stdout, st.id, buf + done, n)) {
            errno = EPIPE;
            return 0;
        }
        done += n;
    }
    return static_cast<ssize_t>(size);
}

static int stream_close(void *) noexcept { return 0; }

// ---- the environment -------------------------------------------------------

static bool is_request_name(const char *var) noexcept
{
    if (std::strncmp(var, "HTTP_", 5) == 0)
        return true;
    std::size_t n = std::strcspn(var, "=");
    for (const char *name : request_names)
        if (std::strlen(name) == n && std::memcmp(name, var, n) == 0)
            return true;
    return false;
}

// The process's own variables, copied once: later requests start from them
// whatever an earlier request did with setenv or putenv.
static bool save_environment() noexcept
{
    std::size_t n = 0, bytes = 0;
    for (char **e = environ; e && *e; ++e)
        if (!is_request_name(*e)) {
            ++n;
            bytes += std::strlen(*e) + 1;
        }
    char **arr = static_cast<char **>(
        vyx_malloc((n + 1) * sizeof(char *) + bytes));
    if (!arr)
        return false;
    char *text = reinterpret_cast<char *>(arr + n + 1);
    std::size_t i = 0;
    for (char **e = environ; e && *e; ++e)
        if (!is_request_name(*e)) {
            std::size_t len = std::strlen(*e) + 1;
            std::memcpy(text, *e, len);
            arr[i++] = text;
            text += len;
        }
    arr[i] = nullptr;
    st.base_env = arr;
    return true;
}

// Walks the raw pairs of the parameters; fn(name, nl, value, vl) for each.
// False on a malformed list (a length that runs past the end).
template <typename F>
static bool each_pair(const char *params, std::size_t len, F fn)
{
    const auto *p = reinterpret_cast<const unsigned char *>(params);
    const auto *end = p + len;
    while (p < end) {
        std::size_t nl = 0, vl = 0;
        if (!pair_length(p, end, &nl) || !pair_length(p, end, &vl) ||
            nl > static_cast<std::size_t>(end - p) ||
            vl > static_cast<std::size_t>(end - p) - nl)
            return false;
        const char *name = reinterpret_cast<const char *>(p);
        p += nl + vl;
        fn(name, nl, name + nl, vl);
    }
    return true;
}

// Pairs that getenv could not find as sent are dropped: an empty name, or
// one holding '=' or a zero byte.
static bool usable_name(const char *name, std::size_t nl) noexcept
{
    return nl > 0 && !std::memchr(name, '=', nl) && !std::memchr(name, 0, nl);
}

// Rewrites the raw parameters in place as "NAME=VALUE" texts and makes them,
// followed by the process's own variables, the environment. In place works
// because a pair never grows: its two length bytes (at least) make room for
// the '=' and the terminator, so every text ends before the next raw pair
// begins. A value holding a zero byte ends there; it never starts another
// variable, as the texts are found by the pointers set here, not by walking.
// False on a malformed list or without memory.
static bool make_environment() noexcept
{
    std::size_t count = 0;
    auto count_one = [&](const char *n, std::size_t nl, const char *,
                         std::size_t) { count += usable_name(n, nl); };
    if (!each_pair(st.params, st.params_len, count_one))
        return false;
    std::size_t base = 0;
    while (st.base_env[base])
        ++base;
    char **env = static_cast<char **>(
        vyx_malloc((count + base + 1) * sizeof(char *)));
    if (!env)
        return false;
    std::size_t i = 0;
    char *out = st.params;
    each_pair(st.params, st.params_len,
              [&](const char *name, std::size_t nl, const char *value,
                  std::size_t vl) {
                  if (!usable_name(name, nl))
                      return;
                  std::memmove(out, name, nl);
                  out[nl] = '=';
                  std::memmove(out + nl + 1, value, vl);
                  out[nl + 1 + vl] = '\0';
                  env[i++] = out;
                  out += nl + vl + 2;
              });
    for (std::size_t b = 0; b < base; ++b)
        env[i++] = st.base_env[b];
    env[i] = nullptr;
    st.env = env;
    environ = env;
    return true;
}

// ---- one request from start to end -----------------------------------------

// Everything a request may leave in the library goes back to how the program
// had it before its first vyx_accept(): a visitor never sees the previous
// visitor's data, error or settings, even when the program forgot
// vyx_freeall() on an error path. A new global of the library belongs here.
static void reset_library() noexcept
{
    vyx_freeall();
    vyxerrno = 0;
    vyxsyserr = 0;
    restore_settings(st.settings);
}

// Closes a connection once the server has sent all of the request, up to
// the end of its body: closing with bytes unread would reset the connection
// and could cost the server the answer still in flight. The rest of a body
// is read for one stall limit at most, as a peer may send forever.
static void close_after_body() noexcept
{
    // The answer is complete: saying so at once lets a server that stopped
    // sending the body when the answer came (nginx) finish it, rather than
    // both sides waiting for the other until the stall limit.
    if (!st.broken)
        shutdown(st.conn, SHUT_WR);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!st.broken && !st.stdin_done && !st.aborted &&
           elapsed_ms(start) <= st.timeout_ms) {
        if (st.stdin_left + st.stdin_pad > 0 &&
            !take(nullptr, st.stdin_left + st.stdin_pad))
            break;
        st.stdin_left = st.stdin_pad = 0;
        next_record();
    }
    close_connection();
}

static void finish_request() noexcept
{
    if (!st.active)
        return;
    std::fflush(st.req_out);
    // The rest of a body record the program left unread, so that the next
    // header is read where it starts; later body records of this request
    // are ignored as they come.
    if (!st.broken && !st.aborted &&
        take(nullptr, st.stdin_left + st.stdin_pad))
        st.stdin_left = st.stdin_pad = 0;
    if (!st.broken) {
        unsigned char h[header_size];
        put_header(h, Stdout, st.id, 0);
        unsigned char end[header_size + 8] = {};
        put_header(end, EndRequest, st.id, 8);
        end[header_size + 4] = request_complete;
        iovec iov[2] = {{h, sizeof h}, {end, sizeof end}};
        // After an abort the answer ends at once; its output was refused.
        send_all(iov, 2);
    }
    stdin = st.orig_stdin;
    stdout = st.orig_stdout;
    std::fclose(st.req_in);
    std::fclose(st.req_out);
    st.req_in = st.req_out = nullptr;
    // A setenv or putenv of the program replaced our array with one of the
    // C library's, which only clearenv releases.
    if (environ != st.env)
        clearenv();
    environ = st.base_env;
    std::free(st.env);
    st.env = nullptr;
    if (!st.keep_conn || st.broken)
        close_after_body();
    st.kept = !st.broken;
    st.active = false;
    st.aborted = st.stdin_done = false;
    st.stdin_left = st.stdin_pad = 0;
    reset_library();
}

static void finish_at_exit() noexcept
{
    finish_request();
}

// Sets up the request whose parameters have arrived: its environment and
// standard streams. False when that fails (the connection is dropped).
static bool start_request() noexcept
{
    if (!make_environment()) {
        close_connection();
        return false;
    }
    cookie_io_functions_t in_fns{body_read, nullptr, nullptr, stream_close};
    cookie_io_functions_t out_fns{nullptr, response_write, nullptr,
                                  stream_close};
    st.req_in = fopencookie(nullptr, "r", in_fns);
    st.req_out = fopencookie(nullptr, "w", out_fns);
    if (!st.req_in || !st.req_out) {
        if (st.req_in)
            std::fclose(st.req_in);
        if (st.req_out)
            std::fclose(st.req_out);
        st.req_in = st.req_out = nullptr;
        environ = st.base_env;
        std::free(st.env);
        st.env = nullptr;
        close_connection();
        return false;
    }
    setvbuf(st.req_out, st.out_buf, _IOFBF, sizeof st.out_buf);
    stdin = st.req_in;
    stdout = st.req_out;
    return true;
}

// Waits like poll() between requests, but a SIGTERM can never slip in
// between the look at stop_requested and the wait and leave the process
// waiting forever: the signal stays blocked until ppoll() lets it in
// atomically. A stop gives -1 with EINTR.
static int poll_between_requests(pollfd *p, nfds_t n, int timeout_ms) noexcept
{
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);
    int r = -1;
    errno = EINTR;
    if (!stop_requested) {
        timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
        r = ppoll(p, n, timeout_ms < 0 ? nullptr : &ts, &old);
    }
    int saved = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return r;
}

// Waits for a connection when there is none; -1 when there is none to come.
// The listening socket does not block (see choose_mode), so a worker that
// lost the race for a connection goes back to the wait, where a stop still
// reaches it.
static int connect_next() noexcept
{
    while (st.conn < 0) {
        if (stop_requested || st.listen_fd < 0)
            return -1;
        pollfd p{st.listen_fd, POLLIN, 0};
        if (poll_between_requests(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            vyx_seterrno(static_cast<int>(Err::System));
            return -1;
        }
        int fd = accept4(st.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            st.conn = fd;
            st.broken = false;
            st.in_pos = st.in_end = 0;
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
            errno == ECONNABORTED || errno == EMFILE ||
            errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            if (errno == EMFILE || errno == ENFILE)
                usleep(10000); // let descriptors come free
            continue;
        }
        vyx_seterrno(static_cast<int>(Err::System));
        return -1;
    }
    return 0;
}

// A kept connection is waited on only while no other connection is
// waiting: one process serves one connection at a time, and a server that
// opened a second one while the first idles would otherwise wait for the
// time limit.
static bool wait_kept() noexcept
{
    if (st.in_pos < st.in_end)
        return true;
    pollfd p[2] = {{st.conn, POLLIN, 0}, {st.listen_fd, POLLIN, 0}};
    int r = poll_between_requests(p, st.listen_fd >= 0 ? 2 : 1, st.timeout_ms);
    return r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
}

static int serve_next() noexcept
{
    for (;;) {
        if (stop_requested)
            return -1;
        if (connect_next() != 0)
            return -1;
        if (st.kept && !wait_kept()) {
            close_connection();
            continue;
        }
        st.kept = false;
        st.active = false;
        st.params_done = false;
        st.params_len = 0;
        // A request whose set-up fails costs its connection only.
        if (next_record() == Got::Request && start_request())
            return 0;
        st.active = false;
    }
}

// ---- opening the socket ----------------------------------------------------

static int listen_unix(const char *path) noexcept
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(a.sun_path, path);
    // A socket left by an earlier run is replaced; any other file is not
    // ours to remove.
    struct stat sb{};
    if (lstat(path, &sb) == 0) {
        if (!S_ISSOCK(sb.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        unlink(path);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

static int listen_tcp(const char *address) noexcept
{
    // host:port, the host may be in brackets for IPv6: [::1]:9000.
    const char *colon = std::strrchr(address, ':');
    if (!colon || colon == address || !colon[1]) {
        errno = EINVAL;
        return -1;
    }
    char host[256];
    const char *h = address;
    std::size_t hl = static_cast<std::size_t>(colon - address);
    if (hl >= 2 && h[0] == '[' && h[hl - 1] == ']') {
        ++h;
        hl -= 2;
    }
    if (hl >= sizeof host) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(host, h, hl);
    host[hl] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, colon + 1, &hints, &res) != 0 || !res) {
        errno = EINVAL;
        return -1;
    }
    int fd = -1;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
                    ai->ai_protocol);
        if (fd < 0)
            continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
            listen(fd, SOMAXCONN) == 0)
            break;
        int e = errno;
        close(fd);
        errno = e;
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// The socket VYX_LISTEN names, or -1 with errno.
static int open_listen(const char *address) noexcept
{
    if (std::strncmp(address, "unix:", 5) == 0)
        return listen_unix(address + 5);
    if (std::strncmp(address, "tcp:", 4) == 0)
        return listen_tcp(address + 4);
    errno = EINVAL;
    return -1;
}

static bool is_listening_socket(int fd) noexcept
{
    int v = 0;
    socklen_t len = sizeof v;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) == 0 && v;
}

// ---- workers and stopping --------------------------------------------------

static void on_term(int) { stop_requested = 1; }

static void install_term() noexcept
{
    struct sigaction sa{};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a waiting accept() must see the stop
    sigaction(SIGTERM, &sa, nullptr);
}

// SIGTERM lets the request in progress finish, then vyx_accept() returns -1.
// A handler the program installed itself is left alone.
static void catch_term() noexcept
{
    struct sigaction old{};
    if (sigaction(SIGTERM, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
        install_term();
}

static int env_number(const char *name, int fallback, int low,
                      int high) noexcept
{
    const char *s = std::getenv(name);
    if (!s || !*s)
        return fallback;
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (*end || v < low || v > high)
        return fallback;
    return static_cast<int>(v);
}

// The first process keeps count of the workers and never serves: it starts
// n, starts a new one for each that dies, and on SIGTERM passes the signal on
// and waits for them all. Returns in each worker (0), never in the keeper
// unless no worker could ever be started (-1).
static int run_workers(int n) noexcept
{
    pid_t pids[256] = {};
    if (n > 256)
        n = 256;
    pid_t keeper = getpid();
    // The keeper stops on SIGTERM whatever the program set up; each worker
    // gets back the program's own handling.
    struct sigaction program{}, program_chld{}, wake{};
    sigaction(SIGTERM, nullptr, &program);
    install_term();
    // The keeper sleeps in sigsuspend() with SIGTERM and SIGCHLD blocked in
    // between, so that neither can come after its look and before its sleep
    // and be missed; SIGCHLD needs a handler to end the sleep.
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    sigaction(SIGCHLD, &wake, &program_chld);
    sigset_t both, mask;
    sigemptyset(&both);
    sigaddset(&both, SIGTERM);
    sigaddset(&both, SIGCHLD);
    sigprocmask(SIG_BLOCK, &both, &mask);
    auto start_one = [keeper, &program, &program_chld,
                      &mask](pid_t *slot) noexcept {
        pid_t p = fork();
        if (p == 0) {
            sigaction(SIGTERM, &program, nullptr);
            sigaction(SIGCHLD, &program_chld, nullptr);
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            // Workers stop, gracefully, when their keeper is gone.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != keeper)
                stop_requested = 1;
            return true;
        }
        *slot = p > 0 ? p : 0;
        return false;
    };
    for (int i = 0; i < n; ++i)
        if (start_one(&pids[i]))
            return 0;
    sigset_t sleeping = mask;
    sigdelset(&sleeping, SIGTERM);
    sigdelset(&sleeping, SIGCHLD);
    while (!stop_requested) {
        int status = 0;
        pid_t dead = waitpid(-1, &status, WNOHANG);
        if (dead == 0) {
            sigsuspend(&sleeping);
            continue;
        }
        if (dead < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < n; ++i)
            if (pids[i] == dead) {
                pids[i] = 0;
                // A worker that dies at once every time must not turn into
                // a fork storm.
                usleep(100000);
                if (!stop_requested && start_one(&pids[i]))
                    return 0;
            }
    }
    for (int i = 0; i < n; ++i)
        if (pids[i] > 0)
            kill(pids[i], SIGTERM);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    std::_Exit(0);
}

// First call in a process: CGI or FastCGI, and the snapshot of what every
// request starts from.
static int choose_mode() noexcept
{
    const char *address = std::getenv("VYX_LISTEN");
    if (address && *address) {
        int fd = open_listen(address);
        if (fd < 0) {
            vyx_seterrno(static_cast<int>(Err::System));
            return -1;
        }
        st.listen_fd = fd;
    } else if (is_listening_socket(0)) {
        st.listen_fd = 0;
    }
    if (st.listen_fd >= 0) {
        int fl = fcntl(st.listen_fd, F_GETFL);
        if (fl >= 0)
            fcntl(st.listen_fd, F_SETFL, fl | O_NONBLOCK);
    } else {
        st.mode = Mode::Cgi;
        return 0;
    }
    st.timeout_ms =
        env_number("VYX_TIMEOUT_MS", default_timeout_ms, 1, 24 * 3600 * 1000);
    st.settings = save_settings();
    if (!save_environment()) {
        vyx_seterrno(static_cast<int>(Err::System));
        return -1;
    }
    st.orig_stdin = stdin;
    st.orig_stdout = stdout;
    catch_term();
    if (!st.atexit_done && std::atexit(finish_at_exit) == 0)
        st.atexit_done = true;
    st.mode = Mode::FastCgi;
    int workers = env_number("VYX_WORKERS", 0, 0, 256);
    if (workers > 1 && run_workers(workers) != 0)
        return -1;
    return 0;
}

int vyx_accept(void)
{
    if (st.mode == Mode::Unknown && choose_mode() != 0)
        return -1;
    switch (st.mode) {
    case Mode::Cgi:
        st.mode = Mode::CgiDone;
        return 0;
    case Mode::FastCgi:
        finish_request();
        return serve_next();
    default:
        return -1;
    }
}

// Tests and the fuzz target: serve the requests of one connected socket,
// then vyx_accept() returns -1. The mode is chosen afresh afterwards.
void vyx_fcgi_serve(int fd, int timeout_ms) noexcept
{
    if (!st.base_env && !save_environment())
        return;
    st.settings = save_settings();
    st.orig_stdin = stdin;
    st.orig_stdout = stdout;
    st.listen_fd = -1;
    st.conn = fd;
    st.broken = st.kept = false;
    st.in_pos = st.in_end = 0;
    st.timeout_ms = timeout_ms;
    st.mode = Mode::FastCgi;
}

void vyx_fcgi_reset() noexcept
{
    finish_request();
    close_connection();
    st.mode = Mode::Unknown;
}
