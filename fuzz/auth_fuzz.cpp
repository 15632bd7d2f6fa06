// Sign-in headers and the origin guard: the input as an Authorization
// header, and split at its first newlines into the headers the guard reads.
#include <string>

#include "fuzz_support.h"
#include "vyx.h"

namespace {

// The RFC 6750 token68 characters.
bool token68(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || std::strchr("-._~+/=", c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzText text(data, size);
    setenv("HTTP_AUTHORIZATION", text.get(), 1); // up to a zero byte
    const char *header = getenv("HTTP_AUTHORIZATION");

    vyxerrno = 0;
    char *user = nullptr, *password = nullptr;
    int r = vyx_basic_auth(&user, &password);
    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK((r == 1) == (user != nullptr) && (r == 1) == (password != nullptr));
    FUZZ_CHECK(vyxerrno == 0);
    if (r == 1) {
        FUZZ_CHECK(!std::strchr(user, ':'));
        for (const char *u = user; *u; ++u)
            FUZZ_CHECK(static_cast<unsigned char>(*u) >= 0x20 && *u != 0x7F);
        // Never more than the header could carry: 3 bytes per 4.
        FUZZ_CHECK(std::strlen(user) + 1 + std::strlen(password) <=
                   std::strlen(header) / 4 * 3);
        FUZZ_CHECK(vyx_secret_equal(password, password) == 1);
    }
    std::free(user);
    std::free(password);

    const char *token = vyx_bearer_token();
    if (token) {
        FUZZ_CHECK(token > header && token < header + std::strlen(header));
        FUZZ_CHECK(*token != '=');
        for (const char *t = token; *t; ++t)
            FUZZ_CHECK(token68(*t));
    }

    // Secret comparison against plain equality, on the halves of the input.
    std::string a(text.get(), std::strlen(text.get()));
    std::string left = a.substr(0, a.size() / 2), right = a.substr(a.size() / 2);
    FUZZ_CHECK(vyx_secret_equal(left.c_str(), right.c_str()) == (left == right));
    FUZZ_CHECK(vyx_secret_equal(a.c_str(), a.c_str()) == 1);

    // The guard: method, Sec-Fetch-Site, Origin, Host, one trusted origin.
    const char *vars[] = {"REQUEST_METHOD", "HTTP_SEC_FETCH_SITE", "HTTP_ORIGIN",
                          "HTTP_HOST"};
    std::string rest = a;
    std::string parts[5];
    for (int i = 0; i < 5; ++i) {
        std::size_t nl = rest.find('\n');
        parts[i] = rest.substr(0, nl);
        rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
    }
    for (int i = 0; i < 4; ++i)
        setenv(vars[i], parts[i].c_str(), 1);
    const char *trusted[] = {parts[4].c_str(), nullptr};
    int ok = vyx_origin_ok(trusted);
    FUZZ_CHECK(ok == 0 || ok == 1);
    if (parts[0] == "GET" || parts[0] == "HEAD" || parts[0] == "OPTIONS" ||
        parts[1] == "same-origin" || parts[1] == "none")
        FUZZ_CHECK(ok == 1);
    if (!parts[2].empty() && parts[2] == parts[4])
        FUZZ_CHECK(ok == 1);
    FUZZ_CHECK(vyxerrno == 0);
    for (const char *v : vars)
        unsetenv(v);
    return 0;
}
