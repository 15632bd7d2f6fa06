// A guard against forms posted from other sites, by the Fetch Metadata
// headers browsers send with every request, falling back on Origin against
// Host for browsers from before them. No token in the page, so it costs a
// program nothing but the call.
//
// Headers are read with getenv at each call, which gives the request's own
// under CGI and under FastCGI alike (see auth.cpp).
#include <cstdlib>
#include <cstring>

#include "core/internal.h"

namespace {

std::string_view header(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
}

// The methods that must change nothing, and so are never refused.
constexpr std::string_view safe_methods[] = {"GET", "HEAD", "OPTIONS"};

// A host and port compared without regard to case, a default port written
// or not.
struct Authority {
    std::string_view host, port; // port empty when none was written
};

// host[:port]; an IPv6 literal keeps its brackets and may hold ':'.
Authority split_authority(std::string_view a)
{
    std::size_t colon = a.rfind(':');
    std::size_t bracket = a.rfind(']');
    if (colon == std::string_view::npos ||
        (bracket != std::string_view::npos && bracket > colon))
        return {a, {}};
    return {slice(a, 0, colon), slice(a, colon + 1)};
}

bool same_host(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// Whether Origin ("scheme://host[:port]", nothing after) names the server
// the request reached, HTTP_HOST.
bool origin_is_host(std::string_view origin, std::string_view host)
{
    std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos || host.empty())
        return false; // "null" and anything that is no origin
    std::string_view scheme = slice(origin, 0, sep);
    Authority o = split_authority(slice(origin, sep + 3));
    Authority h = split_authority(host);
    if (o.host.empty() || !same_host(o.host, h.host))
        return false;
    std::string_view fallback = equal_nocase(scheme, "https") ? "443"
                                : equal_nocase(scheme, "http") ? "80"
                                                                : "";
    std::string_view op = o.port.empty() ? fallback : o.port;
    std::string_view hp = h.port.empty() ? fallback : h.port;
    return op == hp;
}

bool is_trusted(std::string_view origin, const char *const *trusted)
{
    if (!trusted || origin.empty())
        return false;
    for (; *trusted; ++trusted)
        if (origin == *trusted)
            return true;
    return false;
}

} // namespace

int vyx_origin_ok(const char *const *trusted)
{
    std::string_view method = header("REQUEST_METHOD");
    for (std::string_view safe : safe_methods)
        if (method == safe)
            return 1;
    std::string_view site = header("HTTP_SEC_FETCH_SITE");
    std::string_view origin = header("HTTP_ORIGIN");
    if (!site.empty()) {
        if (site == "same-origin" || site == "none")
            return 1;
        return is_trusted(origin, trusted);
    }
    if (origin.empty())
        return 1; // neither header: no browser sent it
    return origin_is_host(origin, header("HTTP_HOST")) ||
           is_trusted(origin, trusted);
}
