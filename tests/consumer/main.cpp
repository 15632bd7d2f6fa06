// An outside C++ program built against an installed vyx: only <vyx.hpp>
// and the installed library. Checks a few results and prints the same
// header block as main.c, which the install test compares byte for byte.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vyx.hpp>

static int failures;

static void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

int main()
{
    setenv("REQUEST_METHOD", "GET", 1);
    setenv("QUERY_STRING", "who=Ada&who=Grace", 1);
    {
        vyx::request req;
        check(static_cast<bool>(req), "vyx::request reads a GET");
        check(req.form().get("who") == "Ada", "get");
        std::string all;
        for (auto who : req.form().all("who"))
            all += who;
        check(all == "AdaGrace", "all");
        check(vyx::url_escape("a b+c") == "a%20b%2bc", "url_escape");
    }
    check(vyx_Formdata == nullptr, "released with the request");

    vyx::status_header(std::string("200 OK"));
    vyx_html_header();
    if (failures)
        return 1;
    std::fprintf(stderr, "C++ consumer: all checks passed\n");
    return 0;
}
