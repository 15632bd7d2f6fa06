// A program whose files include vyx.hpp before <iostream> (here: the only
// one that includes vyx.hpp) cannot have std::cout follow the request, as
// the header links the stream buffers in only after <iostream>. It must be
// told, not find its output in the server's log: the first request made
// while stdout is replaced says so on standard error, once.
#include "vyx.hpp" // first, on purpose

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace {

// stdout replaced, as the FastCGI responder does for each request.
class ReplacedStdout {
public:
    ReplacedStdout() : saved_(stdout), mem_(open_memstream(&buf_, &len_))
    {
        stdout = mem_;
    }
    ~ReplacedStdout()
    {
        stdout = saved_;
        std::fclose(mem_);
        std::free(buf_);
    }
    ReplacedStdout(const ReplacedStdout &) = delete;
    ReplacedStdout &operator=(const ReplacedStdout &) = delete;

private:
    std::FILE *saved_;
    char *buf_ = nullptr;
    std::size_t len_ = 0;
    std::FILE *mem_;
};

TEST(CxxIostreamOrder, StandardStreamsLinkedButNotFollowedIsSaidOnce)
{
    vyxtest::CleanCgiEnv clean;
    vyxtest::ScopedEnv env(std::map<std::string, std::optional<std::string>>{
        {"REQUEST_METHOD", "GET"}});
    std::streambuf *out = std::cout.rdbuf();
    testing::internal::CaptureStderr();
    {
        ReplacedStdout replaced;
        {
            vyx::request first;
        }
        {
            vyx::request second;
        }
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "vyx: std::cout does not reach the request under FastCGI: "
              "include <iostream> before vyx.hpp\n");
    EXPECT_EQ(std::cout.rdbuf(), out);
}

} // namespace
