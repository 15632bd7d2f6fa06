// A C++ program that reads its body with std::cin and answers with
// std::cout and printf, built several ways (tests/CMakeLists.txt): in the
// loop of vyx::serve, or with STREAM_ECHO_C_LOOP in the C loop
// (vyx_accept(), vyx_html_header()) with no vyx::request at all; with
// STREAM_ECHO_IOSTREAM_FIRST, <iostream> before vyx.hpp.
//
// The answer's body is "cin N BODY\n" through std::cout, then "printf\n".
// With QUERY_STRING big=N, N bytes of 'x' go through std::cout before it:
// enough to fill the connection of a visitor who has left.
#if defined(STREAM_ECHO_IOSTREAM_FIRST)
#include <iostream>

#include "vyx.hpp"
#else
#include "vyx.hpp"

#include <iostream>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void answer(const char *query)
{
    std::string body;
    char buf[4096];
    while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0)
        body.append(buf, static_cast<std::size_t>(std::cin.gcount()));
    if (query && std::strncmp(query, "big=", 4) == 0) {
        const std::string chunk(65536, 'x');
        for (long left = std::atol(query + 4); left > 0;
             left -= static_cast<long>(chunk.size()))
            std::cout.write(chunk.data(),
                            std::min(left, static_cast<long>(chunk.size())));
    }
    std::cout << "cin " << body.size() << ' ' << body << '\n';
    std::printf("printf\n");
}

int main()
{
#if defined(STREAM_ECHO_C_LOOP)
    while (vyx_accept() >= 0) {
        vyx_html_header();
        answer(std::getenv("QUERY_STRING"));
    }
    return vyxerrno != 0;
#else
    // The body is of a type the library does not read (text/plain): the
    // request is refused, the handler sees it and reads the body itself.
    vyx::options o;
    o.handle_refused = true;
    return vyx::serve(o, [](const vyx::request &, vyx::response &res) {
        res.content_type("text/html");
        res.body();
        answer(std::getenv("QUERY_STRING"));
    });
#endif
}
