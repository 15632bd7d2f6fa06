// A FastCGI request from its begin record to its end: the records that make
// it, its body and response as the program's stdin and stdout, and its
// parameters as the program's environment.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdio_ext.h>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include "fastcgi/fcgi.h"

using namespace fcgi;

namespace {

// All parameters of one request together, as sent (names, values and their
// length bytes). Servers send some 30 variables and the request headers; a
// peer that sends more is refused rather than held in memory.
constexpr std::size_t params_limit = 65536;

// The request being served, made afresh by its begin record.
struct Request {
    std::uint16_t id = 0;
    bool keep_conn = false;
    bool params_done = false; // the empty PARAMS record arrived
    bool stdin_done = false;  // the empty STDIN record arrived
    bool aborted = false;
    bool finishing = false; // the program is done: the last write ends it
    bool ended = false;     // END_REQUEST went with the last write
    bool end_told = false;  // answer_end_hook ran
    std::size_t params_len = 0;
    pid_t owner = 0; // the process serving it
    // The body bytes of the current STDIN record not yet handed out.
    std::size_t stdin_left = 0, stdin_pad = 0;
    char **env = nullptr; // the request's environ
    FILE *in = nullptr, *out = nullptr;
};

std::optional<Request> req;

// Run once per request right before its end goes out and right after it;
// shown each piece of the answer sent (see on_answer_end, on_request_end).
void (*answer_end_hook)() noexcept = nullptr;
void (*request_end_hook)() noexcept = nullptr;
void (*answer_bytes_hook)(const char *, std::size_t) noexcept = nullptr;

// What ends a kept connection's wait for its next request (see
// read_request).
const volatile std::sig_atomic_t *stop_between = nullptr;

// What the time limit's signal handler may look at: the id of the request
// in progress (0: none) and whether any of its answer has gone out, or is
// going (then only a cut is left).
volatile std::sig_atomic_t active_id = 0;
volatile std::sig_atomic_t answer_begun = 0;
// The bytes at the start of out_buf that hold the head the program ended
// while nothing had gone out (vyx_mark_head_end); a cut sends them first.
volatile std::sig_atomic_t head_held = 0;

// Storage the requests take turns with. The parameters are raw while they
// arrive, then rewritten in place as "NAME=VALUE" texts (see
// request_environment).
VYX_LARGE_BUFFER char params[params_limit];
VYX_LARGE_BUFFER char out_buf[32768];
// Content and padding of a record that is neither parameters nor body.
VYX_LARGE_BUFFER unsigned char record[max_content + max_padding];

// The standard streams the program had before its first request.
FILE *orig_stdin = nullptr, *orig_stdout = nullptr;
void (*request_hook)(void) = nullptr; // vyx_on_request()

// What a record did to the reading of records: nothing yet (read on), the
// parameters are complete, a piece of the body or its end arrived, the
// connection is gone, or a kept connection has nothing more buffered and no
// request begun.
enum class Got { More, Request, Body, Closed, Idle };

} // namespace

// ---- the records -----------------------------------------------------------

static Got skip(const Header &h) noexcept
{
    return take(nullptr, h.len + h.pad) ? Got::More : Got::Closed;
}

static Got begin_record(const Header &h) noexcept
{
    if (!take(record, h.len + h.pad))
        return Got::Closed;
    if (h.len < 8 || h.id == 0) {
        close_connection();
        return Got::Closed;
    }
    int role = record[0] << 8 | record[1];
    bool keep = record[2] & flag_keep_conn;
    if (req) {
        if (h.id != req->id && !send_end(h.id, cant_mpx_conn))
            return Got::Closed;
        return Got::More;
    }
    if (role != role_responder) {
        if (!send_end(h.id, unknown_role))
            return Got::Closed;
        if (!keep) {
            close_connection();
            return Got::Closed;
        }
        return Got::More;
    }
    req.emplace();
    stop_waits_on(nullptr); // a request begun is read on, stop or not
    req->id = h.id;
    req->keep_conn = keep;
    return Got::More;
}

// Records for id 0, about the connection rather than a request.
static Got management_record(const Header &h) noexcept
{
    if (!take(record, h.len + h.pad))
        return Got::Closed;
    if (h.type == GetValues) {
        unsigned char out[256];
        std::size_t n = answer_values(record, h.len, out, sizeof out);
        return send_record(GetValuesResult, 0, out, n) ? Got::More
                                                       : Got::Closed;
    }
    // An abort names a request, and id 0 names none.
    if (h.type == AbortRequest)
        return Got::More;
    unsigned char body[8] = {h.type, 0, 0, 0, 0, 0, 0, 0};
    return send_record(UnknownType, 0, body, sizeof body) ? Got::More
                                                          : Got::Closed;
}

static Got params_record(const Header &h) noexcept
{
    if (h.len == 0) {
        if (!take(nullptr, h.pad))
            return Got::Closed;
        req->params_done = true;
        return Got::Request;
    }
    if (h.len > params_limit - req->params_len) {
        close_connection();
        return Got::Closed;
    }
    if (!take(params + req->params_len, h.len) || !take(nullptr, h.pad))
        return Got::Closed;
    req->params_len += h.len;
    return Got::More;
}

// The body is handed out by body_read as the program reads it.
static Got stdin_record(const Header &h) noexcept
{
    req->stdin_left = h.len;
    req->stdin_pad = h.pad;
    if (h.len == 0) {
        req->stdin_done = true;
        req->stdin_pad = 0;
        if (!take(nullptr, h.pad))
            return Got::Closed;
    }
    return Got::Body;
}

static void drop_request() noexcept;

static Got abort_record(const Header &h) noexcept
{
    if (!take(record, h.len + h.pad))
        return Got::Closed;
    if (req->params_done) {
        req->aborted = true;
        return Got::Body;
    }
    // Aborted before the program saw it: only the answer is due.
    bool keep = req->keep_conn;
    drop_request();
    if (!send_end(h.id, request_complete))
        return Got::Closed;
    if (!keep) {
        close_connection();
        return Got::Closed;
    }
    return Got::More;
}

static Got sort_record(const Header &h) noexcept
{
    if (h.type == BeginRequest)
        return begin_record(h);
    if (h.id == 0)
        return management_record(h);
    // Records for an id that is not ours are leftovers of an ended or
    // refused request; parameters after their end and a body before the
    // parameters' end are not heeded either.
    if (!req || h.id != req->id)
        return skip(h);
    switch (h.type) {
    case Params:
        return req->params_done ? skip(h) : params_record(h);
    case Stdin:
        return req->params_done ? stdin_record(h) : skip(h);
    case AbortRequest:
        return abort_record(h);
    default:
        return skip(h);
    }
}

// Reads records until the current request's parameters are complete (no
// request active yet) or a piece of its body or its end arrives (request
// active). Everything else is answered or ignored on the way.
static Got next_record() noexcept
{
    for (bool first = true;; first = false) {
        // Between requests on a kept connection the server's end of the last
        // body may still be queued: once it is read, blocking on this
        // connection alone would leave new connections waiting.
        if (!first && !req && idle())
            return Got::Idle;
        if (!skip_unread())
            return Got::Closed;
        Header h{};
        if (!read_header(&h))
            return Got::Closed;
        Got g = sort_record(h);
        if (g != Got::More)
            return g;
    }
}

// ---- the request's streams -------------------------------------------------

static ssize_t body_read(void *, char *buf, size_t size) noexcept
{
    if (!request_owner()) {
        errno = EBADF;
        return -1;
    }
    while (req->stdin_left == 0) {
        if (req->stdin_done)
            return 0;
        if (req->aborted || broken()) {
            errno = ECONNRESET;
            return -1;
        }
        if (req->stdin_pad && !take(nullptr, req->stdin_pad))
            continue; // broken now
        req->stdin_pad = 0;
        if (next_record() == Got::Closed)
            continue;
    }
    std::size_t n = size < req->stdin_left ? size : req->stdin_left;
    if (!take(buf, n)) {
        errno = ECONNRESET;
        return -1;
    }
    req->stdin_left -= n;
    return static_cast<ssize_t>(n);
}

void fcgi::on_answer_end(void (*fn)() noexcept) noexcept
{
    answer_end_hook = fn;
}

void fcgi::on_request_end(void (*fn)() noexcept,
                          void (*bytes)(const char *, size_t) noexcept) noexcept
{
    request_end_hook = fn;
    answer_bytes_hook = bytes;
}

// Once per request, before the server can learn that it ended.
static void tell_answer_end() noexcept
{
    if (req->end_told || !request_owner())
        return;
    req->end_told = true;
    if (answer_end_hook)
        answer_end_hook();
}

// A failed write returns 0, never a negative count, which the C library's
// cookie streams do not expect from a writer. The last piece of a finished
// answer carries the end records in the same send: one system call less
// for every request.
static ssize_t response_write(void *, const char *buf, size_t size) noexcept
{
    if (!request_owner() || req->aborted || broken()) {
        errno = EPIPE;
        return 0;
    }
    answer_begun = 1;
    std::size_t done = 0;
    while (done < size) {
        std::size_t n = size - done;
        if (n > max_content)
            n = max_content;
        bool sent;
        if (req->finishing && done + n == size) {
            unsigned char h[header_size];
            put_header(h, Stdout, req->id, n);
            EndRecords end(req->id);
            tell_answer_end();
            iovec iov[3] = {{h, sizeof h},
                            {const_cast<char *>(buf + done), n},
                            {end.bytes, sizeof end.bytes}};
            sent = req->ended = send_all(iov, 3);
        } else {
            sent = send_record(Stdout, req->id, buf + done, n);
        }
        if (!sent) {
            errno = EPIPE;
            return 0;
        }
        done += n;
    }
    if (answer_bytes_hook)
        answer_bytes_hook(buf, size);
    return static_cast<ssize_t>(size);
}

static int stream_close(void *) noexcept
{
    return 0;
}

// ---- one request from start to end -----------------------------------------

void fcgi::remember_program() noexcept
{
    remember_settings();
    orig_stdin = stdin;
    orig_stdout = stdout;
}

bool fcgi::request_active() noexcept
{
    return req.has_value();
}

bool fcgi::request_owner() noexcept
{
    return req && req->owner == own_pid();
}

bool vyx_mark_head_end() noexcept
{
    if (!request_owner() || stdout != req->out || answer_begun ||
        req->aborted || broken())
        return false;
    head_held = static_cast<std::sig_atomic_t>(__fpending(req->out));
    return true;
}

bool vyx_body_end_marked() noexcept
{
    return req && req->in && stdin == req->in;
}

// The one place a request ends: its streams and environment go and the
// program's come back.
static void drop_request() noexcept
{
    tell_answer_end();
    if (req->in || req->out) {
        stdin = orig_stdin;
        stdout = orig_stdout;
    }
    if (req->in)
        std::fclose(req->in);
    if (req->out)
        std::fclose(req->out);
    if (req->env) {
        // A setenv or putenv of the program replaced our array with one of
        // the C library's, which only clearenv releases.
        if (environ != req->env)
            clearenv();
        program_environment();
        std::free(req->env);
    }
    req.reset();
    active_id = 0;
    answer_begun = 0;
    head_held = 0;
    stop_waits_on(stop_between);
}

// Sets up the request whose parameters have arrived: its environment and
// standard streams. False when that fails (the connection is dropped).
static bool start_request() noexcept
{
    req->owner = own_pid();
    answer_begun = 0;
    head_held = 0;
    active_id = req->id;
    req->env = request_environment(params, req->params_len);
    if (!req->env) {
        close_connection();
        return false;
    }
    cookie_io_functions_t in_fns{body_read, nullptr, nullptr, stream_close};
    cookie_io_functions_t out_fns{nullptr, response_write, nullptr,
                                  stream_close};
    req->in = fopencookie(nullptr, "r", in_fns);
    req->out = fopencookie(nullptr, "w", out_fns);
    if (!req->in || !req->out) {
        close_connection();
        return false;
    }
    setvbuf(req->out, out_buf, _IOFBF, sizeof out_buf);
    stdin = req->in;
    stdout = req->out;
    if (request_hook)
        request_hook();
    return true;
}

void vyx_on_request(void (*fn)(void))
{
    request_hook = fn;
}

Next fcgi::read_request(const volatile std::sig_atomic_t *stop) noexcept
{
    stop_between = stop;
    stop_waits_on(req ? nullptr : stop);
    Got g = next_record();
    if (g == Got::Idle)
        return Next::Idle;
    if (g == Got::Request && start_request()) {
        release();
        return Next::Request;
    }
    // A request whose set-up fails costs its connection only.
    if (req)
        drop_request();
    return Next::Gone;
}

// True when the rest of the body, up to its empty end record, is in the
// input buffer already (usual after a GET): reading it needs nothing more
// from the server. Looks at the buffer only, at most its size in bytes.
static bool body_end_buffered() noexcept
{
    std::size_t end = 0;
    const unsigned char *in = peek(&end);
    std::size_t at = req->stdin_left + req->stdin_pad;
    Header h{};
    while (at + header_size <= end && get_header(in + at, &h)) {
        at += header_size + h.len + h.pad;
        if (h.type == Stdin && h.id == req->id && h.len == 0)
            return at <= end;
    }
    return false;
}

// Closes a connection once the server has sent all of the request, up to
// the end of its body: closing with bytes unread would reset the connection
// and could cost the server the answer still in flight. The rest of a body
// is read for one stall limit at most, as a peer may send forever.
static void close_after_body() noexcept
{
    // The answer is complete: saying so at once lets a server that stopped
    // sending the body when the answer came (nginx) finish it, rather than
    // both sides waiting for the other until the stall limit. With the rest
    // of the body at hand the connection closes at once, which says as much.
    if (!broken() && !req->stdin_done && !req->aborted && !body_end_buffered())
        end_writes();
    long start = now_ms();
    while (!broken() && !req->stdin_done && !req->aborted &&
           now_ms() - start <= timeout_ms()) {
        if (req->stdin_left + req->stdin_pad > 0 &&
            !take(nullptr, req->stdin_left + req->stdin_pad))
            break;
        req->stdin_left = req->stdin_pad = 0;
        next_record();
    }
    close_connection();
}

void fcgi::finish_request() noexcept
{
    if (!req)
        return;
    // The answer ends before the rest of the body is read: a server may
    // stop sending the body once the answer has begun (a refused oversized
    // body), and would then wait for an end that waited for the body.
    req->finishing = true;
    std::fflush(req->out);
    if (!broken() && !req->ended) {
        answer_begun = 1;
        // Nothing was left to write, or, after an abort, the output was
        // refused: the answer ends on its own.
        EndRecords end(req->id);
        iovec iov{end.bytes, sizeof end.bytes};
        tell_answer_end();
        send_all(&iov, 1);
    }
    tell_answer_end();
    if (request_end_hook && request_owner())
        request_end_hook();
    if (!req->keep_conn || broken())
        close_after_body();
    else
        // The rest of the body record the program left unread is skipped
        // before the next header; later body records of this request are
        // ignored as they come. After an abort there is none.
        keep(req->aborted ? 0 : req->stdin_left + req->stdin_pad);
    drop_request();
    reset_library();
}

// How an answer is cut short: the head held back, when it was (what its
// flush would have sent), then the broken record. Plain memory only, as the
// time limit's handler uses it too.
struct Cut {
    unsigned char h[header_size] = {};
    iovec iov[3] = {};
    explicit Cut(std::uint16_t id) noexcept
    {
        std::size_t n = answer_begun ? 0 : static_cast<std::size_t>(head_held);
        put_header(h, Stdout, id, n);
        iov[0] = {h, n ? header_size : 0};
        iov[1] = {out_buf, n};
        iov[2] = {const_cast<unsigned char *>(broken_record), header_size};
    }
};

void fcgi::cut_request() noexcept
{
    if (!request_owner() || broken())
        return;
    Cut cut(req->id);
    send_all(cut.iov, 3);
    close_connection();
}

// The time limit's answer: a short page when nothing of the answer went
// out, else the cut; then the worker ends. Only system calls here: the
// program may be anywhere, in malloc or in stdio.
static void on_time_limit(int) noexcept
{
    int fd = connection_fd();
    std::uint16_t id = static_cast<std::uint16_t>(active_id);
    if (fd < 0 || !id)
        _exit(1);
    static constexpr char page[] =
        "Status: 504 Gateway Timeout\r\n"
        "Content-Type: text/html; charset=utf-8\r\n\r\n"
        "<!DOCTYPE html>\n<title>504 Gateway Timeout</title>\n"
        "<h1>Gateway Timeout</h1>\n"
        "<p>The request took longer than it may.</p>\n";
    constexpr std::size_t n = sizeof page - 1;
    bool whole = !answer_begun && !head_held;
    unsigned char h[header_size];
    put_header(h, Stdout, id, n);
    EndRecords end(id);
    iovec iov[3] = {{h, sizeof h},
                    {const_cast<char *>(page), n},
                    {end.bytes, sizeof end.bytes}};
    Cut cut(id);
    msghdr m{};
    m.msg_iov = whole ? iov : cut.iov;
    m.msg_iovlen = 3;
    // Small enough for the socket's buffer: one send, or none.
    if (sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT) > 0 && whole)
        shutdown(fd, SHUT_WR);
    _exit(1);
}

void fcgi::catch_time_limit() noexcept
{
    struct sigaction sa = {};
    sa.sa_handler = on_time_limit;
    sigfillset(&sa.sa_mask);
    sigaction(time_limit_signal(), &sa, nullptr);
}
