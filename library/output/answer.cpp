// Whole answers and single lines a site writes every day: the status line
// with its phrase, any header under a checked name, a redirect, an error
// page. Each checks all its arguments before the first byte goes out, so a
// refused call leaves the header block as it was.
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "core/internal.h"

namespace {

struct Phrase {
    int status;
    const char *text;
};

// RFC 9110's registry, and the codes later RFCs added that sites meet.
// 306 and 418 are registered as "(Unused)": no phrase to send.
constexpr Phrase phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {511, "Network Authentication Required"},
};

// Every phrase by its code, so a lookup costs one load. Codes 100..599: no
// registry has any beyond.
constexpr int first_code = 100, last_code = 599;
constexpr auto by_code = [] {
    std::array<const char *, last_code - first_code + 1> t{};
    for (const Phrase &p : phrases)
        t[static_cast<std::size_t>(p.status - first_code)] = p.text;
    return t;
}();

constexpr bool sorted_and_in_range()
{
    int last = first_code - 1;
    for (const Phrase &p : phrases) {
        if (p.status <= last || p.status > last_code)
            return false;
        last = p.status;
    }
    return true;
}
static_assert(sorted_and_in_range(), "phrases in order, each once, 100..599");

// The HTTP token characters: what a header name may hold.
constexpr auto token_bytes = byte_table([](int b) {
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
           (b >= 'a' && b <= 'z') ||
           (b != 0 && std::string_view("!#$%&'*+-.^_`|~").find(
                          static_cast<char>(b)) != std::string_view::npos);
});

bool is_token(const char *s) noexcept
{
    if (!*s)
        return false;
    for (; *s; ++s)
        if (!token_bytes[static_cast<unsigned char>(*s)])
            return false;
    return true;
}

bool has_control(const char *s) noexcept
{
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F)
            return true;
    return false;
}

void put_status_line(int status) noexcept
{
    const char *text = vyx_status_text(status);
    std::printf(*text ? "Status: %d %s\n" : "Status: %d%s\n", status, text);
}

// The page both whole answers write after the head: standards mode, the
// title "404 Not Found" (or the bare number), then the body's opening.
void open_page(int status) noexcept
{
    char title[64];
    const char *text = vyx_status_text(status);
    std::snprintf(title, sizeof title, *text ? "%d %s" : "%d%s", status, text);
    vyx_html5_begin(title);
}

// The page's end in the case vyx_html5_begin() opened it in, and the flush
// that sends the whole answer. A flush that fails (the visitor went away)
// is the caller's -1 with code 1.
int close_page() noexcept
{
    std::fputs("</body>\n</html>\n", stdout);
    if (std::fflush(stdout) != 0) {
        set_error(Err::System);
        vyx_setdetail("the answer could not be written");
        return -1;
    }
    return 0;
}

} // namespace

int vyx_refuse_value(const char *format, ...) noexcept
{
    errno = EINVAL;
    set_error(Err::System);
    char line[200];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    vyx_setdetail("%s", line);
    return -1;
}

int vyx_refuse_null(const char *what) noexcept
{
    set_error(Err::NullArg);
    vyx_setdetail("%s is NULL", what);
    return -1;
}

const char *vyx_status_text(int status)
{
    if (status < first_code || status > last_code)
        return "";
    const char *text = by_code[static_cast<std::size_t>(status - first_code)];
    return text ? text : "";
}

int vyx_status(int status)
{
    if (status < 100 || status > 999)
        return vyx_refuse_value("status %d is not 100..999", status);
    put_status_line(status);
    return 0;
}

int vyx_header(const char *name, const char *value)
{
    if (!name)
        return vyx_refuse_null("the header name");
    if (!value)
        return vyx_refuse_null("the header value");
    if (!is_token(name))
        return vyx_refuse_value(
            "the header name is empty or not an HTTP token");
    std::fputs(name, stdout);
    std::fputs(": ", stdout);
    vyx_put_header_text(value);
    std::putchar('\n');
    return 0;
}

int vyx_redirect(int status, const char *location)
{
    if (status != 301 && status != 302 && status != 303 && status != 307 &&
        status != 308)
        return vyx_refuse_value(
            "redirect status %d is not 301, 302, 303, 307 or 308", status);
    if (!location)
        return vyx_refuse_null("the location");
    // Mangling it would send the visitor somewhere nobody asked for.
    if (has_control(location))
        return vyx_refuse_value("the location holds a control byte");
    put_status_line(status);
    std::fputs("Location: ", stdout);
    std::fputs(location, stdout);
    std::fputs("\nContent-type: text/html; charset=utf-8\n\n", stdout);
    open_page(status);
    std::fputs("<p><a href=\"", stdout);
    vyx_htmlescape_utf8(location, stdout);
    std::fputs("\">", stdout);
    vyx_htmlescape_utf8(location, stdout);
    std::fputs("</a></p>\n", stdout);
    return close_page();
}

int vyx_error_page(int status, const char *message)
{
    if (status < 400 || status > 599)
        return vyx_refuse_value("error status %d is not 400..599", status);
    vyx_drop_body();
    put_status_line(status);
    std::fputs("Content-type: text/html; charset=utf-8\n\n", stdout);
    open_page(status);
    const char *text = vyx_status_text(status);
    std::printf(*text ? "<h1>%d %s</h1>\n" : "<h1>%d%s</h1>\n", status, text);
    if (message) {
        std::fputs("<p>", stdout);
        vyx_htmlescape_utf8(message, stdout);
        std::fputs("</p>\n", stdout);
    }
    return close_page();
}
