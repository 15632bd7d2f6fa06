// A program whose files include vyx.hpp before <iostream> (here: the only
// one that includes vyx.hpp) still has std::cout and std::cin follow the
// request under FastCGI: the header finds the standard streams without
// <iostream>, whatever the order of the includes.
#include "vyx.hpp" // first, on purpose

#include <cstdio>
#include <cstring>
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
    std::string text()
    {
        std::fflush(mem_);
        return std::string(buf_, len_);
    }

private:
    std::FILE *saved_;
    char *buf_ = nullptr;
    std::size_t len_ = 0;
    std::FILE *mem_;
};

TEST(CxxIostreamOrder, StandardStreamsFollowStdioWhateverTheIncludeOrder)
{
    vyxtest::CleanCgiEnv clean;
    vyxtest::ScopedEnv env(std::map<std::string, std::optional<std::string>>{
        {"REQUEST_METHOD", "GET"}});
    char body[] = "first line\nsecond 42";
    std::FILE *saved_in = stdin;
    std::string answer;
    testing::internal::CaptureStderr();
    {
        ReplacedStdout replaced;
        stdin = fmemopen(body, std::strlen(body), "r");
        {
            vyx::request req;
            std::cout << "cout ";
            std::printf("printf ");
            std::string line, word;
            int n = 0;
            std::getline(std::cin, line);
            std::cin >> word >> n;
            std::cout << line << '|' << word << '|' << n << std::flush;
            answer = replaced.text();
        }
        std::fclose(stdin);
        stdin = saved_in;
    }
    EXPECT_EQ(answer, "cout printf first line|second|42");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
