// Capture of the 26 CGI variables and the image-acceptance question.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support.h"

using vyxtest::cgi_variables;
using vyxtest::CleanCgiEnv;
using vyxtest::ScopedEnv;

namespace {

using Vars = std::map<std::string, std::optional<std::string>>;

// The record read as the array of 26 text pointers it is laid out as.
const char *field(const vyxEnv *e, std::size_t i)
{
    return reinterpret_cast<const char *const *>(e)[i];
}

class Env : public vyxtest::FreshLibrary {
protected:
    CleanCgiEnv clean_;
};

} // namespace

TEST_F(Env, CapturesEveryVariableInRecordOrderWithoutCopying)
{
    Vars vars;
    for (const auto &name : cgi_variables)
        vars[name] = "value of " + name;
    ScopedEnv env(vars);

    ASSERT_EQ(vyx_initenv(), 0);
    ASSERT_NE(vyx_Env, nullptr);
    ASSERT_EQ(cgi_variables.size(), 26u);
    for (std::size_t i = 0; i < cgi_variables.size(); ++i) {
        const char *name = cgi_variables[i].c_str();
        EXPECT_EQ(field(vyx_Env, i), std::getenv(name)) << name;
        EXPECT_STREQ(field(vyx_Env, i),
                     ("value of " + cgi_variables[i]).c_str());
    }
    // Spot checks through the named fields, at both ends and the middle.
    EXPECT_STREQ(vyx_Env->auth_type, "value of AUTH_TYPE");
    EXPECT_STREQ(vyx_Env->query_string, "value of QUERY_STRING");
    EXPECT_STREQ(vyx_Env->server_software, "value of SERVER_SOFTWARE");
}

TEST_F(Env, AbsentVariablesShareOneEmptyString)
{
    ScopedEnv env(Vars{{"QUERY_STRING", ""}});
    ASSERT_EQ(vyx_initenv(), 0);
    const char *shared = vyx_getenv("VYX_TEST_NEVER_SET");
    EXPECT_STREQ(shared, "");
    for (std::size_t i = 0; i < cgi_variables.size(); ++i) {
        ASSERT_NE(field(vyx_Env, i), nullptr) << cgi_variables[i];
        EXPECT_STREQ(field(vyx_Env, i), "") << cgi_variables[i];
        if (cgi_variables[i] != "QUERY_STRING") {
            EXPECT_EQ(field(vyx_Env, i), shared) << cgi_variables[i];
        }
    }
    EXPECT_EQ(vyx_getenv(nullptr), shared); // no name is no variable
}

TEST_F(Env, SecondCaptureReplacesTheRecordAndSeesNewValues)
{
    ScopedEnv get(Vars{{"REQUEST_METHOD", "GET"}});
    ASSERT_EQ(vyx_initenv(), 0);
    EXPECT_STREQ(vyx_Env->request_method, "GET");
    ScopedEnv post(Vars{{"REQUEST_METHOD", "POST"}});
    // The record keeps what it saw until it is captured again.
    EXPECT_STREQ(vyx_Env->request_method, "GET");
    ASSERT_EQ(vyx_initenv(), 0); // the first record is released (leak check)
    EXPECT_STREQ(vyx_Env->request_method, "POST");
}

// Capture reads the environment once instead of asking getenv for each
// name; on any environment it must find what getenv finds.
TEST_F(Env, CaptureFindsWhatGetenvFindsOnOddEnvironments)
{
    const std::vector<std::vector<const char *>> environments = {
        // The first entry of a name counts, as for getenv.
        {"QUERY_STRING=first", "QUERY_STRING=second"},
        // Names one letter longer or shorter, another case, no '='.
        {"CONTENT_LENGTHS=1", "CONTENT_LENGT=2", "content_length=3",
         "CONTENT_LENGTH", "CONTENT_LENGTH=4"},
        // An empty value is a value; an empty name, a lone letter and a
        // lone '=' are no names.
        {"", "=", "=x", "Q", "QU", "REQUEST_METHOD=", "A=b"},
        // Longer than every name; a name inside a value; bytes past ASCII.
        {"GATEWAY_INTERFACEX=1", "X=PATH_INFO=/a", "\xc3\x89T\xc3\x89=1",
         "PATH_INFO=/b=c", "SERVER_PORT=80", "SERVER_PROTOCOL=HTTP/1.1"},
        {}, // nothing at all
    };
    struct Restore {
        char **saved = environ;
        ~Restore() { environ = saved; }
    } restore;
    for (const auto &entries : environments) {
        std::vector<char *> env;
        for (const char *e : entries)
            env.push_back(const_cast<char *>(e));
        env.push_back(nullptr);
        environ = env.data();
        ASSERT_EQ(vyx_initenv(), 0);
        for (std::size_t i = 0; i < cgi_variables.size(); ++i) {
            const char *name = cgi_variables[i].c_str();
            EXPECT_EQ(field(vyx_Env, i), vyx_getenv(name))
                << name << " among " << entries.size() << " entries";
        }
    }
    environ = nullptr; // getenv finds nothing in no environment
    ASSERT_EQ(vyx_initenv(), 0);
    EXPECT_STREQ(vyx_Env->request_method, "");
}

TEST_F(Env, FailedCaptureLeavesNoRecord)
{
    ASSERT_EQ(vyx_initenv(), 0);
    vyx_fail_alloc_at(1);
    EXPECT_EQ(vyx_initenv(), -1);
    EXPECT_EQ(vyxerrno, 1);
    EXPECT_EQ(vyx_Env, nullptr);
}

TEST_F(Env, FreeIsHarmlessTwiceAndEndsImageQuestions)
{
    ASSERT_EQ(vyx_initenv(), 0);
    vyx_freeenv();
    EXPECT_EQ(vyx_Env, nullptr);
    vyx_freeenv();
    EXPECT_EQ(vyx_accept_image(), -1);
    EXPECT_EQ(vyxerrno, 11);
}

TEST_F(Env, AcceptImageLooksForTheWordImageCaseSensitively)
{
    const struct {
        std::optional<std::string> accept;
        int expected;
    } cases[] = {
        {"image/png, */*", 1},
        {"text/html", 0},
        {std::nullopt, 0}, // absent: the shared empty string
        {"", 0},
        {"IMAGE/png", 0},       // case counts
        {"text/html,image", 1}, // anywhere, even at the very end
        {"*/*", 0},             // a wildcard is not the word
    };
    for (const auto &c : cases) {
        ScopedEnv env(Vars{{"HTTP_ACCEPT", c.accept}});
        ASSERT_EQ(vyx_initenv(), 0);
        EXPECT_EQ(vyx_accept_image(), c.expected)
            << c.accept.value_or("(unset)");
    }
    EXPECT_EQ(vyxerrno, 0);
}

TEST_F(Env, AcceptImageRefusesARecordWithoutAcceptField)
{
    ASSERT_EQ(vyx_initenv(), 0);
    vyx_Env->http_accept = nullptr; // a program may overwrite fields
    EXPECT_EQ(vyx_accept_image(), -1);
    EXPECT_EQ(vyxerrno, 11);
}
