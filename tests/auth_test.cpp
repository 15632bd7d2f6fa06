// Sign-in headers: Basic credentials and Bearer tokens as the RFCs write
// them, what is refused, the comparison of secrets and the 401 answer.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support.h"

using vyxtest::capture_stdout;
using vyxtest::ScopedEnv;

namespace {

// Adds nothing to vyxtest::FreshLibrary; it gives the tests below their suite name.
class Auth : public vyxtest::FreshLibrary {};

// Copies of what one vyx_basic_auth call handed back. A pointer that came back null leaves its
// member unset, so an empty user or password stays distinct from none.
struct Credentials {
    int result;
    std::optional<std::string> user, password;
};

// Runs vyx_basic_auth with the header in HTTP_AUTHORIZATION, where std::nullopt stands for no
// header. The variable is set only for the length of this call, so cases can't affect each other.
Credentials basic(const std::optional<std::string> &header)
{
    ScopedEnv env({{"HTTP_AUTHORIZATION", header}});
    // Both pointers start as a non-null value that is not a string, so the library has to
    // overwrite them even when it refuses. One left at 1 would be read as a string below.
    char *u = reinterpret_cast<char *>(1), *p = reinterpret_cast<char *>(1);
    Credentials c;
    c.result = vyx_basic_auth(&u, &p);
    if (u)
        c.user = u;
    if (p)
        c.password = p;
    EXPECT_EQ(!u, !p) << "both set or neither";
    // The caller owns both strings. They are freed only after c has its copies, and freeing a null
    // pointer does nothing.
    std::free(u);
    std::free(p);
    return c;
}

TEST_F(Auth, BasicCredentialsAsRfc7617WritesThem)
{
    // YTpiYw== and YTpiYx== differ only in bits that the padding discards, so both rows expect "a"
    // and "bc".
    struct {
        const char *header, *user, *password;
    } cases[] = {
        {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin", "open sesame"},
        {"Basic dGVzdDoxMjPCow==", "test", "123\xC2\xA3"}, // UTF-8 password
        {"basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin", "open sesame"},
        {"BASIC   QWxhZGRpbjpvcGVuIHNlc2FtZQ==  ", "Aladdin", "open sesame"},
        {"Basic\tYTpi", "a", "b"},
        {"Basic YTo6Yg==", "a", ":b"},  // the first ':' ends the user
        {"Basic OnB3", "", "pw"},       // an empty user
        {"Basic dTo=", "u", ""},        // an empty password
        {"Basic YTpi", "a", "b"},       // no padding needed
        {"Basic YTpiYw==", "a", "bc"},
        {"Basic YTpiYzQ=", "a", "bc4"},
        {"Basic YTpiYx==", "a", "bc"},  // pad bits left over are ignored
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.header);
        Credentials c = basic(t.header);
        EXPECT_EQ(c.result, 1);
        // An unset optional equals no string, not even "", so the rows with an empty user or
        // password still prove that something was returned.
        EXPECT_EQ(c.user, t.user);
        EXPECT_EQ(c.password, t.password);
    }
}

TEST_F(Auth, AnythingButBasicCredentialsGivesNothing)
{
    // The optional keeps an unset variable apart from an empty one; both must be refused.
    const std::optional<std::string> refused[] = {
        std::nullopt,                       // no header
        "",
        "Basic",
        "Basic ",
        "BasicQWxhZGRpbjpvcGVuIHNlc2FtZQ==", // no blank after the scheme
        "Bearer QWxhZGRpbjpvcGVuIHNlc2FtZQ==",
        "Basi QWxh",
        "Basic QWxhZGRpbg==",               // "Aladdin": no ':'
        "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ",  // padding missing
        "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=", // short by one
        "Basic QWxh=GRp",                   // '=' inside
        "Basic ====",
        "Basic YTpi====",
        "Basic YTp*",                       // outside the alphabet
        "Basic YTpi-_==",                   // the URL alphabet
        "Basic YTpi YTpi",                  // a blank inside
        "Basic YQ==\n",
        "Basic AWE6Yg==",                   // user "\x01a": a control byte
        "Basic f2E6Yg==",                   // user "\x7Fa": DEL
        "Basic YTpiAGM=",                   // password "b\0c": cut short
    };
    for (const auto &h : refused) {
        SCOPED_TRACE(h.value_or("(unset)"));
        // Cleared for each case, so that the check below sees only what this call did: a header
        // that doesn't qualify is an ordinary result and leaves vyxerrno at 0.
        vyxerrno = 0;
        Credentials c = basic(h);
        EXPECT_EQ(c.result, 0);
        // Only the user is checked, since basic() already expects the two to be set or unset
        // together.
        EXPECT_FALSE(c.user);
        EXPECT_EQ(vyxerrno, 0);
    }
}

TEST_F(Auth, BasicWithoutMemoryOrArgumentsGivesNothing)
{
    // The header is a good one, accepted in the first test, so each 0 below comes from the failed
    // allocation or the missing argument.
    ScopedEnv env({{"HTTP_AUTHORIZATION", std::string("Basic YTpi")}});
    char *u = nullptr, *p = nullptr;
    // Fails the first allocation, then the second. Either way both pointers must be null, so a
    // caller never gets one half of the credentials.
    for (int at : {1, 2}) {
        vyx_fail_alloc_at(at);
        EXPECT_EQ(vyx_basic_auth(&u, &p), 0);
        vyx_fail_alloc_at(0);
        EXPECT_EQ(u, nullptr);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(vyxerrno, 1);
    }
    // Non-null again, to show that the user pointer is cleared even when the password pointer is
    // missing. That case gives code 14, not the 1 of a failed allocation.
    u = reinterpret_cast<char *>(1);
    EXPECT_EQ(vyx_basic_auth(&u, nullptr), 0);
    EXPECT_EQ(u, nullptr);
    EXPECT_EQ(vyxerrno, 14);
}

TEST_F(Auth, BearerTokensAsRfc6750WritesThem)
{
    struct {
        std::optional<std::string> header;
        const char *token; // nullptr: none
    } cases[] = {
        {"Bearer mF_9.B5f-4.1JqM", "mF_9.B5f-4.1JqM"},
        {"bearer mF_9.B5f-4.1JqM", "mF_9.B5f-4.1JqM"},
        {"BEARER  a~b+c/d==", "a~b+c/d=="},
        {"Bearer abc=", "abc="},
        {std::nullopt, nullptr},
        {"Bearer", nullptr},
        {"Bearer ", nullptr},
        {"Bearer =abc", nullptr},       // '=' only at the end
        {"Bearer ab=c", nullptr},
        {"Bearer a b", nullptr},
        {"Bearer a,b", nullptr},
        {"Bearer a\"b", nullptr},
        {"Basic YTpi", nullptr},
        {"Bearerabc", nullptr},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.header.value_or("(unset)"));
        ScopedEnv env({{"HTTP_AUTHORIZATION", t.header}});
        // Unlike the Basic strings, the token is not freed here, and it is read while env still
        // holds the header.
        const char *got = vyx_bearer_token();
        if (t.token)
            EXPECT_STREQ(got, t.token);
        else
            EXPECT_EQ(got, nullptr) << got;
    }
}

TEST_F(Auth, SecretsAreEqualOnlyWhenEveryByteIs)
{
    // Two empty strings are equal but two null pointers are not, so a secret that was never set
    // matches nothing. The \xC3\xA9 row differs from its secret in a single bit of the last byte.
    struct {
        const char *given, *secret;
        int equal;
    } cases[] = {
        {"s3cret", "s3cret", 1},
        {"", "", 1},
        {"s3cre", "s3cret", 0},   // a prefix
        {"s3crets", "s3cret", 0}, // longer
        {"S3cret", "s3cret", 0},  // first byte
        {"s3creT", "s3cret", 0},  // last byte
        {"", "s3cret", 0},
        {"s3cret", "", 0},
        {"\xC3\xA9", "\xC3\xA8", 0},
        {nullptr, "s3cret", 0},
        {"s3cret", nullptr, 0},
        {nullptr, nullptr, 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::string(t.given ? t.given : "(null)") + " vs " +
                     (t.secret ? t.secret : "(null)"));
        EXPECT_EQ(vyx_secret_equal(t.given, t.secret), t.equal);
    }
}

TEST_F(Auth, ChallengeAsksForBasicWithTheRealmEscaped)
{
    std::string out = capture_stdout([] {
        EXPECT_EQ(vyx_auth_challenge("Staff \"only\" \\ area"), 0);
    });
    // Keeps the headers and the blank line, so that a match in the page body doesn't count.
    // Without a blank line, npos + 2 wraps round to 1, head is one character long and every search
    // below fails.
    std::string head = out.substr(0, out.find("\n\n") + 2);
    // Each quote and backslash of the realm gains a backslash. The lines are searched for one by
    // one, so their order is left open, except that Content-type must end the headers.
    std::string lines[] = {
        "WWW-Authenticate: Basic realm=\"Staff \\\"only\\\" \\\\ area\", "
        "charset=\"UTF-8\"\n",
        "Status: 401 Unauthorized\n",
        "Content-type: text/html; charset=utf-8\n\n",
    };
    for (const std::string &line : lines)
        EXPECT_NE(head.find(line), std::string::npos) << line << "in:\n" << out;
    EXPECT_NE(out.find("<!DOCTYPE html>"), std::string::npos);
    EXPECT_NE(out.find("401"), std::string::npos);

    struct {
        const char *realm;
        int code;
    } refused[] = {
        {"a\rb", 1}, {"a\nb", 1}, {"a\tb", 1}, {"a\x7F", 1}, {nullptr, 14},
    };
    for (const auto &r : refused) {
        vyxerrno = 0;
        // A refused realm must print nothing at all, not even a status line, so the caller can
        // still send another answer.
        std::string none = capture_stdout(
            [&r] { EXPECT_EQ(vyx_auth_challenge(r.realm), -1); });
        EXPECT_EQ(none, "");
        EXPECT_EQ(vyxerrno, r.code);
    }
}

} // namespace
