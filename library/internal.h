// What the library's sources share. Never installed: programs see vyx.h only.
// The tests include it too, to reach the allocation seam and the hash steps.
#ifndef VYX_INTERNAL_H
#define VYX_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vyx.h"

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

inline void set_error(Err e) noexcept { vyx_seterrno(static_cast<int>(e)); }

// ---- assertions ----------------------------------------------------------

// Guards programming errors (a list that must exist, a corrupt index). Kept
// in release builds: a broken list must stop the process, not be written
// through.
[[noreturn]] void vyx_assert_fail(const char *what, const char *file,
                                  int line) noexcept;
#define VYX_ASSERT(cond)                                                   \
    ((cond) ? static_cast<void>(0)                                         \
            : vyx_assert_fail(#cond, __FILE__, __LINE__))

// ---- allocation seam -----------------------------------------------------

// Every request for memory goes through these, so that tests can make any
// one of them fail. A failure leaves errno at ENOMEM.
void *vyx_malloc(std::size_t size) noexcept;
void *vyx_calloc(std::size_t n, std::size_t size) noexcept;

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

// Takes node out of the table before it is unlinked from the list. An index
// that does not hold the node stops the process (VYX_ASSERT).
void vyx_hashremove(vyxlist *cdata, vyxnode *node) noexcept;

// ---- URL codec over known lengths (used by the request parsers) ----------

// Decodes the %XX escapes of [s, end) in place and writes a terminator after
// the result. Returns 0, or -1 for a malformed escape or one that decoded to
// '/' or a zero byte (advisory: decoding runs to the end).
int vyx_unescape_span(char *s, char *end) noexcept;

// Replaces every byte from among the n bytes at s by to.
void vyx_charify_span(char *s, std::size_t n, char from, char to) noexcept;

// ---- multipart bodies (multipart.cpp) -----------------------------------

// A Content-Type value cut at its first ';': the media type with the blanks
// around it trimmed, and the parameters from the ';' on (empty when none).
// A NULL value reads as empty.
struct MediaType {
    std::string_view type, params;
};
MediaType vyx_mediatype(const char *value) noexcept;

// s equals lower_word (lower case) without regard to letter case.
bool vyx_isword(std::string_view s, std::string_view lower_word) noexcept;

// The boundary parameter of a multipart media type's parameters, quoted or
// not; empty when it is missing, empty, given twice, longer than 70
// characters or not made of the characters a boundary may hold.
std::string_view vyx_boundary(std::string_view params) noexcept;

// Cuts the len bytes at body (writable, followed by a spare zero byte) into
// parts: form fields go to fields as name/value pairs, files to files as
// name -> vyxfile (new memory, released by vyx_releasefiles()). Names, values
// and file data point into body. Returns 0, or -1 with code 6 (not a
// well-formed body), 13 (more parts than fields->maxcount, files counted
// too), 12 (boundary empty or too long), 14 (NULL argument), 1 or an
// insertion's code; the parts read before a failure stay.
int vyx_parsemultipart(vyxlist *fields, vyxlist *files, char *body,
                       std::size_t len, std::string_view boundary) noexcept;

// Releases vyx_Files, its records included, and sets it to NULL.
void vyx_releasefiles(void) noexcept;

// ---- request buffers --------------------------------------------------------

// Tests only: the request's private copies of the form text and of the
// cookie header (NULL when none is held). C++ linkage keeps the name out of
// the shared library's exports.
struct RequestBuffers {
    const char *form;
    const char *cookies;
};
RequestBuffers vyx_request_buffers() noexcept;

// ---- FastCGI responder (tests and the fuzz target) ------------------------

// Makes vyx_accept() serve the requests arriving on the connected socket fd,
// with the given stall time limit, and return -1 once the peer closes it.
void vyx_fcgi_serve(int fd, int timeout_ms) noexcept;

// Ends the request in progress (answering it), closes the connection and
// lets the next vyx_accept() choose between CGI and FastCGI again.
void vyx_fcgi_reset() noexcept;

// ---- shared texts --------------------------------------------------------

// What the writers and dumps print for a NULL text.
inline const char *printable(const char *s) noexcept
{
    return s ? s : "(null)";
}

#endif
