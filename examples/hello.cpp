// The C++ twin of hello.c: greets ?who=... or the world.
#include <cstdio>
#include <string>

#include "vyx.hpp"

int main()
{
    vyx::request req;                   // read now, released at the end
    if (!req) {                         // bad method, body type or size
        vyx::status_header("400 Bad Request");
        vyx_html_header();
        std::printf("%s\n", req.error().message);
        return 0;
    }
    auto who = req.form().get("who");   // ?who=... or a posted field
    vyx_html_header();                  // header lines (cookies...) go before
    vyx_html_begin("Hello");
    std::fputs("<p>Hello, ", stdout);
    vyx_htmlencode(std::string(who.value_or("world")).c_str(), stdout);
    std::puts("!</p>");
    vyx_html_end();
    return 0;
}
