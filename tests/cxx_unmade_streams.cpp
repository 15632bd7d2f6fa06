// A C++ program that never includes <iostream>, linked with the C++ runtime
// as a shared library: std::cout is there but, with the GNU library before
// version 13, never made. Its first FastCGI request (stdout replaced, as
// the responder does) must leave the unmade streams alone and answer.
// Exits 0 when the answer is whole; a touch of the unmade stream crashes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vyx.hpp"

int main()
{
    setenv("REQUEST_METHOD", "GET", 1);
    setenv("QUERY_STRING", "a=1", 1);
    char *buf = nullptr;
    std::size_t len = 0;
    std::FILE *saved = stdout;
    stdout = open_memstream(&buf, &len);
    {
        vyx::request req;
        std::printf("a=%s",
                    std::string(req.form().get("a").value_or("")).c_str());
    }
    std::fclose(stdout);
    stdout = saved;
    bool whole = len == 3 && std::memcmp(buf, "a=1", 3) == 0;
    if (!whole)
        std::fprintf(stderr, "answer: [%.*s]\n", static_cast<int>(len), buf);
    std::free(buf);
    return whole ? 0 : 1;
}
