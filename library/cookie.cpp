// Set-Cookie lines with the attributes browsers expect today: Max-Age
// instead of a date, HttpOnly and SameSite. The name and value are
// percent-encoded wherever the cookie grammar does not allow a byte as it
// is, so no text can end the attribute or the header, and vyx's own cookie
// reader gives back exactly what was set.
#include <array>
#include <cstdio>
#include <string_view>

#include "internal.h"

namespace {

// The separators a cookie name (an HTTP token) may not hold.
constexpr bool is_separator(int b)
{
    return std::string_view("()<>@,;:\\\"/[]?={} \t").find(
               static_cast<char>(b)) != std::string_view::npos;
}

// Bytes written as they are; every other byte becomes %XX. '%' and '+'
// are allowed by the grammar but the reader decodes them, so they are
// encoded too.
enum class Part { Name, Value, Attribute };

constexpr bool kept(Part part, int b)
{
    switch (part) {
    case Part::Name:
        return b > 0x20 && b < 0x7F && !is_separator(b) && b != '%' &&
               b != '+';
    case Part::Value: // the cookie octets: no blank, " , ; or backslash
        return b > 0x20 && b < 0x7F && b != '"' && b != ',' && b != ';' &&
               b != '\\' && b != '%' && b != '+';
    case Part::Attribute: // path and domain: only what would end them
        return b >= 0x20 && b != 0x7F && b != ';';
    }
    return false;
}

constexpr std::array<bool, 256> kept_table(Part part)
{
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b)
        t[static_cast<std::size_t>(b)] = kept(part, b);
    return t;
}

constexpr std::array<bool, 256> name_kept = kept_table(Part::Name);
constexpr std::array<bool, 256> value_kept = kept_table(Part::Value);
constexpr std::array<bool, 256> attribute_kept = kept_table(Part::Attribute);

// s on standard output, runs of kept bytes as they are, others as %XX.
void put_encoded(const char *s, const std::array<bool, 256> &keep) noexcept
{
    static constexpr char hex[] = "0123456789ABCDEF";
    auto *p = reinterpret_cast<const unsigned char *>(s);
    for (;;) {
        const unsigned char *run = p;
        while (keep[*p])
            ++p; // the terminator is never kept
        std::fwrite(run, 1, static_cast<std::size_t>(p - run), stdout);
        if (!*p)
            return;
        const char esc[3] = {'%', hex[*p >> 4], hex[*p & 15]};
        std::fwrite(esc, 1, 3, stdout);
        ++p;
    }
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
    put_encoded(name, name_kept);
    std::putchar('=');
    put_encoded(value, value_kept);
    if (max_age >= 0)
        std::printf("; Max-Age=%ld", max_age < max_age_cap ? max_age
                                                           : max_age_cap);
    if (path) {
        std::fputs("; Path=", stdout);
        put_encoded(path, attribute_kept);
    }
    if (domain) {
        std::fputs("; Domain=", stdout);
        put_encoded(domain, attribute_kept);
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
