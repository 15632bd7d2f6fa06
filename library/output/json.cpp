// The streaming JSON writer. No tree is kept: each call checks that its
// value may stand where the document is, then writes it at once, so a call
// that is refused has written nothing and what went out is always the start
// of a well-formed text that vyx_json_close() completes.
//
// Every call gathers its bytes in the writer's buffer and hands them to the
// stream in one write before it returns; a long run of text that needs no
// escape goes to the stream directly, without the copy.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/scan.h"
#include "codec/utf8.h"
#include "core/internal.h"
#include "output/json_number.h"

namespace {

// The top-level container is level 1.
constexpr int max_depth = 64;
constexpr std::size_t buffer_size = 4096;

} // namespace

struct vyxjson {
    FILE *fw; // NULL: the request's output, looked up at each write
    // Bit d is set when level d + 1 is an object, clear for an array.
    std::uint64_t objects;
    int depth;
    bool comma; // the innermost open container already holds a value
    bool done;  // the top-level value is complete
    // The first failure since the open, which vyx_json_close() reports.
    int fail_code, fail_errno;
    const char *fail_detail;
    std::size_t len;
    char buf[buffer_size];
};

namespace {

// ---- failures ---------------------------------------------------------------

void remember(vyxjson *j, int err, const char *detail) noexcept
{
    if (j->fail_code == 0) {
        j->fail_code = static_cast<int>(Err::System);
        j->fail_errno = err;
        j->fail_detail = detail;
    }
}

// A call that does not fit where the document is: nothing is written.
int refuse(vyxjson *j, const char *detail) noexcept
{
    remember(j, EINVAL, detail);
    errno = EINVAL;
    set_error(Err::System);
    vyx_setdetail("%s", detail);
    return -1;
}

int no_writer() noexcept
{
    set_error(Err::NullArg);
    vyx_setdetail("no JSON writer was given");
    return -1;
}

// ---- output -----------------------------------------------------------------

FILE *stream(const vyxjson *j) noexcept
{
    return j->fw ? j->fw : stdout;
}

void write_out(vyxjson *j, const char *s, std::size_t n) noexcept
{
    if (std::fwrite(s, 1, n, stream(j)) != n)
        remember(j, errno, "writing the JSON text failed");
}

void flush(vyxjson *j) noexcept
{
    if (j->len != 0)
        write_out(j, j->buf, j->len);
    j->len = 0;
}

void put(vyxjson *j, const char *s, std::size_t n) noexcept
{
    if (n <= buffer_size - j->len) {
        std::memcpy(j->buf + j->len, s, n);
        j->len += n;
        return;
    }
    flush(j);
    if (n >= buffer_size / 2) {
        write_out(j, s, n);
        return;
    }
    std::memcpy(j->buf, s, n);
    j->len = n;
}

void put(vyxjson *j, const unsigned char *s, std::size_t n) noexcept
{
    put(j, reinterpret_cast<const char *>(s), n);
}

void put1(vyxjson *j, char c) noexcept
{
    if (j->len == buffer_size)
        flush(j);
    j->buf[j->len++] = c;
}

// ---- strings ----------------------------------------------------------------

// What an ASCII byte becomes inside a string: the short escape where JSON
// has one, \u00XX for the other control bytes and for < > &, which keeps a
// string from closing a script block or opening markup; itself otherwise.
struct Escape {
    char text[6];
    unsigned char len;
};

constexpr Escape escape_rule(int b)
{
    constexpr char hex[] = "0123456789abcdef";
    auto two = [](char c) { return Escape{{'\\', c}, 2}; };
    switch (b) {
    case '"':
        return two('"');
    case '\\':
        return two('\\');
    case '\b':
        return two('b');
    case '\f':
        return two('f');
    case '\n':
        return two('n');
    case '\r':
        return two('r');
    case '\t':
        return two('t');
    default:
        break;
    }
    if (b < 0x20 || b == '<' || b == '>' || b == '&')
        return Escape{{'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]}, 6};
    return Escape{{static_cast<char>(b)}, 1};
}

constexpr std::array<Escape, 256> escapes = byte_table(escape_rule);
static_assert(escapes['<'].len == 6 && escapes['\n'].len == 2 &&
              escapes[0x1F].text[5] == 'f' && escapes['a'].len == 1);

// U+2028 and U+2029 end a line in script, though not in JSON: they are
// escaped like the bytes above.
bool is_line_separator(const unsigned char *p) noexcept
{
    return p[0] == 0xE2 && p[1] == 0x80 && (p[2] | 1) == 0xA9;
}

// The first byte from p that does not continue a run of well-formed
// sequences of two to four bytes other than U+2028 and U+2029. Stops four
// bytes before end at the latest; the sequences there go one at a time.
const unsigned char *skip_sequences(const unsigned char *p,
                                    const unsigned char *end) noexcept
{
    while (end - p >= 4) {
        const utf8::Lead l = utf8::leads[*p];
        if (l.len == 0 || p[1] < l.lo || p[1] > l.hi)
            return p;
        if (l.len == 2) {
            p += 2;
            continue;
        }
        if ((p[2] & 0xC0) != 0x80 || is_line_separator(p))
            return p;
        if (l.len == 3) {
            p += 3;
            continue;
        }
        if ((p[3] & 0xC0) != 0x80)
            return p;
        p += 4;
    }
    return p;
}

// At p, a byte from 0x80 before end: the length of the well-formed sequence
// there, or minus the length of the maximal ill-formed subpart to replace
// by one U+FFFD (the lead and those of its continuation bytes that still
// fitted), as browsers count them.
int sequence_at(const unsigned char *p, const unsigned char *end) noexcept
{
    const utf8::Lead l = utf8::leads[*p];
    if (l.len == 0 || end - p < 2 || p[1] < l.lo || p[1] > l.hi)
        return -1;
    for (int i = 2; i < l.len; ++i)
        if (end - p <= i || (p[i] & 0xC0) != 0x80)
            return -i;
    return l.len;
}

// Where a string's bytes go: a writer's buffer (all of them), or a bounded
// line (see vyx_json_string_into). A unit is an escape or one character,
// never cut; a run holds whole characters only, and may be cut between
// two of them.
struct WriterSink {
    vyxjson *j;
    void unit(const char *s, std::size_t n) noexcept { put(j, s, n); }
    void unit(const unsigned char *s, std::size_t n) noexcept { put(j, s, n); }
    void run(const unsigned char *s, std::size_t n) noexcept { put(j, s, n); }
    void quote() noexcept { put1(j, '"'); }
};

// Writes what the byte at p (before end) stands for and returns the byte
// after it: an escape, a sequence held back from the run, or U+FFFD.
template <class Sink>
const unsigned char *put_special(Sink &out, const unsigned char *p,
                                 const unsigned char *end) noexcept
{
    if (*p < 0x80) {
        const Escape &e = escapes[*p];
        out.unit(e.text, e.len);
        return p + 1;
    }
    int n = sequence_at(p, end);
    if (n < 0) {
        out.unit(utf8::replacement, 3);
        return p - n;
    }
    if (n == 3 && is_line_separator(p))
        out.unit(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
    else
        out.unit(p, static_cast<std::size_t>(n));
    return p + n;
}

template <class Sink>
void put_string(Sink &out, const char *s, std::size_t n) noexcept
{
    auto *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *const end = p + n, *run = p;
    out.quote();
    for (;;) {
        p = reinterpret_cast<const unsigned char *>(scan::json_special(
            reinterpret_cast<const char *>(p), reinterpret_cast<const char *>(end)));
        if (p == end)
            break;
        if (*p >= 0x80) {
            // Text in one script runs from one sequence to the next with
            // no ASCII between: it stays in the run.
            const unsigned char *q = skip_sequences(p, end);
            if (q != p) {
                p = q;
                continue;
            }
        }
        out.run(run, static_cast<std::size_t>(p - run));
        p = put_special(out, p, end);
        run = p;
    }
    out.run(run, static_cast<std::size_t>(end - run));
    out.quote();
}

void put_string(vyxjson *j, const char *s, std::size_t n) noexcept
{
    WriterSink out{j};
    put_string(out, s, n);
}

// A string's bytes into a fixed room: what does not fit is left out,
// cut before a whole character or escape, and the closing quote always
// has its byte.
struct BoundedSink {
    char *out;
    std::size_t cap, len; // cap: the room before the closing quote
    bool cut;
    void unit(const char *s, std::size_t n) noexcept
    {
        if (cut || n > cap - len) {
            cut = true;
            return;
        }
        std::memcpy(out + len, s, n);
        len += n;
    }
    void unit(const unsigned char *s, std::size_t n) noexcept
    {
        unit(reinterpret_cast<const char *>(s), n);
    }
    void run(const unsigned char *s, std::size_t n) noexcept
    {
        if (cut)
            return;
        if (n > cap - len) {
            // The run is whole characters: back off to a character's start.
            n = cap - len;
            while (n > 0 && (s[n] & 0xC0) == 0x80)
                --n;
            cut = true;
        }
        std::memcpy(out + len, s, n);
        len += n;
    }
    void quote() noexcept { out[len++] = '"'; }
};

// ---- structure --------------------------------------------------------------

bool in_object(const vyxjson *j) noexcept
{
    return j->depth > 0 && (j->objects >> (j->depth - 1) & 1);
}

// Whether a value with this key may come next; refuses it, writing
// nothing, if not.
int check(vyxjson *j, const char *key) noexcept
{
    if (j->depth == 0) {
        if (j->done)
            return refuse(j, "the top-level value is complete: a second one "
                             "would make the text no JSON");
        if (key)
            return refuse(j, "a key was given for the top-level value");
        return 0;
    }
    if (in_object(j) && !key)
        return refuse(j, "a member of an object needs a key");
    if (!in_object(j) && key)
        return refuse(j, "a key was given for an element of an array");
    return 0;
}

// What goes before a value: the comma after the one before it, and the key.
void lead_in(vyxjson *j, const char *key) noexcept
{
    if (j->comma)
        put1(j, ',');
    if (key) {
        put_string(j, key, std::strlen(key));
        put1(j, ':');
    }
}

// After a value: its container holds one more; at the top the document is
// complete. The call's bytes go to the stream.
int value_done(vyxjson *j) noexcept
{
    j->comma = true;
    if (j->depth == 0)
        j->done = true;
    flush(j);
    return 0;
}

int open_container(vyxjson *j, const char *key, bool object) noexcept
{
    if (!j)
        return no_writer();
    if (int r = check(j, key))
        return r;
    if (j->depth == max_depth)
        return refuse(j, "objects and arrays would nest deeper than 64 "
                         "levels");
    lead_in(j, key);
    put1(j, object ? '{' : '[');
    const std::uint64_t bit = std::uint64_t{1} << j->depth;
    j->objects = object ? j->objects | bit : j->objects & ~bit;
    ++j->depth;
    j->comma = false;
    flush(j);
    return 0;
}

void end_container(vyxjson *j) noexcept
{
    put1(j, in_object(j) ? '}' : ']');
    --j->depth;
    j->comma = true;
    if (j->depth == 0)
        j->done = true;
}

// A value written as it is (a number, true, false, null).
int put_token(vyxjson *j, const char *key, const char *text,
              std::size_t n) noexcept
{
    if (!j)
        return no_writer();
    if (int r = check(j, key))
        return r;
    lead_in(j, key);
    put(j, text, n);
    return value_done(j);
}

} // namespace

std::size_t vyx_json_string_into(char *out, std::size_t cap, const char *s,
                                 std::size_t n, bool *cut) noexcept
{
    BoundedSink sink{out, cap - 1, 0, false};
    put_string(sink, s, n);
    *cut = sink.cut;
    return sink.len;
}

vyxjson *vyx_json_open(FILE *fw)
{
    auto *j = static_cast<vyxjson *>(vyx_malloc(sizeof(vyxjson)));
    if (!j) {
        set_error(Err::System);
        return nullptr;
    }
    j->fw = fw;
    j->objects = 0;
    j->depth = 0;
    j->comma = j->done = false;
    j->fail_code = j->fail_errno = 0;
    j->fail_detail = "";
    j->len = 0;
    return j;
}

int vyx_json_object(vyxjson *j, const char *key)
{
    return open_container(j, key, true);
}

int vyx_json_array(vyxjson *j, const char *key)
{
    return open_container(j, key, false);
}

int vyx_json_end(vyxjson *j)
{
    if (!j)
        return no_writer();
    if (j->depth == 0)
        return refuse(j, "there is no object or array to end");
    end_container(j);
    flush(j);
    return 0;
}

int vyx_json_stringn(vyxjson *j, const char *key, const char *value,
                     std::size_t len)
{
    if (!value)
        return vyx_json_null(j, key);
    if (!j)
        return no_writer();
    if (int r = check(j, key))
        return r;
    lead_in(j, key);
    put_string(j, value, len);
    return value_done(j);
}

int vyx_json_string(vyxjson *j, const char *key, const char *value)
{
    return vyx_json_stringn(j, key, value, value ? std::strlen(value) : 0);
}

int vyx_json_int(vyxjson *j, const char *key, long long v)
{
    char text[24];
    char *first = json_number::digits_before(
        text + sizeof text,
        v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
    if (v < 0)
        *--first = '-';
    return put_token(j, key, first,
                     static_cast<std::size_t>(text + sizeof text - first));
}

int vyx_json_double(vyxjson *j, const char *key, double v)
{
    if (!j)
        return no_writer();
    if (!std::isfinite(v))
        return check(j, key) ? -1 : refuse(j, "NaN and infinities have no "
                                              "JSON form");
    char text[32];
    return put_token(j, key, text, json_number::format_double(v, text));
}

int vyx_json_bool(vyxjson *j, const char *key, int v)
{
    return v ? put_token(j, key, "true", 4) : put_token(j, key, "false", 5);
}

int vyx_json_null(vyxjson *j, const char *key)
{
    return put_token(j, key, "null", 4);
}

int vyx_json_close(vyxjson *j)
{
    if (!j)
        return no_writer();
    if (j->depth == 0 && !j->done) {
        put(j, "null", 4);
        remember(j, EINVAL, "no value was written: null went out in its place");
    }
    while (j->depth > 0)
        end_container(j);
    flush(j);
    if (std::fflush(stream(j)) != 0)
        remember(j, errno, "writing the JSON text failed");
    const int code = j->fail_code, err = j->fail_errno;
    const char *detail = j->fail_detail;
    std::free(j);
    if (code == 0)
        return 0;
    errno = err;
    vyx_seterrno(code);
    vyx_setdetail("%s", detail);
    return -1;
}
