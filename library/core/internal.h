// What the library's sources share. Never installed: programs see vyx.h only.
// The tests include it too, to reach the allocation seam and the hash steps.
#ifndef VYX_INTERNAL_H
#define VYX_INTERNAL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "vyx.h"

struct stat;

// ---- error codes ---------------------------------------------------------

enum class Err : int {
    None = 0,
    System = 1,
    InitTwice = 2,
    NoMethod = 3,
    BadMethod = 4,
    BadLength = 5,
    ReadError = 6,
    NoQuery = 7,
    BadHControl = 8,
    BadList = 9,
    BadWhere = 10,
    NotInit = 11,
    UnknownType = 12,
    MaxCount = 13,
    NullArg = 14,
    MaxData = 15,
};

// Stores code n; code 1 also saves errno, so call it right after the failing
// C library call. Every other code clears vyxsyserr.
void vyx_seterrno(int n) noexcept;

inline void set_error(Err e) noexcept
{
    vyx_seterrno(static_cast<int>(e));
}

// The line vyx_errdetail() gives for the code just set (printf format); set
// it right after the code, as any new code clears it.
void vyx_setdetail(const char *format, ...) noexcept
    __attribute__((format(printf, 1, 2)));

// ---- settings ------------------------------------------------------------

// Every vyx_def_ setting a program may change: its type, name (after the
// vyx_def_ prefix) and default. settings.cpp defines them from this list,
// the FastCGI responder puts them back between requests and the tests reset
// them from it, so a setting added here is covered by all three.
//
// maxcount: a request body may carry any number of pairs; a thousand is far
// beyond any real form and keeps a hostile request from growing the list
// without end.
#define VYX_SETTINGS(X)                                                        \
    X(int, hcontrol, 0)                                                        \
    X(int, mincount, 11)                                                       \
    X(int, maxcount, 1000)                                                     \
    X(int, maxdata, 1048576)                                                   \
    X(int, maxupload, 0)                                                       \
    X(int, relaxed, 0)                                                         \
    X(int, multipart, 0)                                                       \
    X(int, spool, 0)                                                           \
    X(int, session_days, 0)                                                    \
    X(int, session_idle, 0)                                                    \
    X(int, session_max, 0)

// ---- assertions ----------------------------------------------------------

// Guards programming errors (a list that must exist, a corrupt index). Kept
// in release builds: a broken list must stop the process, not be written
// through.
[[noreturn]] void vyx_assert_fail(const char *what, const char *file,
                                  int line) noexcept;
#define VYX_ASSERT(cond)                                                       \
    ((cond) ? static_cast<void>(0) : vyx_assert_fail(#cond, __FILE__, __LINE__))

// ---- byte tables ---------------------------------------------------------

// rule(b) for every byte value b, worked out while compiling: a codec's
// question about a byte then costs one load. The rule says what it means,
// the table only stores it.
template <class Rule> constexpr auto byte_table(Rule rule)
{
    std::array<decltype(rule(0)), 256> t{};
    for (int b = 0; b < 256; ++b)
        t[static_cast<std::size_t>(b)] = rule(b);
    return t;
}

// ---- allocation seam -----------------------------------------------------

// Every request for memory goes through these, so that tests can make any
// one of them fail. A failure leaves errno at ENOMEM.
void *vyx_malloc(std::size_t size) noexcept;
void *vyx_calloc(std::size_t n, std::size_t size) noexcept;

// Frees the blocks of *chain and sets it to NULL. A chain is a list of
// blocks, each starting with the pointer to the next, that a room keeps
// texts in for the length of a request (multipart's names, the form
// checks' reasons).
void vyx_freechain(char **chain) noexcept;

// Tests only: the n-th allocation from now fails (1 = the next one); 0 or a
// negative n turns failures off. Returns how many allocations were made
// since the last call, so a test can count the requests of an operation.
int vyx_fail_alloc_at(int n) noexcept;

// Tests only: the bytes asked for by the most recent allocation (n * size for
// vyx_calloc), so that a test can hold a helper to its exact request.
std::size_t vyx_last_alloc_size() noexcept;

// ---- hash index steps (shared by list, index and lookup) -----------------

// Bucket of name among hashsz buckets (PJW hash over signed bytes). datum
// must not be NULL and hashsz must be positive.
std::uint32_t vyx_hashpjw(const char *datum, std::uint32_t hashsz) noexcept;

// A name's PJW hash before it is reduced to a bucket (below 2^28), and its
// length, capped at UINT32_MAX.
struct NameKey {
    std::uint32_t hash;
    std::uint32_t length;
};
NameKey vyx_namekey(const char *datum) noexcept;

// Every node of a list is allocated as this record: the public node, then
// the key of its name as the index placed it, so that a chain walk passes a
// name of another hash or length without reading it. Programs only ever see
// the node, and free() of the node releases the whole record.
struct IndexedNode {
    vyxnode node;
    NameKey key;
};

inline NameKey &stored_key(vyxnode *np) noexcept
{
    return reinterpret_cast<IndexedNode *>(np)->key;
}

// The next table size; advances hash.h_resize.
int vyx_nexthashsz(vyxlist *cdata) noexcept;

// Sizing before an insertion: builds, grows or keeps the table. Returns 0, or
// -1 with code 8 or 1.
int vyx_hashsize(vyxlist *cdata) noexcept;

// Where a name stands in the table: its bucket's head, and the name's entry
// (first node) in that bucket's chain, or NULL when it has none.
struct HashSpot {
    vyxnode **bucket;
    vyxnode *entry;
    NameKey key; // of the name
};

// The spot of name; the table must exist. Walks one bucket chain only, never
// the list.
HashSpot vyx_hashspot(const vyxlist *cdata, const char *name) noexcept;

// The table's entry (first node) for name, or NULL; the table must exist.
vyxnode *vyx_hashfind(const vyxlist *cdata, const char *name) noexcept;

// Enters node into the table: as a new entry, or behind the entry of its
// name as a duplicate (also in a unique list; merging is the list's call).
// A caller that already holds the spot of node's name, taken since the table
// last changed, passes it and spares the walk.
void vyx_hashnode(vyxlist *cdata, vyxnode *node) noexcept;
void vyx_hashnode(vyxlist *cdata, vyxnode *node, HashSpot spot) noexcept;

// Frees the list's table and zeroes what describes it (size, count,
// collisions). h_used and h_resize stay: a rebuild keeps how the table was
// sized so far, and only vyx_freedata() forgets it.
void vyx_drop_table(vyxlist *cdata) noexcept;

// Takes node out of the table before it is unlinked from the list. An index
// that does not hold the node stops the process (VYX_ASSERT).
void vyx_hashremove(vyxlist *cdata, vyxnode *node) noexcept;

// ---- percent-encoding (urlcodec.cpp) ---------------------------------------

// The bytes an encoder writes as they are. The terminator is never among
// them: it ends the text.
using KeptBytes = std::array<bool, 256>;

enum class HexCase { Lower, Upper };

// Writes s to fw, the bytes of kept as they are and every other one as %XX
// with hex digits in the given case. Returns false when writing a run of
// kept bytes fails; a failed escape is not reported (vyx_urlescape()'s
// contract).
bool vyx_percent_encode(FILE *fw, const char *s, const KeptBytes &kept,
                        HexCase hex) noexcept;

// ---- URL codec over known lengths (used by the request parsers) ----------

// Decodes the %XX escapes of [s, end) in place and writes a terminator after
// the result. Returns 0, or -1 for a malformed escape or one that decoded to
// '/' or a zero byte (advisory: decoding runs to the end).
int vyx_unescape_span(char *s, char *end) noexcept;

// Replaces every byte from among the n bytes at s by to.
void vyx_charify_span(char *s, std::size_t n, char from, char to) noexcept;

// ---- media types and header parameters (mediatype.cpp) ---------------------

// RFC 2046: a boundary is 1 to 70 characters.
constexpr std::size_t max_boundary = 70;

constexpr bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// s[from, from + n), n cut to what is there; unlike substr it cannot throw,
// so the library needs no C++ runtime for it. from <= s.size().
inline std::string_view slice(std::string_view s, std::size_t from,
                              std::size_t n = std::string_view::npos) noexcept
{
    std::size_t left = s.size() - from;
    return std::string_view(s.data() + from, n < left ? n : left);
}

// s without the blanks at either end.
inline std::string_view trim(std::string_view s) noexcept
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// s equals lower_word (lower case) without regard to the case of letters;
// any other byte must match exactly. Eight bytes at a time: bit 0x20 is set
// in s only where the word has a letter, which lowers a capital there and
// leaves every other byte to match exactly. Header names are compared for
// every part of a multipart body, so this is on the path of each one.
inline bool equal_nocase(std::string_view s,
                         std::string_view lower_word) noexcept
{
    std::size_t n = s.size();
    if (n != lower_word.size())
        return false;
    constexpr std::uint64_t ones = 0x0101010101010101u;
    auto load8 = [](const char *p) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    auto same8 = [&](std::size_t i) {
        std::uint64_t w = load8(lower_word.data() + i);
        // High bit of each byte: w >= 'a', and w > 'z' (bytes below 0x80).
        std::uint64_t letter = (w + ones * (0x80 - 'a')) &
                               ~(w + ones * (0x80 - 'z' - 1)) & ones * 0x80;
        return (load8(s.data() + i) | letter >> 2) == w;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (!same8(i))
                return false;
        return same8(n - 8); // the last eight bytes, overlapping or not
    }
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[i], w = lower_word[i];
        if (c != w && !(w >= 'a' && w <= 'z' && (c | 0x20) == w))
            return false;
    }
    return true;
}

// One parameter of a header value ("; name=value"). value excludes the
// quotes of a quoted string; its escapes are still in it.
struct HeaderParam {
    std::string_view name, value;
    bool quoted = false;
};

// What a parameter list gave next: a parameter, the end, or text that is no
// parameter list.
enum class Item { Param, End, Bad };

// Walks the "; name=value" list that follows a media or disposition type.
// Blanks around ';' and '=' are allowed, a trailing ';' too.
class HeaderParams {
public:
    explicit HeaderParams(std::string_view rest) noexcept : s_(rest) {}
    Item next(HeaderParam *p) noexcept;

private:
    void skip_blanks() noexcept
    {
        while (i_ < s_.size() && is_blank(s_[i_]))
            ++i_;
    }
    Item quoted(HeaderParam *p) noexcept;

    std::string_view s_;
    std::size_t i_ = 0;
};

// A Content-Type value cut at its first ';': the media type with the blanks
// around it trimmed, and the parameters from the ';' on (empty when none).
// A NULL value reads as empty.
struct MediaType {
    std::string_view type, params;
};
MediaType vyx_mediatype(const char *value) noexcept;

// The boundary parameter of a multipart media type's parameters, quoted or
// not; empty when it is missing, empty, given twice, longer than 70
// characters or not made of the characters a boundary may hold.
std::string_view vyx_boundary(std::string_view params) noexcept;

// ---- temporary files (spool.cpp) -------------------------------------------

// A new temporary file in $TMPDIR (else /tmp), open for reading and writing
// and never visible under a name. Returns its descriptor, or -1 with code 1.
int vyx_spool_open() noexcept;

// Writes all n bytes at p to fd. Returns 0, or -1 with code 1.
int vyx_spool_write(int fd, const char *p, std::size_t n) noexcept;

// A read-only descriptor of the file written through fd, at its start; fd
// is closed (or is the one returned, where the system cannot reopen it).
// Returns -1 with code 1 and fd closed when that fails.
int vyx_spool_done(int fd) noexcept;

// The system-call seam: the library's writes to files go through it.
long vyx_write(int fd, const void *buf, std::size_t n) noexcept;

// Tests only: the n-th write from now fails with errno err (1 = the next);
// 0 turns failures off.
void vyx_fail_write_at(int n, int err) noexcept;

// ---- checked forms (check.cpp) ---------------------------------------------

// Releases the reasons vyx_checkform() wrote for bounds ("must be at most
// 150"); vyx_freeformdata() calls it, as they describe that form.
void vyx_freewhys() noexcept;

// ---- the CGI variables (env.cpp) -----------------------------------------

// Each CGI variable and the field of the record it is captured into, in
// record order. Capture, the environment dump and the FastCGI responder (the
// variables a request brings) read their names here.
struct CgiVariable {
    const char *name;
    const char *vyxEnv::*field;
};
extern const CgiVariable cgi_table[26];

// ---- request buffers --------------------------------------------------------

// Tests only: the request's private copies of the form text and of the
// cookie header (NULL when none is held). C++ linkage keeps the name out of
// the shared library's exports.
struct RequestBuffers {
    const char *form;
    const char *cookies;
};
RequestBuffers vyx_request_buffers() noexcept;

// ---- a refused body (refused_body.cpp) --------------------------------------

// vyx_initformdata() refused the request with its body, of this announced
// length, left on stdin: vyx_drop_body() takes it in (when small enough).
// NULL forgets it (the body was read, or the form data released).
void vyx_refused_unread(const char *content_length) noexcept;

// ---- FastCGI responder (tests and the fuzz target) ------------------------

// Makes vyx_accept() serve the requests arriving on the connected socket fd,
// with the given stall time limit, and return -1 once the peer closes it.
void vyx_fcgi_serve(int fd, int timeout_ms) noexcept;

// Standard input is a FastCGI request's body, whose end the server marks
// (its empty stdin record): a body sent without CONTENT_LENGTH can be read
// to that end. As CGI, where the length is mandatory, it never is.
bool vyx_body_end_marked() noexcept;

// The end of the answer's head, where CGI flushes standard output. Under
// FastCGI, while nothing of the answer has gone out, it only notes the
// head's length and returns true: the head then goes out with what follows
// (when the buffer fills, the program flushes, or the answer ends), in one
// write, and a cut or the time limit still sends it first. False where the
// caller is to flush: CGI, an answer already begun, a standard output that
// is not the request's.
bool vyx_mark_head_end() noexcept;

// What every writer does at the end of a head it wrote: under CGI it
// flushes, so that the head reaches the visitor while the program works
// on; under FastCGI it waits for the body (vyx_mark_head_end), which saves
// a write and a record for each answer.
void vyx_end_head() noexcept;

// Ends the request in progress (answering it), closes the connection and
// lets the next vyx_accept() choose between CGI and FastCGI again.
void vyx_fcgi_reset() noexcept;

// ---- sessions (session/) ---------------------------------------------------

// Names and values counted together: what one session may hold.
constexpr std::size_t session_max_bytes = 65536;

// An id is 32 bytes of the kernel's random source in base64url: 43
// characters. A save writes ".<id>.tmp" first (session_folder.cpp).
constexpr std::size_t session_id_chars = 43;
constexpr std::string_view session_temp_suffix = ".tmp";

// n bytes from getrandom at p. Returns 0, or -1 with errno.
int vyx_session_random(unsigned char *p, std::size_t n) noexcept;

// A new id and its terminator at id. Returns 0, or -1 with errno.
int vyx_session_newid(char *id) noexcept;

// v is exactly what vyx_session_newid() makes; nothing else is ever looked
// up in a session folder.
bool vyx_session_idok(const char *v) noexcept;

// name is a save's temporary file: ".<id>.tmp".
bool vyx_session_tempname(const char *name) noexcept;

// Removes from the folder fd the sessions and temporary files unused for
// more than idle seconds that no request holds, after skipping skip names
// (taken modulo their number) and looking at 1000 files at most. folder
// may be an O_PATH descriptor: the sweep opens its own to read the names.
void vyx_session_sweep(int folder, unsigned skip, long idle) noexcept;

// A session folder as one start uses it (session_folder.cpp).
struct SessionFolder {
    int fd = -1;
    // The descriptor the process keeps for this folder across requests:
    // never closed by a request.
    bool kept = false;
    // The folder is on a local file system where a file renamed over or
    // removed while open has a link count of 0: that alone tells a waiter
    // its locked file was replaced, with no lookup by name.
    bool links_tell = false;
};

// Opens the folder dir into *f, checked: only its owner may write to it. An
// absolute dir's descriptor is kept by the process (close-on-exec) and only
// checked again at the next start of the same dir: still that folder, not
// removed, and its mode. Returns 0, or -1 with code 1 and a detail (EPERM
// for a folder group or others can write to); *f then holds no descriptor.
int vyx_session_folder(const char *dir, SessionFolder *f) noexcept;

// Closes f's descriptor unless the process keeps it; f holds none after.
void vyx_session_folder_done(SessionFolder *f) noexcept;

// mine, the fstat of a file opened as name in f and locked since, is still
// the file under that name: no save renamed a new one over it, nothing
// removed it while its opener waited for the lock.
bool vyx_session_current(const SessionFolder &f, const char *name,
                         const struct stat &mine) noexcept;

// Tests only: true makes every start look its locked file up by name, as
// on a file system whose link counts do not tell (links_tell false).
void vyx_session_lookup_always(bool on) noexcept;

// Every node of a session's list owns one block "name\0value\0", its name
// pointing at the block and its value into it (session_file.cpp).

// Appends the pair (lengths without terminators, below the cap) as a new
// block. Returns 0, or -1 with code 1 or an insertion's code.
int vyx_session_put(vyxlist *list, const char *name, std::size_t nlen,
                    const char *value, std::size_t vlen) noexcept;

// Removes the list's cur node and frees its block; no cur: nothing.
void vyx_session_drop(vyxlist *list) noexcept;

// Frees every block and node; the list stays, empty. NULL: nothing.
void vyx_session_clear(vyxlist *list) noexcept;

// Reads the n bytes of a session file at p into list (empty before),
// *created from its header and *bytes the data counted against the cap.
// Returns 0, or -1 for a file that is cut short, spoilt, over the cap or
// holds a name twice or a zero byte; list then holds the pairs read before
// the fault (clear it). Runs in time linear in n.
int vyx_session_parse(const char *p, std::size_t n, vyxlist *list,
                      long long *created, std::size_t *bytes) noexcept;

// New memory: list written as a session file, its length in *size. NULL
// with code 1 when out of memory.
char *vyx_session_format(const vyxlist *list, long long created,
                         std::size_t *size) noexcept;

// Set by vyx_session_start(): vyx_freeall() calls it to save and release a
// session, so a program that never starts one links none of it.
extern void (*session_release_hook)() noexcept;

// Tests only: the longest wait for a session's lock, in milliseconds; a
// negative value puts back the normal rule.
void vyx_session_wait_ms(long ms) noexcept;

// ---- response output (output.cpp) ------------------------------------------

// s (or "(null)") on standard output with every CR and LF as a blank, so
// that no text can add a header line or end the header block.
void vyx_put_header_text(const char *s) noexcept;

// ---- JSON (json.cpp) -------------------------------------------------------

// The n bytes at s as a JSON string, quoted and escaped as
// vyx_json_string() writes one, in out: at most cap bytes (cap >= 2), no
// NUL. A string that does not fit is cut before the first character or
// escape that would not, and still closes: *cut says so. Returns the
// length written.
std::size_t vyx_json_string_into(char *out, std::size_t cap, const char *s,
                                 std::size_t n, bool *cut) noexcept;

// ---- answers (answer.cpp, conditional.cpp, negotiate.cpp) ------------------

// A refused argument: code 1 with vyxsyserr EINVAL and the detail line from
// format. Returns -1, for the caller to return.
int vyx_refuse_value(const char *format, ...) noexcept
    __attribute__((format(printf, 1, 2)));

// A NULL where none is allowed: code 14, the detail "what is NULL". Returns
// -1.
int vyx_refuse_null(const char *what) noexcept;

// t as an IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", in buf; false (buf
// unwritten) for a time outside the years 1..9999.
bool vyx_imf_date(time_t t, char (&buf)[30]) noexcept;

// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime),
// the whole of s; now places a two-digit year. False, *t unwritten, for
// anything else, an impossible date included.
bool vyx_parse_http_date(std::string_view s, time_t now, time_t *t) noexcept;

// ---- shared texts --------------------------------------------------------

// What the writers and dumps print for a NULL text.
inline const char *printable(const char *s) noexcept
{
    return s ? s : "(null)";
}

#endif
