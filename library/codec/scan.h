// The byte scans under the form, cookie and URL decoders. Each works a
// vector of bytes at a time where the machine has one (SSE2 on every x86-64,
// AVX2 and AVX-512 when the processor reports them) and has a scalar twin that
// gives the same results on every machine; the tests hold each vector path to
// its twin. Never installed.
#ifndef VYX_SCAN_H
#define VYX_SCAN_H

#include <cstddef>

namespace scan {

// Where a decoding run stopped: the next byte to write, the first byte not
// read, and whether it met a '%' that starts no escape or an escape that
// decoded to '/' or a zero byte.
struct Decoded {
    char *w;
    const char *r;
    bool suspicious;
};

// Decodes the bytes from r up to end, or up to the first byte equal to stop
// if one comes first, and writes the result from w, where w <= r (in place
// when w == r): %XX becomes its byte (a '%' with fewer than two hex digits
// before the stop or end stays as it is) and, when plus is set, '+' becomes a
// blank; a decoded byte is never taken for the stop. stop 0 means none: a
// zero byte is then data like any other. stop must not be a hex digit, '%'
// or '+'. Writes nothing at or after the returned r, and no terminator.
// Reads [r, end) only. Linear in end - r.
Decoded decode(char *w, const char *r, const char *end, char stop,
               bool plus) noexcept;
Decoded decode_scalar(char *w, const char *r, const char *end, char stop,
                      bool plus) noexcept;

// The first byte of [p, end) equal to a or to b, or end.
const char *find2(const char *p, const char *end, char a, char b) noexcept;
const char *find2_scalar(const char *p, const char *end, char a,
                         char b) noexcept;

// The first byte of [p, end) other than c, or end.
const char *skip(const char *p, const char *end, char c) noexcept;
const char *skip_scalar(const char *p, const char *end, char c) noexcept;

// The first byte of [p, end) that a JSON string writer must look at: a
// control byte, '"', '\\', one of < > & (escaped so that no string ends a
// script block), or a byte from 0x80 (the start of a sequence to check); end
// when there is none.
const char *json_special(const char *p, const char *end) noexcept;
const char *json_special_scalar(const char *p, const char *end) noexcept;

// Each path by name, for the tests and benchmarks: whether this build has it
// and the processor can run it. Only the decoder has an AVX-512 path; find2
// skip and json_special take AVX2's there. Path 0 is the scalar twin.
enum class Path { Scalar, Sse2, Avx2, Avx512 };
bool available(Path path) noexcept;
Decoded decode_on(Path path, char *w, const char *r, const char *end, char stop,
                  bool plus) noexcept;
const char *find2_on(Path path, const char *p, const char *end, char a,
                     char b) noexcept;
const char *skip_on(Path path, const char *p, const char *end, char c) noexcept;
const char *json_special_on(Path path, const char *p, const char *end) noexcept;

// The value of a hex digit (either case), -1 for any other byte.
int hex_digit(char c) noexcept;

} // namespace scan

#endif
