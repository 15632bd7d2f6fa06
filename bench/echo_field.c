/* The program of the FastCGI benchmark (see echo_field.h). */
#include "echo_field.h"

int main(void)
{
    echo_field_loop();
    return vyxerrno != 0;
}
