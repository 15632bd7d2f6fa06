// The C++ twin of hello.c, as a handler: greets ?who=... or the world.
#include "vyx.hpp"

int main()
{
    // Once as CGI; per request as FastCGI. A request the library refuses
    // (method, body type or size) never reaches the handler: it is answered
    // with 405, 415, 413 or 400 and the library's message.
    return vyx::serve([](const vyx::request &req, vyx::response &res) {
        auto who = req.form().get("who"); // ?who=... or a posted field
        // head lines (res.status, res.set_cookie...) go before the body
        res.html5_begin("Hello"); // sends the head, then this
        res << "<p>Hello, " << vyx::html(who.value_or("world")) // never raw
            << "!</p>\n";
        res.html_end();
    });
}
