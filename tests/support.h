// Helpers shared by the test programs: capturing standard streams, feeding
// standard input, setting the CGI environment, running child processes.
#ifndef VYX_TESTS_SUPPORT_H
#define VYX_TESTS_SUPPORT_H

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "memstream.h"

namespace vyxtest {

// A fixture for tests of library state: each test starts with no request
// data read, no error code, no allocation failure armed and the default
// settings, and leaves them so.
class FreshLibrary : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Runs fn with standard output sent to a temporary file; returns what fn
// wrote (stdout is flushed first and restored afterwards).
std::string capture_stdout(const std::function<void()> &fn);

// Runs fn with standard input reading data (from a temporary file).
void with_stdin(const std::string &data, const std::function<void()> &fn);

// Sets and unsets environment variables for the lifetime of the object, and
// puts back what was there before. std::nullopt means "unset".
class ScopedEnv {
public:
    explicit ScopedEnv(
        const std::map<std::string, std::optional<std::string>> &vars);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The 26 CGI variable names, in record order, as the library lists them
// (the environment dump's expected text spells each one out).
extern const std::vector<std::string> cgi_variables;

// Unsets all 26 CGI variables for the lifetime of the object.
class CleanCgiEnv : public ScopedEnv {
public:
    CleanCgiEnv();
};

struct ProcessResult {
    int exit_status = -1; // exit code, or -1 when killed by a signal
    int signal = 0;
    std::string out, err;
};

struct ProcessOptions {
    std::vector<std::string> argv;          // argv[0] is the path
    std::string cwd;                        // empty: inherit
    std::map<std::string, std::string> env; // added to the parent's
    std::string stdin_data;                 // fed through a file
    int nofile_limit = -1;                  // RLIMIT_NOFILE, -1: keep
};

ProcessResult run_process(const ProcessOptions &opt);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const
    {
        return path_ + "/" + name;
    }
    void write(const std::string &name, const std::string &content) const;

private:
    std::string path_;
};

std::string read_file(const std::string &path);

// The text with every "\n" written as CRLF, as browsers send a multipart
// body.
std::string crlf(std::string_view text);

} // namespace vyxtest

#endif
