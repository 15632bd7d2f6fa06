// The cross-origin guard: method x Sec-Fetch-Site x Origin x Host x trusted.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support.h"

using vyxtest::ScopedEnv;

namespace {

using Text = std::optional<std::string>;

const char *const trusted[] = {"https://admin.example.org",
                               "http://127.0.0.1:9000", nullptr};

// Each header is optional because an absent variable and an empty one are separate inputs: an
// absent Origin passes as no browser, while an empty Host beside an Origin is refused. ok holds
// the exact return value, 1 or 0, and why names the row when it fails.
struct Case {
    Text method, site, origin, host;
    bool with_trusted;
    int ok;
    const char *why;
};

TEST(OriginGuard, RefusesWhatAnotherSiteSent)
{
    const Text none = std::nullopt;
    const Case cases[] = {
        // Safe methods are never refused, whatever the headers.
        {"GET", "cross-site", "https://evil.example", "example.org", false, 1, "GET"},
        {"HEAD", "cross-site", "https://evil.example", "example.org", false, 1, "HEAD"},
        {"OPTIONS", "cross-site", none, "example.org", false, 1, "OPTIONS"},
        {"get", "cross-site", none, "example.org", false, 0, "methods match byte for byte"},
        {"POST", "same-origin", "https://evil.example", "example.org", false, 1, "same-origin wins"},
        {"POST", "none", none, "example.org", false, 1, "typed by the user"},
        {"POST", "cross-site", "https://example.org", "example.org", false, 0, "the browser said cross-site"},
        {"POST", "same-site", "https://a.example.org", "b.example.org", false, 0, "a sibling site"},
        {"PUT", "cross-site", none, "example.org", false, 0, "PUT"},
        {"DELETE", "cross-site", none, "example.org", false, 0, "DELETE"},
        {"PATCH", "Same-Origin", none, "example.org", false, 0, "values match byte for byte"},
        {"POST", "garbage", none, "example.org", false, 0, "an unknown value"},
        {"POST", "cross-site", "https://admin.example.org", "example.org", true, 1, "trusted"},
        {"POST", "cross-site", "https://admin.example.org/", "example.org", true, 0, "trusted exactly"},
        {"POST", "cross-site", none, "example.org", true, 0, "no origin to trust"},
        // Without Sec-Fetch-Site: Origin against Host.
        {"POST", none, none, "example.org", false, 1, "no browser"},
        {"POST", none, none, none, false, 1, "no browser, no host"},
        {"POST", none, "https://example.org", "example.org", false, 1, "same host"},
        {"POST", none, "http://example.org", "example.org", false, 1, "no scheme in Host"},
        {"POST", none, "https://Example.ORG", "example.org", false, 1, "host case"},
        {"POST", none, "https://example.org", "example.org:443", false, 1, "default https port"},
        {"POST", none, "http://example.org:80", "example.org", false, 1, "default http port"},
        {"POST", none, "https://example.org", "example.org:80", false, 0, "https is not on 80"},
        {"POST", none, "http://127.0.0.1:8080", "127.0.0.1:8080", false, 1, "same port"},
        {"POST", none, "http://127.0.0.1:8081", "127.0.0.1:8080", false, 0, "another port"},
        {"POST", none, "http://127.0.0.1", "127.0.0.1:8080", false, 0, "a port against none"},
        {"POST", none, "http://[::1]:8080", "[::1]:8080", false, 1, "IPv6"},
        {"POST", none, "http://[::1]:8081", "[::1]:8080", false, 0, "IPv6, another port"},
        {"POST", none, "https://evil.example", "example.org", false, 0, "another host"},
        {"POST", none, "https://example.org.evil.example", "example.org", false, 0, "a longer host"},
        {"POST", none, "null", "example.org", false, 0, "an opaque origin"},
        {"POST", none, "https://example.org", none, false, 0, "no Host to match"},
        {"POST", none, "https://example.org", "", false, 0, "an empty Host"},
        {"POST", none, "http://127.0.0.1:9000", "example.org", true, 1, "trusted"},
        {"POST", none, "http://127.0.0.1:9000", "example.org", false, 0, "not trusted"},
        {"POST", "", "https://evil.example", "example.org", false, 0, "an empty Sec-Fetch-Site is none"},
        {none, none, "https://evil.example", "example.org", false, 0, "no method"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // env lives for one turn of the loop, so each row sets all four variables anew and a
        // header that is absent in one row does not keep the value of the row before.
        ScopedEnv env({{"REQUEST_METHOD", c.method},
                       {"HTTP_SEC_FETCH_SITE", c.site},
                       {"HTTP_ORIGIN", c.origin},
                       {"HTTP_HOST", c.host}});
        // Cleared before the call and checked after it: refusing a request is an answer, not an
        // error, so the guard must leave the code at 0 for both results.
        vyxerrno = 0;
        EXPECT_EQ(vyx_origin_ok(c.with_trusted ? trusted : nullptr), c.ok);
        EXPECT_EQ(vyxerrno, 0);
    }
}

} // namespace
