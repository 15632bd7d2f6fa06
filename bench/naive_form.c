/* The floor for echo_field's start-up in bench/startup.sh: the same answer
 * to a posted form, byte for byte, from a program that reads the form as
 * one would by hand with no library. It reads CONTENT_LENGTH bytes of
 * standard input, splits them on & and =, decodes %xx and +, and writes
 * the field "msg" HTML-escaped as vyx_htmlescape() does (" & < > and
 * 0xA0..0xFF as "&#N;", control bytes but line feed and carriage return
 * dropped); a missing field or a short body is a 400, as echo_field's is.
 * It trusts what a library must not: no method or type check, no limit on
 * the size but what malloc refuses, no index of the names. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_FIELDS 64

static int hex(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Decodes s in place: + to a space, %xx to its byte; a bad escape stays. */
static void decode(char *s)
{
    char *out = s;
    for (; *s; ++s) {
        if (*s == '+') {
            *out++ = ' ';
        } else if (*s == '%' && hex(s[1]) >= 0 && hex(s[2]) >= 0) {
            *out++ = (char)(hex(s[1]) * 16 + hex(s[2]));
            s += 2;
        } else {
            *out++ = *s;
        }
    }
    *out = '\0';
}

static void escape(const char *s)
{
    for (; *s; ++s) {
        unsigned char b = (unsigned char)*s;
        if (b == '"' || b == '&' || b == '<' || b == '>' || b >= 0xA0)
            printf("&#%d;", b);
        else if (b >= 0x20 || b == '\n' || b == '\r')
            putchar(b);
    }
}

static int bad_request(const char *why)
{
    fputs("Status: 400 Bad Request\nContent-type: text/plain\n\n", stdout);
    puts(why);
    return 1;
}

int main(void)
{
    const char *length = getenv("CONTENT_LENGTH");
    long n = length ? strtol(length, NULL, 10) : 0;
    char *body, *p, *names[MAX_FIELDS], *values[MAX_FIELDS];
    const char *msg = NULL;
    int count = 0, i;

    if (n <= 0 || (body = malloc((size_t)n + 1)) == NULL)
        return bad_request("no form");
    if (fread(body, 1, (size_t)n, stdin) != (size_t)n) {
        free(body);
        return bad_request("short body");
    }
    body[n] = '\0';
    for (p = strtok(body, "&"); p && count < MAX_FIELDS; p = strtok(NULL, "&")) {
        char *eq = strchr(p, '=');
        if (eq)
            *eq++ = '\0';
        decode(p);
        if (eq)
            decode(eq);
        names[count] = p;
        values[count++] = eq ? eq : p + strlen(p);
    }
    for (i = 0; i < count && !msg; ++i)
        if (strcmp(names[i], "msg") == 0)
            msg = values[i];
    if (!msg) {
        free(body);
        return bad_request("no field msg");
    }
    fputs("Content-type: text/html\n\n<p>", stdout);
    escape(msg);
    fputs("</p>\n", stdout);
    free(body);
    return 0;
}
