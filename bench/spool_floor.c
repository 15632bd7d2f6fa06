/* The floors of bench/spool.sh. As "floor": the least a C program does, an
 * answer and nothing read; its peak resident memory is what the upload's
 * is measured above. As "copy": the body copied from stdin to a file in
 * the current folder in pieces of 128 KiB, what the spooling rate is held
 * against. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static char buf[128 * 1024];
    ssize_t n;
    int out;
    if (argc < 2 || strcmp(argv[1], "copy") != 0) {
        printf("Content-type: text/plain\n\nnothing read\n");
        return 0;
    }
    out = open("copy.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0)
        return 1;
    while ((n = read(0, buf, sizeof buf)) > 0)
        if (write(out, buf, (size_t)n) != n)
            return 1;
    unlink("copy.out");
    close(out);
    printf("Content-type: text/plain\n\ncopied\n");
    return n < 0;
}
