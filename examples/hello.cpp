// The C++ twin of hello.c: greets ?who=... or the world.
#include <cstdio>

#include "vyx.hpp"

int main()
{
    while (vyx_accept() >= 0) {         // once as CGI; per request as FastCGI
        vyx::request req;               // read here, released at the turn's end
        if (!req) {                     // bad method, body type or size
            vyx_status_header("400 Bad Request");
            vyx_html_header();
            std::printf("%s\n", req.error().message);
            continue;
        }
        auto who = req.form().get("who");   // ?who=... or a posted field
        // header lines (cookies...) go before this one
        vyx_content_header("text/html; charset=utf-8");
        vyx_html_begin("Hello");
        std::fputs("<p>Hello, ", stdout);
        vyx::html_escape(stdout, who.value_or("world")); // never raw
        std::puts("!</p>");
        vyx_html_end();
    }
    return vyxerrno != 0;               // 1: no socket to serve (said on stderr)
}
