/* A page behind Basic sign-in, as CGI and as a FastCGI backend: the user
 * "ada" with the password kept in ./signin.secret (the program's folder as
 * CGI; the backend's working folder), compared in constant time. No secret
 * file: nobody signs in. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vyx.h"

/* The stored password, its line end taken off; "" when there is none. */
static void read_secret(char *secret, size_t size)
{
    FILE *f = fopen("signin.secret", "r");

    secret[0] = '\0';
    if (!f)
        return;
    if (!fgets(secret, (int)size, f))
        secret[0] = '\0';
    secret[strcspn(secret, "\r\n")] = '\0';
    fclose(f);
}

int main(void)
{
    while (vyx_accept() >= 0) {
        char secret[256], *user = NULL, *password = NULL;

        read_secret(secret, sizeof secret);
        if (secret[0] && vyx_basic_auth(&user, &password) &&
            strcmp(user, "ada") == 0 && vyx_secret_equal(password, secret)) {
            vyx_content_header("text/plain; charset=utf-8");
            printf("signed in as %s\n", user);
        } else {
            vyx_auth_challenge("vyx test");
        }
        free(user);
        free(password);
        vyx_freeall();
    }
    return vyxerrno != 0;
}
