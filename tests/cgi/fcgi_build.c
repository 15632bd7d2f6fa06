/* A program that names its build in every answer, for the reload tests: the
 * same source built twice (BUILD 1 and 2) stands for a program and its
 * upgrade. The answer is "build N begun hups=H" and "build N done", flushed
 * apart: with ?sleep=MS the program sleeps between the two, so that a
 * request can be in progress when the program's file is replaced. H counts
 * the SIGHUPs a handler of the program's own saw; with FCGI_BUILD_OWN_HUP
 * in its environment the program installs one before the loop.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vyx.h"

#ifndef BUILD
#define BUILD 1
#endif

static volatile sig_atomic_t hups;

static void own_hup(int sig)
{
    (void)sig;
    hups++;
}

int main(void)
{
    if (getenv("FCGI_BUILD_OWN_HUP")) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = own_hup;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGHUP, &sa, NULL);
    }
    while (vyx_accept() >= 0) {
        const char *q = getenv("QUERY_STRING");
        vyx_content_header("text/plain");
        printf("build %d begun hups=%d\n", BUILD, (int)hups);
        fflush(stdout);
        if (q && strncmp(q, "sleep=", 6) == 0)
            usleep((useconds_t)atol(q + 6) * 1000);
        printf("build %d done\n", BUILD);
    }
    return vyxerrno != 0;
}
