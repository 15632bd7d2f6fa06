// Sign-in headers: Basic credentials (RFC 7617) and Bearer tokens (RFC
// 6750) read from HTTP_AUTHORIZATION, and a comparison of secrets whose time
// gives nothing away. The 401 answer that asks for them is written by
// output/challenge.cpp.
//
// The header is read with getenv at each call: as CGI the environment is the
// request's, and under FastCGI the responder makes it the request's before
// the program sees it, so both read the header of the request at hand.
#include <cstdlib>
#include <cstring>

#include "core/internal.h"

namespace {

// Base64's value of each byte of the standard alphabet, -1 for the others
// ('=' included: padding is handled where it may stand).
constexpr auto base64_value = byte_table([](int b) -> signed char {
    if (b >= 'A' && b <= 'Z')
        return static_cast<signed char>(b - 'A');
    if (b >= 'a' && b <= 'z')
        return static_cast<signed char>(b - 'a' + 26);
    if (b >= '0' && b <= '9')
        return static_cast<signed char>(b - '0' + 52);
    if (b == '+')
        return 62;
    if (b == '/')
        return 63;
    return -1;
});

// The credentials after "<scheme> " of the Authorization header, blanks
// around them trimmed, or an empty view when the header is absent or of
// another scheme. One or more blanks must follow the scheme.
std::string_view credentials(std::string_view scheme)
{
    const char *header = std::getenv("HTTP_AUTHORIZATION");
    if (!header)
        return {};
    std::string_view h = trim(header);
    if (h.size() <= scheme.size() ||
        !equal_nocase(slice(h, 0, scheme.size()), scheme) ||
        !is_blank(h[scheme.size()]))
        return {};
    return trim(slice(h, scheme.size()));
}

// Decodes padded base64 into out (room for in.size() / 4 * 3 bytes); the
// number of bytes written, or -1 for anything but padded base64: a length
// that is not a multiple of 4, a byte outside the alphabet, '=' anywhere
// but in the last one or two places. Bits left over by the padding are
// ignored, as most decoders do.
long decode_base64(std::string_view in, unsigned char *out)
{
    if (in.empty() || in.size() % 4 != 0)
        return -1;
    std::size_t pad = 0;
    if (in.back() == '=')
        pad = in[in.size() - 2] == '=' ? 2 : 1;
    std::size_t n = in.size() - pad;
    long w = 0;
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        signed char v = base64_value[static_cast<unsigned char>(in[i])];
        if (v < 0)
            return -1;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        if (i % 4 == 3) {
            out[w++] = static_cast<unsigned char>(acc >> 16);
            out[w++] = static_cast<unsigned char>(acc >> 8);
            out[w++] = static_cast<unsigned char>(acc);
            acc = 0;
        }
    }
    if (pad == 2) {
        out[w++] = static_cast<unsigned char>(acc >> 4);
    } else if (pad == 1) {
        out[w++] = static_cast<unsigned char>(acc >> 10);
        out[w++] = static_cast<unsigned char>(acc >> 2);
    }
    return w;
}

// RFC 6750's token68: 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" )
// *"=".
constexpr auto token68_byte = byte_table([](int b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
           (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
           b == '~' || b == '+' || b == '/';
});

} // namespace

int vyx_basic_auth(char **user, char **password)
{
    if (user)
        *user = nullptr;
    if (password)
        *password = nullptr;
    if (!user || !password) {
        set_error(Err::NullArg);
        return 0;
    }
    std::string_view b64 = credentials("basic");
    if (b64.empty())
        return 0;
    // Decoded in one block that becomes the user's text; the password is
    // copied out of it. The + 1 cannot wrap: the header fits in memory.
    auto *text = static_cast<unsigned char *>(vyx_malloc(b64.size() / 4 * 3 + 1));
    if (!text) {
        set_error(Err::System);
        return 0;
    }
    long n = decode_base64(b64, text);
    const unsigned char *colon =
        n < 0 ? nullptr
              : static_cast<const unsigned char *>(
                    std::memchr(text, ':', static_cast<std::size_t>(n)));
    bool ok = colon != nullptr;
    for (const unsigned char *p = text; ok && p < colon; ++p)
        ok = *p >= 0x20 && *p != 0x7F;
    // A zero byte would end the password early: "secret\0junk" would then
    // pass as "secret".
    std::size_t pass_len = ok ? static_cast<std::size_t>(text + n - colon - 1) : 0;
    if (ok && std::memchr(colon + 1, 0, pass_len))
        ok = false;
    char *pass = nullptr;
    if (ok) {
        pass = static_cast<char *>(vyx_malloc(pass_len + 1));
        if (!pass) {
            set_error(Err::System);
            ok = false;
        } else {
            std::memcpy(pass, colon + 1, pass_len);
            pass[pass_len] = '\0';
        }
    }
    if (!ok) {
        std::free(text);
        return 0;
    }
    text[colon - text] = '\0';
    *user = reinterpret_cast<char *>(text);
    *password = pass;
    return 1;
}

const char *vyx_bearer_token(void)
{
    std::string_view t = credentials("bearer");
    std::size_t i = 0;
    while (i < t.size() && token68_byte[static_cast<unsigned char>(t[i])])
        ++i;
    if (i == 0)
        return nullptr;
    while (i < t.size() && t[i] == '=')
        ++i;
    // The view ends where the header does (only leading blanks were cut),
    // so the token is terminated once nothing follows it.
    if (i != t.size() || t.data()[i] != '\0')
        return nullptr;
    return t.data();
}

int vyx_secret_equal(const char *given, const char *secret)
{
    if (!given || !secret)
        return 0;
    // One pass over the secret: given's position stops at its terminator,
    // so a shorter given is read no further and still costs the full pass;
    // every byte's difference is gathered, never tested along the way.
    std::size_t n = std::strlen(secret), g = 0;
    unsigned diff = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto a = static_cast<unsigned char>(given[g]);
        diff |= a ^ static_cast<unsigned char>(secret[i]);
        g += static_cast<std::size_t>(a != 0);
    }
    diff |= static_cast<unsigned char>(given[g]); // given is longer
    volatile unsigned result = diff;
    return result == 0;
}
