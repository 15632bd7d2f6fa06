// Form data and cookie header parsers. Both cut the caller's buffer in place
// and append pointers into it, so the list lives on the buffer.
//
// Each piece is read once: a vector scan finds where its name ends, and the
// decoder takes the value up to the piece's end while it decodes. Every scan
// moves forward from where the last one stopped and never past the
// terminator found once at the start, so any input, hostile or not, costs
// time linear in its length. Bytes of the buffer that no pair points at are
// left as they come out of the work (skipped pieces undecoded, the room a
// decoded text gave up unspecified).
#include <cstring>

#include "core/internal.h"
#include "codec/scan.h"

// isspace() of the "C" locale.
static bool is_space(char c) noexcept
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Decodes the piece at p, whose name ends at eq ('=') and whose value runs to
// the first sep or end, and appends the pair. Returns where the value
// stopped (sep or end) through *stop; -1 when the insertion failed.
static int take_pair(vyxlist *cdata, char *p, char *eq, char *end, char sep,
                     char **stop) noexcept
{
    // Name and value are decoded apart: an encoded '=' or separator stays in
    // the text.
    scan::Decoded name = scan::decode(p, p, eq, '\0', true);
    *name.w = '\0';
    scan::Decoded value = scan::decode(eq + 1, eq + 1, end, sep, true);
    *value.w = '\0';
    *stop = const_cast<char *>(value.r);
    return vyx_insertnode(cdata, p, eq + 1, 0);
}

int vyx_parsecgibuf(vyxlist *cdata, char *query)
{
    if (!cdata || !query) {
        set_error(Err::NullArg);
        return -1;
    }
    char *p = query;
    char *const end = query + std::strlen(query);
    while (p < end) {
        if (*p == '&') {
            // A text of nothing but separators is a cheap attack: the
            // empty pieces go a vector at a time.
            p = const_cast<char *>(scan::skip(p, end, '&'));
            continue;
        }
        // '+' is a blank wherever it stands, so the first '=' or '&' is
        // found on the raw text; an encoded %2B stays a '+'.
        char *eq = const_cast<char *>(scan::find2(p, end, '&', '='));
        char *stop = eq;
        if (eq != end && *eq == '=' &&
            take_pair(cdata, p, eq, end, '&', &stop) != 0)
            return -1;
        // A piece without '=' carries no pair.
        p = stop + 1;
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
        char *eq = const_cast<char *>(scan::find2(p, end, ';', '='));
        char *stop = eq;
        // '+' and escapes are decoded per name and value, after splitting:
        // unlike form data, a '+' outside them stays as it is.
        if (eq != end && *eq == '=' &&
            take_pair(cdata, p, eq, end, ';', &stop) != 0)
            return -1;
        if (stop == end)
            break;
        // Only blanks after a separator go: a blank before it, around '=' or
        // at the very start belongs to the name or value.
        for (p = stop + 1; p < end && is_space(*p); ++p) {
        }
    }
    return 0;
}
