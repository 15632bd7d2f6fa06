// bench/echo_field.c's program in the handler style of vyx.hpp: the same
// answer to every request, timed against it by fastcgi.sh and startup.sh.
#include "echo_field.hpp"

int main()
{
    return vyx::serve(echo_field::options(), echo_field::answer);
}
