// What the FastCGI rooms share, in the order they build on each other: the
// record format (fcgi_record.cpp), the connection (fcgi_conn.cpp), the
// request (fcgi_request.cpp); the process settings (fcgi_settings.cpp),
// listening (fcgi_listen.cpp), signals (fcgi_signals.cpp), the access log
// (fcgi_access_log.cpp), reload (fcgi_reload.cpp), the pool (fcgi_pool.cpp)
// and its status page (fcgi_status.cpp), the slow log (fcgi_slow_log.cpp);
// the accept loop (fcgi_process.cpp) owns the process's state and hands
// each room the part it needs. Never installed.
//
// One connection and one request at a time: multiplexing is refused, so a
// record for another request id is either answered (a second begin) or
// ignored (stragglers of a request that has ended).
#ifndef VYX_FCGI_H
#define VYX_FCGI_H

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "core/internal.h"
#include "fastcgi/fcgi_settings.h"

// The FastCGI part's large buffers (some 200 KiB, zeroed) go after every
// other zeroed variable, in the x86-64 linkers' large-data section: between
// the library's small variables, which a CGI program touches, they would
// spread those over more pages, each a page fault at every start. Not
// under AddressSanitizer, which guards no variable of a section named by
// hand, and these are the buffers a peer's bytes go into.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
#define VYX_LARGE_BUFFER __attribute__((section(".lbss")))
#else
#define VYX_LARGE_BUFFER
#endif

namespace fcgi {

// ---- the record format (fcgi_record.cpp) ----------------------------------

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
constexpr std::size_t max_padding = 255;

struct Header {
    std::uint8_t type;
    std::uint16_t id;
    std::size_t len, pad;
};

// Writes the header of a record of len content bytes, without padding.
void put_header(unsigned char *h, std::uint8_t type, std::uint16_t id,
                std::size_t len) noexcept;

// The records that end a request: STDOUT's empty end, then END_REQUEST.
struct EndRecords {
    unsigned char bytes[2 * header_size + 8] = {};
    explicit EndRecords(std::uint16_t id) noexcept
    {
        put_header(bytes, Stdout, id, 0);
        put_header(bytes + header_size, EndRequest, id, 8);
        bytes[2 * header_size + 4] = request_complete;
    }
};

// A record header of no FastCGI version: the server can read no further
// and fails the request.
inline constexpr unsigned char broken_record[header_size] = {};

// Reads a header; false for a version other than 1, which means we are not
// reading record boundaries any more. Inline, as pair_length: they run for
// every record and every pair.
inline bool get_header(const unsigned char *b, Header *h) noexcept
{
    if (b[0] != version1)
        return false;
    h->type = b[1];
    h->id = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
    h->len = static_cast<std::size_t>(b[4] << 8 | b[5]);
    h->pad = b[6];
    return true;
}

// The length of a name or value in a name-value pair: one byte below 128,
// else four bytes with the high bit set. False when p runs out first.
inline bool pair_length(const unsigned char *&p, const unsigned char *end,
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

// Walks the name-value pairs of [data, data + len); fn(name, nl, value, vl)
// for each. False on a malformed list (a length that runs past the end),
// after fn saw the pairs before it.
template <typename F> bool each_pair(const void *data, std::size_t len, F fn)
{
    const auto *p = static_cast<const unsigned char *>(data);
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

// The answer to a GET_VALUES query of len bytes at q: the pairs it names
// that this responder knows, written to out (at most cap bytes). Returns
// the answer's length.
std::size_t answer_values(const unsigned char *q, std::size_t len,
                          unsigned char *out, std::size_t cap) noexcept;

// ---- the connection (fcgi_conn.cpp) ---------------------------------------

// The one clock of the FastCGI rooms: monotonic milliseconds, never 0, so
// that 0 can mean "not started".
long now_ms() noexcept;

// This process's id, without a system call once known: a request belongs
// to the process that began it (request_owner), asked at every write. A
// forked child learns its own however it was forked; see own_pid.
pid_t own_pid() noexcept;


// The connection being served: one at a time, kept in fcgi_conn.cpp and
// changed only through these.

// Serves the connected socket fd from now on: a new connection, nothing
// buffered, nothing left to skip.
void open_connection(int fd) noexcept;
// Closes it; every read and write fails from then on until the next open.
void close_connection() noexcept;

bool connected() noexcept;    // a connection is open
int connection_fd() noexcept; // its socket, to wait on; -1 when none
bool broken() noexcept;       // it failed: no more records
bool kept() noexcept;         // it served a request and stays
bool buffered() noexcept;     // bytes were read and not yet taken
// Kept, with nothing buffered and nothing left to skip: whatever comes next
// on it may be long in coming.
bool idle() noexcept;
// The bytes read and not yet taken, to look at without taking them.
const unsigned char *peek(std::size_t *len) noexcept;

// The stall time limit of every wait.
void set_timeout(int ms) noexcept;
int timeout_ms() noexcept;

// A wait on a kept connection ends, as if stalled, once *flag is set
// (nullptr: never). The request room says when that may be: between
// requests only.
void stop_waits_on(const volatile std::sig_atomic_t *flag) noexcept;

// The request ended and the connection stays: unread bytes of its body
// record are skipped before the next record (kept() from now on).
void keep(std::size_t unread) noexcept;
// A request began on the kept connection: it is in use, not idle.
void release() noexcept;
// Skips the bytes keep() left unread; false when the connection went.
bool skip_unread() noexcept;

// A kept connection set aside open, to be served again later.
struct Parked {
    int fd;
    std::size_t unread;
};
// Sets the connection aside without closing it; there is none after.
Parked park() noexcept;
// Serves a connection park() set aside again, kept.
void resume(const Parked &p) noexcept;

// Says the answer is complete: no more bytes go out on the connection.
void end_writes() noexcept;

// Takes n bytes from the connection into dst (nullptr: skips them). False
// when the peer closed, failed or stalled past the time limit (the
// connection is closed).
bool take(void *dst, std::size_t n) noexcept;

// Reads the next record's header; false as take, or for a header we cannot
// read records after (the connection is closed).
bool read_header(Header *h) noexcept;

// Sends every byte of the iovecs, or closes the connection and returns
// false.
bool send_all(iovec *iov, int count) noexcept;
bool send_record(std::uint8_t type, std::uint16_t id, const void *data,
                 std::size_t len) noexcept;
bool send_end(std::uint16_t id, std::uint8_t protocol_status) noexcept;

// ---- the request (fcgi_request.cpp) ---------------------------------------

// A request is in progress: begun and not yet finished.
bool request_active() noexcept;

// The process that began the request in progress. A child it forks shares
// the connection, and must neither answer nor end the request (its exit()
// runs the same exit hook, its stdio the same streams).
bool request_owner() noexcept;

// What reading a request gave: one ready to serve; nothing more on an idle
// kept connection (stale records of the last request were read and nothing
// else is there yet: wait for this connection and the listening socket
// again); or the connection is gone.
enum class Next { Request, Idle, Gone };

// Reads records until a request's parameters are complete and sets it up:
// environment and standard streams. Gone when the connection ends first or
// the set-up fails (the connection is dropped). Once *stop is set, a kept
// connection's wait for its next request ends (Gone); a request begun is
// read on.
Next read_request(const volatile std::sig_atomic_t *stop) noexcept;

// fn runs once per request in the process that serves it, right before the
// server can learn that the request ended (its end record, or the
// connection's close): a figure that counts requests being served drops
// before the server's next request can find this process busy.
void on_answer_end(void (*fn)() noexcept) noexcept;

// fn runs once per request in the process that serves it, right after its
// end record went out (or the connection closed without it), before
// anything else is read or waited for: the request's environment is still
// in place. bytes sees every piece of the answer once it went out, in
// order. nullptr: none, and the answer's writes pay nothing for it.
void on_request_end(void (*fn)() noexcept,
                    void (*bytes)(const char *, std::size_t) noexcept) noexcept;

// Ends the request in progress, if any: its output and answer are sent, its
// streams and environment dropped, and the library reset for the next.
void finish_request() noexcept;

// The process's own variables, without the ones that belong to a request;
// later requests start from them whatever an earlier request did with
// setenv or putenv. False without memory.
bool save_environment() noexcept;
bool environment_saved() noexcept;

// Rewrites a request's raw parameters in place as "NAME=VALUE" texts and
// makes them, followed by the process's own variables, the environment.
// Returns the array (the caller frees it after program_environment()), null
// on a malformed list or without memory, leaving the environment as it was.
char **request_environment(char *params, std::size_t params_len) noexcept;
// Back to the process's own variables, between requests.
void program_environment() noexcept;
// The vyx_def_ settings as the program has them now, which
// reset_library() puts back after each request, with the library emptied
// (vyx_freeall) and its error cleared.
void remember_settings() noexcept;
void reset_library() noexcept;

// What every request starts from: the settings and the standard streams as
// the program has them now.
void remember_program() noexcept;

// Ends the request in progress as failed (vyx_answer_failed): the
// connection closes without the request's end, so that the server sees an
// upstream error rather than a whole answer. In the process that owns the
// request only.
void cut_request() noexcept;

// The signal a keeper sends a worker whose request ran past the time
// limit, before its kill: reserved by the library in a pool with
// VYX_REQUEST_TIMEOUT_MS.
inline int time_limit_signal() noexcept
{
    return SIGRTMAX;
}
// In a worker: the time limit's signal answers 504 when nothing of the
// answer went out, else cuts the answer (no end of the request), and ends
// the worker.
void catch_time_limit() noexcept;

// ---- listening (fcgi_listen.cpp) -------------------------------------------

// The socket VYX_LISTEN names, or -1 after saying why not (code 1, the
// system error in vyxsyserr). A unix socket gets the mode, owner and group
// of the settings before it listens; for a TCP socket, those settings are
// a mistake said the same way.
int open_listen(const ProcessSettings &s) noexcept;

bool is_listening_socket(int fd) noexcept;

// What a service manager handed over: nothing, a socket (descriptor 3),
// or a hand-over that cannot be served (said on stderr, code 1).
enum class Handover { None, Socket, Failed };
Handover activated_socket() noexcept;
constexpr int activated_fd = 3;

// ---- signals (fcgi_signals.cpp) --------------------------------------------

// Set by SIGTERM: the request in progress finishes, then vyx_accept()
// returns -1.
extern volatile std::sig_atomic_t stop_requested;
// Set by SIGUSR1 where the access log is on: the log file is opened afresh
// (see access_log_reopen).
extern volatile std::sig_atomic_t log_reopen_requested;
// Set by SIGHUP where it means a reload: the keeper's, or a process's that
// serves alone and left SIGHUP to its default.
extern volatile std::sig_atomic_t reload_requested;

// Waits like poll() between requests, but a SIGTERM or SIGHUP can never
// slip in between the look at the flags and the wait. A stop or reload
// gives -1 with EINTR. p has room for n + 1 entries: the last is the
// wait's own.
int poll_between_requests(pollfd *p, nfds_t n, int timeout_ms) noexcept;
// Closes the wait's own descriptors, in a forked child.
void forget_wake() noexcept;

// The stop for a process that serves, the program's own handler kept.
void catch_term() noexcept;
// SIGHUP as a reload, for a process serving alone.
void catch_hup_alone() noexcept;
// SIGUSR1 as the access log's reopen, in the keeper and every worker (a
// worker keeps the keeper's handler) or a process serving alone.
void catch_usr1() noexcept;

// The program's signal handling while the keeper runs with its own.
struct SavedSignals {
    struct sigaction term, chld, hup;
    sigset_t mask;
    sigset_t sleeping; // what the keeper waits with: the three let in
};
// The signals a reload holds blocked from before its exec to the new
// program's first vyx_accept(), where a default action would end the new
// keeper before its handlers are in place: SIGHUP, and SIGUSR1 where the
// access log is on (the log's rotation may signal at any time).
sigset_t held_through_exec() noexcept;
// hup_held: the signals held through an exec are blocked now for the
// keeper's sake, not the program's (see hup_held()): the program's mask
// lets them in.
void take_keeper_signals(SavedSignals *program, bool hup_held) noexcept;
// hold_hup: the signals held through an exec stay blocked throughout (see
// reload).
void give_back_signals(const SavedSignals &program, bool hold_hup) noexcept;

// ---- the access log (fcgi_access_log.cpp) ---------------------------------

// Opens the log VYX_ACCESS_LOG names ("-": standard error) for appending;
// false after the one line naming the setting (code 1, the system error in
// vyxsyserr). An empty path turns the log off.
bool access_log_open(const char *path) noexcept;
bool access_log_on() noexcept;
// Opens the same path afresh in place of the open file (after a rotation);
// a path that cannot be opened leaves the old file in use, said once.
void access_log_reopen() noexcept;
// A request was put in place: its start, method, URI and remote address.
void access_log_began() noexcept;
// The line of the request that just ended, in one write; a reopen asked
// for by SIGUSR1 happens first.
void access_log_line() noexcept;
// What each piece of the answer says: the head's Status line, the body's
// length (see on_answer_bytes).
void access_log_bytes(const char *buf, std::size_t n) noexcept;

// ---- reload (fcgi_reload.cpp) ----------------------------------------------

// How the program was started, read before anything can replace its file:
// a reload starts that file again as it is on disk then, with the same
// arguments and the environment it was started with.
struct StartedAs {
    char *path = nullptr;
    char *args = nullptr, *env = nullptr; // NUL-separated lists
    std::size_t args_len = 0, env_len = 0;
};

// Fills s, once per process.
void remember_start(StartedAs *s) noexcept;

// The program's file can run now; else one line says so, ending in then.
bool reload_possible(const StartedAs &s, const char *then) noexcept;

// Starts the program's file afresh in this process, serving the listening
// socket fd as descriptor 3, with held_through_exec() blocked. A trial
// reports on descriptor trial_fd once it reaches vyx_accept() and ends
// there (see end_if_trial). Returns only when that failed (errno).
void exec_program(const StartedAs &s, int fd, bool trial) noexcept;

// A trial's report: the byte it writes to trial_fd on reaching its first
// vyx_accept().
constexpr int trial_fd = 4;
constexpr char trial_ready = 'r';

// In a trial started by a keeper's reload: reports and ends the process.
void end_if_trial() noexcept;
// Started by a reload that held SIGHUP (and SIGUSR1, see
// held_through_exec) blocked for it: the new program lets them in once its
// own handling is in place, and one that came meanwhile is acted on then.
bool hup_held() noexcept;

// The one line a reload that did not happen leaves on stderr.
void reload_failed(const StartedAs &s, const char *what,
                   const char *then) noexcept;

// A process serving alone reloads between requests.
void reload_alone(const StartedAs &s, int listen_fd) noexcept;

// ---- the pool (fcgi_pool.cpp) ----------------------------------------------

// What every process of the pool sees: a shared anonymous mapping made
// before the first fork. Each worker writes its own slot; the counters are
// atomic.
struct Slot {
    std::atomic<int> pid;
    std::atomic<long> started_ms; // 0: idle
    std::atomic<int> recycled;    // its worker reached VYX_MAX_REQUESTS
    char method[16];
    char uri[240];
};
struct Pool {
    long start_time;
    std::atomic<long> accepted, max_active, replaced, timed_out;
    std::atomic<int> reloading;  // the stop the workers get is a reload's
    Slot slots[max_workers + 1]; // the last: a process serving alone
};
constexpr int alone_slot = max_workers;

// The shared block; nullptr with errno when it cannot be made.
Pool *make_pool() noexcept;

int count_active(const Pool &pool) noexcept;
int count_workers(const Pool &pool) noexcept;

void request_began(Pool &pool, int slot) noexcept;
void request_ended(Pool &pool, int slot) noexcept;
// The worker in slot ends because it served its count of requests: its
// keeper replaces it at once, where a worker that dies young waits first.
void worker_recycled(Pool &pool, int slot) noexcept;

// What the keeper needs from the process.
struct PoolPlan {
    int workers;
    int listen_fd;
    long request_timeout_ms; // 0: none
    const StartedAs *program;
    long trial_ms; // how long a reload's trial may take to reach vyx_accept()
    bool hup_held; // started by a reload: SIGHUP blocked for the keeper
};

// Set while the keeper forks a process of its own (a worker, a reload's
// trial), which keeps the listening socket; any other fork is the
// program's, whose child gets none of the process's sockets.
extern bool forking_own;

// Starts the workers and returns in each of them with its slot. The keeper
// never returns.
int run_workers(Pool &pool, const PoolPlan &plan) noexcept;

// ---- the status page (fcgi_status.cpp) -------------------------------------

// The request in progress asks for the status path (empty: none): its
// SCRIPT_NAME followed by its PATH_INFO is that path exactly.
bool is_status_request(const char *status_path) noexcept;
// The library's own answer for it: JSON, or OpenMetrics for ?openmetrics.
void answer_status(const Pool &pool) noexcept;

// ---- the slow log (fcgi_slow_log.cpp) --------------------------------------

// The signal a serving thread's own timer sends it when its request has run
// VYX_SLOW_MS: reserved by the library with that setting.
inline int slow_log_signal() noexcept
{
    return SIGRTMAX - 1;
}

// Readies the slow log for requests that run ms or longer (0: none, and
// nothing else happens): the lines go to the file path, opened to append
// (created 0640), or to stderr for nullptr. Returns 0, or the system error
// that kept the file from opening (nothing readied then).
int start_slow_log(long ms, const char *path) noexcept;

// The request in progress began, in the process and thread that serve it:
// its timer is armed. Nothing without a slow log.
void slow_log_begin() noexcept;
// It ended: its timer is disarmed, if it has not fired.
void slow_log_end() noexcept;

} // namespace fcgi

#endif
