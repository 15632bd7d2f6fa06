// A handler that fails after its answer began, for web_fastcgi_cut.sh:
// /throw writes the head and 2 MiB of body through std::cout, then throws;
// any other path answers "whole" in full.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "vyx.hpp"

int main()
{
    return vyx::serve([](const vyx::request &, vyx::response &res) {
        const char *script = std::getenv("SCRIPT_NAME");
        res.body();
        if (!script || std::strcmp(script, "/throw") != 0) {
            std::cout << "whole\n";
            return;
        }
        std::string line(1023, 'x');
        for (int i = 0; i < 2048; ++i)
            std::cout << line << '\n';
        throw std::runtime_error("failed after the head");
    });
}
