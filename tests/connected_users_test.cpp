// The connected-users page, run as a real process in a scratch directory.
#include <string>

#include <cstdlib>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support.h"

using vyxtest::ProcessOptions;
using vyxtest::run_process;
using vyxtest::TempDir;

namespace {

const std::string program = VYX_BINARY_DIR "/connected_users";

// The page the sample syslog gives, as the web tests expect it too.
const std::string fixture = VYX_SOURCE_DIR "/tests/cgi/connected_users";
const std::string header = "Content-type: text/html\n\n";

// The sample's page with another count: the count is its only number.
std::string page(int count)
{
    std::string body = vyxtest::read_file(fixture + ".expected");
    auto at = body.find_first_of("0123456789");
    auto end = body.find_first_not_of("0123456789", at);
    return header + body.replace(at, end - at, std::to_string(count));
}

struct SyslogCase {
    const char *what;
    const char *syslog;
    int count;
};

const SyslogCase syslog_cases[] = {
    {"several MAC lines",
     "Jan 1 wlan0: STA MAC 00:11:22:33:44:55 associated\n"
     "Jan 1 kernel: eth0 up\n"
     "Jan 1 wlan0: STA MAC 66:77:88:99:aa:bb associated\n"
     "Jan 1 wlan0: STA MAC 00:de:ad:be:ef:00 associated\n",
     3},
    {"MAC twice on one line counts once", "MAC MAC MAC\nno\n", 1},
    {"no MAC at all: still a blank before the line end",
     "mac is lower case\nMa C\n", 0},
    {"empty file", "", 0},
    {"last line without line end", "x\nMAC", 1},
};

ProcessOptions in_dir(const TempDir &dir)
{
    ProcessOptions o;
    o.argv = {program};
    o.cwd = dir.path();
    return o;
}

} // namespace

TEST(ConnectedUsers, CountsLinesContainingMac)
{
    for (const auto &c : syslog_cases) {
        TempDir dir;
        dir.write("syslog", c.syslog);
        auto r = run_process(in_dir(dir));
        EXPECT_EQ(r.exit_status, 0) << c.what;
        EXPECT_EQ(r.out, page(c.count)) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

TEST(ConnectedUsers, ServesTheSampleSyslogPage)
{
    TempDir dir;
    dir.write("syslog", vyxtest::read_file(fixture + ".syslog"));
    auto r = run_process(in_dir(dir));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, header + vyxtest::read_file(fixture + ".expected"));
    EXPECT_EQ(r.err, "");
}

TEST(ConnectedUsers, MissingSyslogCountsZeroAndGrepComplains)
{
    TempDir dir;
    auto r = run_process(in_dir(dir));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, page(0));
    EXPECT_NE(r.err.find("syslog"), std::string::npos) << r.err;
}

TEST(ConnectedUsers, IgnoresTheRequest)
{
    TempDir dir;
    dir.write("syslog", "MAC\nMAC\n");
    auto o = in_dir(dir);
    o.env = {{"REQUEST_METHOD", "POST"},
             {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
             {"CONTENT_LENGTH", "7"},
             {"QUERY_STRING", "count=99"}};
    o.stdin_data = "a=1&b=2";
    auto r = run_process(o);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, page(2));
}

// With no descriptor left for the pipe, popen fails: the message goes to
// standard error, nothing to standard output, and the status says failure.
TEST(ConnectedUsers, PopenFailureWritesNothingAndFails)
{
    TempDir dir;
    dir.write("syslog", "MAC\n");
    auto o = in_dir(dir);
    o.nofile_limit = 4; // the loader still needs one descriptor at a time
    auto r = run_process(o);
    EXPECT_NE(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("popen: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
}

// A page that could not be written must not be reported as served.
TEST(ConnectedUsers, FailedWriteEndsNonZero)
{
    TempDir dir;
    dir.write("syslog", "MAC\n");
    // /dev/full accepts the open but fails every write with ENOSPC.
    std::string cmd = "cd '" + dir.path() + "' && '" + program +
                      "' > /dev/full 2>/dev/null";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
}
