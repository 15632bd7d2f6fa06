// Writers of response header lines, cookies and page framing on standard
// output, and the cookie date. Nothing is escaped here; callers escape with
// the codecs.
#include <cstdio>
#include <ctime>

#include "internal.h"

void vyx_html_header(void)
{
    std::fputs("Content-type: text/html\n\n", stdout);
    std::fflush(stdout);
}

void vyx_content_header(const char *type)
{
    std::printf("Content-type: %s\n\n", printable(type));
    std::fflush(stdout);
}

void vyx_nph_header(const char *version, const char *status)
{
    std::printf("%s %s\n", printable(version), printable(status));
}

void vyx_status_header(const char *status)
{
    std::printf("Status: %s\n", printable(status));
}

void vyx_location_header(const char *location)
{
    std::printf("Location: %s\n", printable(location));
}

void vyx_pragma_header(const char *s)
{
    std::printf("Pragma: %s\n", printable(s));
}

void vyx_html_begin(const char *title)
{
    std::printf("<HTML>\n<HEAD>\n<TITLE>%s</TITLE>\n</HEAD>\n<BODY>\n",
                printable(title));
}

void vyx_html_end(void)
{
    std::fputs("</BODY>\n</HTML>\n", stdout);
    std::fflush(stdout);
}

void vyx_put_heading(int level, const char *heading)
{
    int h = level < 1 ? 1 : level > 6 ? 6 : level;
    std::printf("<h%d>%s</h%d>\n", h, printable(heading), h);
}

void vyx_put_hidden(const char *name, const char *value)
{
    std::printf("<input type=hidden name=\"%s\" value=\"%s\">\n",
                printable(name), printable(value));
}

int vyx_put_cookie(const char *name, const char *opaque, const char *expires,
                   const char *path, const char *domain, int secure)
{
    if (!name || !opaque) {
        set_error(Err::NullArg);
        return -1;
    }
    std::printf("Set-Cookie: %s=%s;", name, opaque);
    if (expires)
        std::printf(" expires=%s;", expires);
    if (path)
        std::printf(" path=%s;", path);
    if (domain)
        std::printf(" domain=%s;", domain);
    if (secure)
        std::fputs(" secure", stdout);
    std::putchar('\n');
    return 0;
}

const char *vyx_cookietime(const time_t *t)
{
    // The longest English date, a Wednesday, takes 33 bytes and the
    // terminator.
    static char date[36];
    VYX_ASSERT(t != nullptr);
    std::tm tm;
    // A time too far out for a calendar year, or names too long for the
    // buffer in some locale, give the empty text rather than what the last
    // call left or whatever strftime leaves in a buffer it could not fill.
    if (!gmtime_r(t, &tm) ||
        std::strftime(date, sizeof date, "%A, %d-%b-%y %H:%M:%S GMT", &tm) ==
            0)
        date[0] = '\0';
    return date;
}
