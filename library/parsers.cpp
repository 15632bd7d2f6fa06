// Form data and cookie header parsers. Both cut the caller's buffer in place
// and append pointers into it, so the list lives on the buffer.
//
// Every search is a memchr over the bytes that are left, never past the
// terminator found once at the start; each byte is looked at a bounded
// number of times, so any input, hostile or not, costs time linear in its
// length.
#include <cstring>

#include "internal.h"

static char *find(char *from, char *end, char c) noexcept
{
    void *p = std::memchr(from, c, static_cast<std::size_t>(end - from));
    return p ? static_cast<char *>(p) : end;
}

// Terminates the empty pieces of a run of '&' from p and returns the first
// byte after the run. A text of nothing but separators is a cheap attack:
// eight of them go at once, and none of them costs a search.
static inline char *end_empty_pieces(char *p, char *end) noexcept
{
    while (eight_of(p, end, '&')) {
        std::memset(p, 0, 8);
        p += 8;
    }
    while (p < end && *p == '&')
        *p++ = '\0';
    return p;
}

// isspace() of the "C" locale.
static bool is_space(char c) noexcept
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int vyx_parsecgibuf(vyxlist *cdata, char *query)
{
    if (!cdata || !query) {
        set_error(Err::NullArg);
        return -1;
    }
    char *p = query;
    char *const end = query + std::strlen(query);
    // Over the whole text before splitting, so an encoded %2B stays a '+'.
    vyx_charify_span(query, static_cast<std::size_t>(end - query), '+', ' ');
    while (p < end) {
        if (*p == '&') {
            p = end_empty_pieces(p, end);
            continue;
        }
        char *e = find(p, end, '&');
        *e = '\0'; // the '&', or the terminator already there
        char *eq = find(p, e, '=');
        if (eq != e) { // a piece without '=' carries no pair
            // Split before decoding: an encoded '=' or '&' stays in the text.
            *eq = '\0';
            vyx_unescape_span(p, eq);
            vyx_unescape_span(eq + 1, e);
            if (vyx_insertnode(cdata, p, eq + 1, 0) != 0)
                return -1;
        }
        if (e == end)
            break;
        p = e + 1;
    }
    return 0;
}

int vyx_parsecookiebuf(vyxlist *cdata, char *cookies)
{
    if (!cdata || !cookies) {
        set_error(Err::NullArg);
        return -1;
    }
    char *p = cookies;
    char *const end = cookies + std::strlen(cookies);
    while (p < end) {
        char *e = find(p, end, ';');
        char *next = e;
        if (e != end) {
            *e = '\0';
            // Only blanks after a separator go: a blank before it, around
            // '=' or at the very start belongs to the name or value.
            for (next = e + 1; next < end && is_space(*next); ++next) {
            }
        }
        char *eq = find(p, e, '=');
        if (eq != e) {
            *eq = '\0';
            // Per name and value, after splitting: unlike form data.
            vyx_charify_span(p, static_cast<std::size_t>(eq - p), '+', ' ');
            vyx_unescape_span(p, eq);
            vyx_charify_span(eq + 1, static_cast<std::size_t>(e - eq - 1), '+',
                             ' ');
            vyx_unescape_span(eq + 1, e);
            if (vyx_insertnode(cdata, p, eq + 1, 0) != 0)
                return -1;
        }
        p = next;
    }
    return 0;
}
