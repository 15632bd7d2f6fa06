// What the FastCGI rooms share: the record format (fcgi_record.cpp), the
// connection (fcgi_conn.cpp), the request (fcgi_request.cpp) and the process
// (fcgi_process.cpp). Never installed.
//
// One connection and one request at a time: multiplexing is refused, so a
// record for another request id is either answered (a second begin) or
// ignored (stragglers of a request that has ended).
#ifndef VYX_FCGI_H
#define VYX_FCGI_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include <sys/uio.h>

#include "core/internal.h"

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

// A peer that goes quiet for this long while the process waits for it (in
// the middle of a record, for the body, to take the response, or on an idle
// kept connection) loses the connection. VYX_TIMEOUT_MS overrides it.
constexpr int default_timeout_ms = 30000;

struct Connection {
    int fd = -1;
    int timeout_ms = default_timeout_ms;
    bool broken = false;  // the connection failed; no more records
    bool kept = false;    // it served a request and stays
    std::size_t skip = 0; // bytes of an ended request's body record to skip
    // Buffered input.
    unsigned char in[16384];
    std::size_t in_pos = 0, in_end = 0;
};

extern Connection conn;

// Serves the connected socket fd from now on.
void open_connection(int fd) noexcept;
void close_connection() noexcept;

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

long elapsed_ms(const timespec &since) noexcept;

// ---- the request (fcgi_request.cpp) ---------------------------------------

// A request is in progress: begun and not yet finished.
bool request_active() noexcept;

// What reading a request gave: one ready to serve; nothing more on an idle
// kept connection (stale records of the last request were read and nothing
// else is there yet: wait for this connection and the listening socket
// again); or the connection is gone.
enum class Next { Request, Idle, Gone };

// Reads records until a request's parameters are complete and sets it up:
// environment and standard streams. Gone when the connection ends first or
// the set-up fails (the connection is dropped).
Next read_request() noexcept;

// Ends the request in progress, if any: its output and answer are sent, its
// streams and environment dropped, and the library reset for the next.
void finish_request() noexcept;

// The process's own variables, without the ones that belong to a request;
// later requests start from them whatever an earlier request did with
// setenv or putenv. False without memory.
bool save_environment() noexcept;
bool environment_saved() noexcept;

// What every request starts from: the settings and the standard streams as
// the program has them now.
void remember_program() noexcept;

// ---- the process (fcgi_process.cpp) ---------------------------------------

// Set by SIGTERM: the request in progress finishes, then vyx_accept()
// returns -1.
extern volatile std::sig_atomic_t stop_requested;

// The process that began the request in progress. A child it forks shares
// the connection, and must neither answer nor end the request (its exit()
// runs the same exit hook, its stdio the same streams).
bool request_owner() noexcept;

} // namespace fcgi

#endif
