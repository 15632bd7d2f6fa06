// Set-Cookie lines, two ways, and the cookie date.
//
// vyx_put_cookie writes the old form as given (a date, lower-case
// attributes), only kept from breaking the header block. vyx_set_cookie
// writes the attributes browsers expect today: Max-Age instead of a date,
// HttpOnly and SameSite. Its name and value are percent-encoded wherever the
// cookie grammar does not allow a byte as it is, so no text can end the
// attribute or the header, and vyx's own cookie reader gives back exactly
// what was set.
#include <cstdio>
#include <ctime>
#include <string_view>

#include "core/internal.h"

namespace {

// The separators a cookie name (an HTTP token) may not hold.
constexpr bool is_separator(int b)
{
    return std::string_view("()<>@,;:\\\"/[]?={} \t")
               .find(static_cast<char>(b)) != std::string_view::npos;
}

// Bytes written as they are; every other byte becomes %XX. '%' and '+'
// are allowed by the grammar but the reader decodes them, so they are
// encoded too.
enum class Part { Name, Value, Attribute };

constexpr bool kept(Part part, int b)
{
    switch (part) {
    case Part::Name:
        return b > 0x20 && b < 0x7F && !is_separator(b) && b != '%' && b != '+';
    case Part::Value: // the cookie octets: no blank, " , ; or backslash
        return b > 0x20 && b < 0x7F && b != '"' && b != ',' && b != ';' &&
               b != '\\' && b != '%' && b != '+';
    case Part::Attribute: // path and domain: only what would end them
        return b >= 0x20 && b != 0x7F && b != ';';
    }
    return false;
}

template <Part part>
constexpr KeptBytes kept_bytes = byte_table([](int b) {
    return kept(part, b);
});

// s on standard output, the bytes of keep as they are, others as %XX.
void put_encoded(const char *s, const KeptBytes &keep) noexcept
{
    vyx_percent_encode(stdout, s, keep, HexCase::Upper);
}

// Browsers cap a cookie's lifetime at 400 days and read a larger Max-Age
// as that; writing the cap keeps the line saying what will happen.
constexpr long max_age_cap = 400L * 24 * 60 * 60;

} // namespace

int vyx_set_cookie(const char *name, const char *value, long max_age,
                   const char *path, const char *domain, int flags)
{
    if (!name || !value) {
        set_error(Err::NullArg);
        return -1;
    }
    std::fputs("Set-Cookie: ", stdout);
    put_encoded(name, kept_bytes<Part::Name>);
    std::putchar('=');
    put_encoded(value, kept_bytes<Part::Value>);
    if (max_age >= 0)
        std::printf("; Max-Age=%ld",
                    max_age < max_age_cap ? max_age : max_age_cap);
    if (path) {
        std::fputs("; Path=", stdout);
        put_encoded(path, kept_bytes<Part::Attribute>);
    }
    if (domain) {
        std::fputs("; Domain=", stdout);
        put_encoded(domain, kept_bytes<Part::Attribute>);
    }
    // Browsers drop a SameSite=None cookie that is not Secure.
    if (flags & (VYX_SECURE | VYX_SAMESITE_NONE))
        std::fputs("; Secure", stdout);
    if (flags & VYX_HTTPONLY)
        std::fputs("; HttpOnly", stdout);
    if (flags & VYX_SAMESITE_STRICT)
        std::fputs("; SameSite=Strict", stdout);
    else if (flags & VYX_SAMESITE_LAX)
        std::fputs("; SameSite=Lax", stdout);
    else if (flags & VYX_SAMESITE_NONE)
        std::fputs("; SameSite=None", stdout);
    std::putchar('\n');
    return 0;
}

int vyx_put_cookie(const char *name, const char *opaque, const char *expires,
                   const char *path, const char *domain, int secure)
{
    if (!name || !opaque) {
        set_error(Err::NullArg);
        return -1;
    }
    std::fputs("Set-Cookie: ", stdout);
    vyx_put_header_text(name);
    std::putchar('=');
    vyx_put_header_text(opaque);
    std::putchar(';');
    const struct {
        const char *label, *text;
    } attributes[] = {{" expires=", expires},
                      {" path=", path},
                      {" domain=", domain}};
    for (const auto &a : attributes) {
        if (!a.text)
            continue;
        std::fputs(a.label, stdout);
        vyx_put_header_text(a.text);
        std::putchar(';');
    }
    if (secure)
        std::fputs(" secure", stdout);
    std::putchar('\n');
    return 0;
}

const char *vyx_cookietime(const time_t *t)
{
    // The longest English date, a Wednesday, takes 33 bytes and the
    // terminator.
    static char date[36];
    VYX_ASSERT(t != nullptr);
    std::tm tm;
    // A time too far out for a calendar year, or names too long for the
    // buffer in some locale, give the empty text rather than what the last
    // call left or whatever strftime leaves in a buffer it could not fill.
    if (!gmtime_r(t, &tm) ||
        std::strftime(date, sizeof date, "%A, %d-%b-%y %H:%M:%S GMT", &tm) == 0)
        date[0] = '\0';
    return date;
}
