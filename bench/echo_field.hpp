// The answer of bench/echo_field.c written as a vyx::serve() handler, byte
// for byte the same for every request: echo_field_cpp.cpp serves it, and
// cxx_bench.cpp times it against the C loop.
#ifndef VYX_BENCH_ECHO_FIELD_HPP
#define VYX_BENCH_ECHO_FIELD_HPP

#include "vyx.hpp"

namespace echo_field {

// echo_field.c answers a refused request itself, with 400.
inline vyx::options options()
{
    vyx::options o;
    o.handle_refused = true;
    return o;
}

inline void answer(const vyx::request &req, vyx::response &res)
{
    auto msg = req.form().get("msg");
    if (!req || !msg) {
        res.status(400);
        res.content_type("text/plain");
        res << vyx_strerror() << '\n';
        return;
    }
    res.content_type("text/html");
    res << "<p>";
    // The views of a form point at its terminated C texts.
    vyx_htmlescape(msg->data(), res.body());
    res << "</p>\n";
}

} // namespace echo_field

#endif
