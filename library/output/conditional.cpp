// Conditional GET: the validators an answer carries (ETag, Last-Modified)
// and the 304 for a client whose copy is still good. HTTP dates are read in
// the three forms a recipient must accept and written in the one a sender
// must use; both with English names whatever the program's locale is, as
// HTTP wants.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "core/internal.h"

namespace {

constexpr const char *short_days[] = {"Sun", "Mon", "Tue", "Wed",
                                      "Thu", "Fri", "Sat"};
constexpr const char *long_days[] = {"Sunday",   "Monday", "Tuesday",
                                     "Wednesday", "Thursday", "Friday",
                                     "Saturday"};
constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar, and
// back: whole eras of 400 years have the same number of days, so neither
// needs a loop or the C library's time zone.
constexpr long long days_from_civil(long long y, int m, int d)
{
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);

struct Civil {
    long long year;
    int month, day;
};

constexpr Civil civil_from_days(long long z)
{
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}
static_assert(civil_from_days(11017).month == 3);

constexpr bool leap(long long y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr int days_in_month(long long y, int m)
{
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Reads one date form left to right; any byte out of place fails it.
class DateReader {
public:
    explicit DateReader(std::string_view s) noexcept : s_(s) {}

    bool at_end() const noexcept { return i_ == s_.size(); }

    bool literal(std::string_view word) noexcept
    {
        if (slice(s_, i_, word.size()) != word)
            return false;
        i_ += word.size();
        return true;
    }

    // The index of the name of names that comes next, or -1.
    template <std::size_t N> int name(const char *const (&names)[N]) noexcept
    {
        for (std::size_t k = 0; k < N; ++k)
            if (literal(names[k]))
                return static_cast<int>(k);
        return -1;
    }

    // Exactly n digits.
    bool digits(int n, int *v) noexcept
    {
        int r = 0;
        for (int k = 0; k < n; ++k, ++i_) {
            if (i_ == s_.size() || s_[i_] < '0' || s_[i_] > '9')
                return false;
            r = r * 10 + (s_[i_] - '0');
        }
        *v = r;
        return true;
    }

    // "08:49:37"
    bool time_of_day(int *h, int *m, int *sec) noexcept
    {
        return digits(2, h) && literal(":") && digits(2, m) && literal(":") &&
               digits(2, sec);
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

struct Fields {
    long long year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate(std::string_view s, Fields *f) noexcept
{
    DateReader r(s);
    int y;
    return r.name(short_days) >= 0 && r.literal(", ") && r.digits(2, &f->day) &&
           r.literal(" ") && (f->month = r.name(months) + 1) > 0 &&
           r.literal(" ") && r.digits(4, &y) && r.literal(" ") &&
           r.time_of_day(&f->hour, &f->minute, &f->second) &&
           r.literal(" GMT") && r.at_end() && (f->year = y, true);
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year more than 50 years
// ahead of now is taken as the latest past year that ends in those digits.
bool rfc850_date(std::string_view s, long long this_year, Fields *f) noexcept
{
    DateReader r(s);
    int yy;
    if (!(r.name(long_days) >= 0 && r.literal(", ") && r.digits(2, &f->day) &&
          r.literal("-") && (f->month = r.name(months) + 1) > 0 &&
          r.literal("-") && r.digits(2, &yy) && r.literal(" ") &&
          r.time_of_day(&f->hour, &f->minute, &f->second) &&
          r.literal(" GMT") && r.at_end()))
        return false;
    long long y = this_year - this_year % 100 + yy;
    f->year = y > this_year + 50 ? y - 100 : y;
    return true;
}

// "Sun Nov  6 08:49:37 1994": the day is padded with a blank, not a zero.
bool asctime_date(std::string_view s, Fields *f) noexcept
{
    DateReader r(s);
    int y;
    if (!(r.name(short_days) >= 0 && r.literal(" ") &&
          (f->month = r.name(months) + 1) > 0 && r.literal(" ")))
        return false;
    if (!(r.literal(" ") ? r.digits(1, &f->day) : r.digits(2, &f->day)))
        return false;
    return r.literal(" ") && r.time_of_day(&f->hour, &f->minute, &f->second) &&
           r.literal(" ") && r.digits(4, &y) && r.at_end() &&
           (f->year = y, true);
}

// An entity tag's quoted part holds these bytes (etagc): no blank, no
// quote, no control byte, no DEL.
constexpr bool etag_byte(unsigned char c)
{
    return c == 0x21 || (c >= 0x23 && c != 0x7F);
}

// The quoted part of an entity tag ("W/" dropped), or empty when s is not
// exactly one entity tag.
std::string_view opaque_tag(std::string_view s) noexcept
{
    if (s.size() >= 2 && s[0] == 'W' && s[1] == '/')
        s.remove_prefix(2);
    if (s.size() < 2 || s.front() != '"' || s.back() != '"')
        return {};
    for (std::size_t k = 1; k + 1 < s.size(); ++k)
        if (!etag_byte(static_cast<unsigned char>(s[k])))
            return {};
    return s;
}

enum class Listed { Absent, No, Yes };

// Whether the If-None-Match list holds tag (weak comparison) or "*". A
// member that is no entity tag is skipped; a list of nothing but those
// counts as absent.
Listed none_match(std::string_view field, std::string_view tag) noexcept
{
    bool any = false;
    std::size_t i = 0;
    while (i < field.size()) {
        // One member: up to the comma after its closing quote.
        std::size_t start = i, end = i;
        bool quoted = false;
        while (end < field.size() && (quoted || field[end] != ',')) {
            if (field[end] == '"')
                quoted = !quoted;
            ++end;
        }
        std::string_view member = trim(slice(field, start, end - start));
        i = end + 1;
        if (member == "*")
            return Listed::Yes;
        std::string_view opaque = opaque_tag(member);
        if (opaque.empty())
            continue;
        any = true;
        if (!tag.empty() && opaque == tag)
            return Listed::Yes;
    }
    return any ? Listed::No : Listed::Absent;
}

// A request header as the gateway passed it; empty when unset.
std::string_view request_header(const char *variable) noexcept
{
    return trim(vyx_getenv(variable));
}

} // namespace

bool vyx_imf_date(time_t t, char (&buf)[30]) noexcept
{
    long long secs = static_cast<long long>(t);
    long long days = secs / 86400, rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    Civil c = civil_from_days(days);
    if (c.year < 1 || c.year > 9999)
        return false;
    // 1970-01-01 was a Thursday.
    int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02lld:%02lld:%02lld GMT",
                  short_days[weekday], c.day, months[c.month - 1], c.year,
                  rest / 3600, rest / 60 % 60, rest % 60);
    return true;
}

bool vyx_parse_http_date(std::string_view s, time_t now, time_t *t) noexcept
{
    Fields f;
    long long this_year = civil_from_days(static_cast<long long>(now) / 86400).year;
    if (!imf_fixdate(s, &f) && !(f = Fields{}, rfc850_date(s, this_year, &f)) &&
        !(f = Fields{}, asctime_date(s, &f)))
        return false;
    // A leap second reads as the last second of its minute.
    if (f.month < 1 || f.day < 1 || f.day > days_in_month(f.year, f.month) ||
        f.hour > 23 || f.minute > 59 || f.second > 60)
        return false;
    int second = f.second == 60 ? 59 : f.second;
    *t = static_cast<time_t>(days_from_civil(f.year, f.month, f.day) * 86400 +
                             f.hour * 3600 + f.minute * 60 + second);
    return true;
}

int vyx_not_modified(const char *etag, time_t last_modified)
{
    std::string_view tag;
    if (etag) {
        std::string_view whole(etag);
        tag = opaque_tag(whole);
        if (tag.empty())
            return vyx_refuse_value("the etag is not one quoted entity tag");
    }
    char date[30];
    if (last_modified != -1 && !vyx_imf_date(last_modified, date))
        return vyx_refuse_value("last_modified is outside the years 1..9999");

    // RFC 9110, 13.2.2: If-None-Match first, and only without it
    // If-Modified-Since; neither outside GET and HEAD.
    std::string_view method = vyx_getenv("REQUEST_METHOD");
    bool unchanged = false;
    if (method == "GET" || method == "HEAD") {
        Listed listed =
            none_match(request_header("HTTP_IF_NONE_MATCH"), tag);
        time_t since;
        if (listed != Listed::Absent)
            unchanged = listed == Listed::Yes;
        else if (last_modified != -1 &&
                 vyx_parse_http_date(request_header("HTTP_IF_MODIFIED_SINCE"),
                                     std::time(nullptr), &since))
            unchanged = last_modified <= since;
    }

    if (unchanged)
        std::fputs("Status: 304 Not Modified\n", stdout);
    if (etag) {
        std::fputs("ETag: ", stdout);
        std::fputs(etag, stdout);
        std::putchar('\n');
    }
    if (last_modified != -1)
        std::printf("Last-Modified: %s\n", date);
    if (!unchanged)
        return 0;
    std::putchar('\n');
    // The whole answer: under FastCGI it goes out with the request's end.
    vyx_end_head();
    return 1;
}
