// Writers of response header lines and page framing on standard output.
// Nothing is escaped here; callers escape with the codecs.
#include <cstdio>

#include "internal.h"

void vyx_html_header(void)
{
    std::fputs("Content-type: text/html\n\n", stdout);
    std::fflush(stdout);
}

void vyx_content_header(const char *type)
{
    std::printf("Content-type: %s\n\n", nz(type));
    std::fflush(stdout);
}

void vyx_nph_header(const char *version, const char *status)
{
    std::printf("%s %s\n", nz(version), nz(status));
}

void vyx_status_header(const char *status)
{
    std::printf("Status: %s\n", nz(status));
}

void vyx_location_header(const char *location)
{
    std::printf("Location: %s\n", nz(location));
}

void vyx_pragma_header(const char *s)
{
    std::printf("Pragma: %s\n", nz(s));
}

void vyx_html_begin(const char *title)
{
    std::printf("<HTML>\n<HEAD>\n<TITLE>%s</TITLE>\n</HEAD>\n<BODY>\n",
                nz(title));
}

void vyx_html_end(void)
{
    std::fputs("</BODY>\n</HTML>\n", stdout);
    std::fflush(stdout);
}

void vyx_put_heading(int level, const char *heading)
{
    int h = level < 1 ? 1 : level > 6 ? 6 : level;
    std::printf("<h%d>%s</h%d>\n", h, nz(heading), h);
}

void vyx_put_hidden(const char *name, const char *value)
{
    std::printf("<input type=hidden name=\"%s\" value=\"%s\">\n", nz(name),
                nz(value));
}
