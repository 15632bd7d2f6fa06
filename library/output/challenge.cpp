// The answer that asks a browser to sign in: a Basic challenge over the
// shared error page. What the browser then sends is read by intake/auth.cpp.
#include <cstdio>

#include "core/internal.h"

int vyx_auth_challenge(const char *realm)
{
    if (!realm)
        return vyx_refuse_null("realm");
    for (const char *p = realm; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
            return vyx_refuse_value("the realm holds control byte 0x%02X: it "
                                    "would break the header line",
                                    static_cast<unsigned char>(*p));
    std::fputs("WWW-Authenticate: Basic realm=\"", stdout);
    for (const char *p = realm; *p; ++p) {
        if (*p == '"' || *p == '\\')
            std::putchar('\\');
        std::putchar(*p);
    }
    std::fputs("\", charset=\"UTF-8\"\n", stdout);
    return vyx_error_page(401, "Sign in to see this page.");
}
