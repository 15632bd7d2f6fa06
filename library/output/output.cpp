// Writers of response header lines and page framing on standard output
// (the cookie lines are in cookie.cpp). Nothing is escaped here; callers
// escape with the codecs. The one exception is the line structure of the
// header block: a CR or LF inside a header's text is written as a blank, so
// a visitor's value can neither add a header line nor end the block early.
#include <cstdio>
#include <cstring>

#include "core/internal.h"

// The rest goes out in runs, so the usual text costs one write.
void vyx_put_header_text(const char *s) noexcept
{
    s = printable(s);
    for (;;) {
        std::size_t n = std::strcspn(s, "\r\n");
        std::fwrite(s, 1, n, stdout);
        if (!s[n])
            return;
        std::putchar(' ');
        s += n + 1;
    }
}

void vyx_end_head() noexcept
{
    if (!vyx_mark_head_end())
        std::fflush(stdout);
}

void vyx_html_header(void)
{
    std::fputs("Content-type: text/html\n\n", stdout);
    vyx_end_head();
}

void vyx_content_header(const char *type)
{
    std::fputs("Content-type: ", stdout);
    vyx_put_header_text(type);
    std::fputs("\n\n", stdout);
    vyx_end_head();
}

// One header line "label: text", text as vyx_put_header_text() writes it.
static void put_header_line(const char *label, const char *text) noexcept
{
    std::fputs(label, stdout);
    std::fputs(": ", stdout);
    vyx_put_header_text(text);
    std::putchar('\n');
}

void vyx_nph_header(const char *version, const char *status)
{
    vyx_put_header_text(version);
    std::putchar(' ');
    vyx_put_header_text(status);
    std::putchar('\n');
}

void vyx_status_header(const char *status)
{
    put_header_line("Status", status);
}

void vyx_location_header(const char *location)
{
    put_header_line("Location", location);
}

void vyx_pragma_header(const char *s)
{
    put_header_line("Pragma", s);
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

// Lower case, as pages are written today; the doctype alone is what puts a
// browser in standards mode, and the charset line must come within the first
// 1024 bytes, so it goes before the title, which a visitor's text may fill.
void vyx_html5_begin(const char *title)
{
    std::fputs(
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>",
        stdout);
    vyx_htmlencode_utf8(title, stdout);
    std::fputs("</title>\n</head>\n<body>\n", stdout);
}

void vyx_html5_end(void)
{
    std::fputs("</body>\n</html>\n", stdout);
    std::fflush(stdout);
}
