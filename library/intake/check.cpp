// A whole form checked against a table of expectations in one call, so that
// a page can show the visitor every mistake at once. The rules for numbers,
// e-mail addresses and dates are the ones browsers apply to input type=number,
// email and date: a field the browser let through passes here too.
//
// Every rule reads its text once from left to right, so a check costs time
// linear in the field (and, for CHOICE, in the list of choices). A failed
// field is the visitor's mistake, not the request's: nothing here sets
// vyxerrno but the two argument faults of vyx_checkform() itself.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "core/internal.h"

namespace {

// The reasons given to visitors. Bounds are written into texts of their own
// (see bound_why); these are the fixed ones.
constexpr const char *why_required = "is required";
constexpr const char *why_int = "must be a whole number";
constexpr const char *why_int_range = "is too large a number";
constexpr const char *why_number = "must be a number";
constexpr const char *why_bool = "must be yes or no";
constexpr const char *why_choice = "must be one of the choices offered";
constexpr const char *why_email = "must be an e-mail address";
constexpr const char *why_date = "must be a date written as YYYY-MM-DD";
constexpr const char *why_no_day = "is not a day of the calendar";
constexpr const char *why_text = "holds characters that are not allowed";
constexpr const char *why_kind = "cannot be checked";
// Without memory for a bound's own text.
constexpr const char *why_low = "is too small";
constexpr const char *why_high = "is too large";
constexpr const char *why_short = "is too short";
constexpr const char *why_long = "is too long";

// The texts made for bounds, "must be at most 150": blocks of a chain that
// vyx_freeformdata() releases, each a next pointer followed by the text.
char *why_chain = nullptr;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Writes a bound as people read it: 150, 0.5, 1e+20.
const char *bound_why(const char *format, double bound, const char *fallback)
{
    char text[96];
    int n = std::snprintf(text, sizeof text, format, bound);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text)
        return fallback;
    auto *block = static_cast<char *>(
        vyx_malloc(sizeof(char *) + static_cast<std::size_t>(n) + 1));
    if (!block)
        return fallback; // the visitor still learns which side was wrong
    std::memcpy(block, &why_chain, sizeof why_chain);
    std::memcpy(block + sizeof(char *), text, static_cast<std::size_t>(n) + 1);
    why_chain = block;
    return block + sizeof(char *);
}

// Bounds apply unless both are 0. x is compared as long double, which holds
// every long long exactly on the machines vyx runs on.
const char *out_of_bounds(const vyxcheck &c, long double x, bool length)
{
    if (c.min == 0 && c.max == 0)
        return nullptr;
    if (x < c.min)
        return length ? bound_why(c.min == 1 ? "must be at least %.15g character long"
                                             : "must be at least %.15g characters long",
                                  c.min, why_short)
                      : bound_why("must be at least %.15g", c.min, why_low);
    if (x > c.max)
        return length ? bound_why(c.max == 1 ? "must be at most %.15g character long"
                                             : "must be at most %.15g characters long",
                                  c.max, why_long)
                      : bound_why("must be at most %.15g", c.max, why_high);
    return nullptr;
}

// ---- INT: optional '-', decimal digits, within long long ----------------

const char *check_int(vyxcheck &c, std::string_view s)
{
    bool negative = !s.empty() && s.front() == '-';
    if (negative)
        s.remove_prefix(1);
    if (s.empty())
        return why_int;
    // Accumulated as a negative number: LLONG_MIN has no positive twin.
    long long v = 0;
    bool over = false;
    for (char ch : s) {
        if (!is_digit(ch))
            return why_int;
        int d = ch - '0';
        if (v < (LLONG_MIN + d) / 10)
            over = true; // keep reading: a later letter is still a syntax fault
        else
            v = v * 10 - d;
    }
    if (over || (!negative && v == LLONG_MIN))
        return why_int_range;
    c.i = negative ? v : -v;
    return out_of_bounds(c, c.i, false);
}

// ---- NUMBER: the valid floating-point number of input type=number --------

// "-"? then digits, ".digits" or both, then (e|E)(-|+)?digits.
bool is_number_text(std::string_view s)
{
    std::size_t i = 0, n = s.size();
    auto digits = [&] {
        std::size_t from = i;
        while (i < n && is_digit(s[i]))
            ++i;
        return i > from;
    };
    if (i < n && s[i] == '-')
        ++i;
    bool whole = digits();
    bool fraction = false;
    if (i < n && s[i] == '.') {
        ++i;
        fraction = digits();
        if (!fraction)
            return false; // "1." is not written by the rule
    }
    if (!whole && !fraction)
        return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '-' || s[i] == '+'))
            ++i;
        if (!digits())
            return false;
    }
    return i == n;
}

const char *check_number(vyxcheck &c, const char *text, std::string_view s)
{
    if (!is_number_text(s))
        return why_number;
    // The "C" locale's decimal point, whatever locale the program set;
    // glibc hands out its built-in "C" object without allocating.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (!c_locale)
        return why_number;
    double d = strtod_l(text, nullptr, c_locale);
    if (!std::isfinite(d))
        return why_number; // 1e999: no number a program can hold
    c.d = d;
    return out_of_bounds(c, d, false);
}

// ---- BOOL -----------------------------------------------------------------

struct BoolWord {
    std::string_view word;
    int value;
};
constexpr BoolWord bool_words[] = {
    {"1", 1},    {"0", 0},   {"on", 1},  {"off", 0},
    {"true", 1}, {"false", 0}, {"yes", 1}, {"no", 0},
};

const char *check_bool(vyxcheck &c, std::string_view s)
{
    for (const BoolWord &w : bool_words)
        if (equal_nocase(s, w.word)) {
            c.i = w.value;
            return nullptr;
        }
    return why_bool;
}

// ---- CHOICE ---------------------------------------------------------------

const char *check_choice(const vyxcheck &c, std::string_view s)
{
    if (!c.choices)
        return why_choice;
    std::string_view rest(c.choices);
    for (;;) {
        std::size_t bar = rest.find('|');
        if (slice(rest, 0, bar) == s)
            return nullptr;
        if (bar == std::string_view::npos)
            return why_choice;
        rest.remove_prefix(bar + 1);
    }
}

// ---- EMAIL: the valid e-mail address of input type=email ---------------

constexpr auto local_byte = byte_table([](int b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
           (b >= '0' && b <= '9') ||
           (b != 0 && std::string_view(".!#$%&'*+/=?^_`{|}~-").find(
                          static_cast<char>(b)) != std::string_view::npos);
});

constexpr bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c);
}

// Labels of 1 to 63 letters, digits and hyphens, neither first nor last a
// hyphen, joined by single dots.
bool is_domain(std::string_view s)
{
    std::size_t len = 0;
    char prev = '.';
    for (char ch : s) {
        if (ch == '.') {
            if (prev == '.' || prev == '-')
                return false;
            len = 0;
        } else if (is_alnum(ch) || (ch == '-' && prev != '.')) {
            if (++len > 63)
                return false;
        } else {
            return false;
        }
        prev = ch;
    }
    return prev != '.' && prev != '-';
}

const char *check_email(std::string_view s)
{
    std::size_t at = s.find('@');
    if (at == 0 || at == std::string_view::npos)
        return why_email;
    for (char ch : slice(s, 0, at))
        if (!local_byte[static_cast<unsigned char>(ch)])
            return why_email;
    return is_domain(slice(s, at + 1)) ? nullptr : why_email;
}

// ---- DATE: YYYY-MM-DD, a real Gregorian day ---------------------------------

bool is_leap(long y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar, counted
// in eras of 400 years (146097 days), which repeat exactly.
long long days_from_civil(long y, long m, long d)
{
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<long long>(era) * 146097 + doe - 719468;
}

const char *check_date(vyxcheck &c, std::string_view s)
{
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return why_date;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!is_digit(s[i]))
            return why_date;
    auto num = [&](std::size_t from, std::size_t n) {
        long v = 0;
        for (std::size_t i = from; i < from + n; ++i)
            v = v * 10 + (s[i] - '0');
        return v;
    };
    long y = num(0, 4), m = num(5, 2), d = num(8, 2);
    constexpr int month_days[12] = {31, 28, 31, 30, 31, 30,
                                    31, 31, 30, 31, 30, 31};
    // Year 0 is no year of the calendar, and browsers send none.
    if (y < 1 || m < 1 || m > 12 || d < 1)
        return why_no_day;
    if (d > month_days[m - 1] + (m == 2 && is_leap(y)))
        return why_no_day;
    c.i = days_from_civil(y, m, d);
    return nullptr;
}

// ---- TEXT: UTF-8 without control characters, counted in code points -----

// The number of code points of s, or -1 when it is no UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included) or holds a C0 control other
// than tab, CR and LF, DEL or a C1 control.
long long text_length(std::string_view s)
{
    long long count = 0;
    std::size_t i = 0, n = s.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(s[i]);
        std::uint32_t cp;
        std::size_t more;
        if (b < 0x80) {
            cp = b;
            more = 0;
        } else if (b >= 0xC2 && b <= 0xDF) {
            cp = b & 0x1F;
            more = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0F;
            more = 2;
        } else if (b >= 0xF0 && b <= 0xF4) {
            cp = b & 0x07;
            more = 3;
        } else {
            return -1; // a continuation byte, C0/C1 (overlong) or past F4
        }
        if (n - i - 1 < more)
            return -1;
        for (std::size_t k = 1; k <= more; ++k) {
            auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80)
                return -1;
            cp = cp << 6 | (t & 0x3F);
        }
        // The shortest form only, no surrogate, nothing past U+10FFFF.
        if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return -1;
        if ((cp < 0x20 && cp != '\t' && cp != '\r' && cp != '\n') ||
            (cp >= 0x7F && cp <= 0x9F))
            return -1;
        i += more + 1;
        ++count;
    }
    return count;
}

const char *check_text(const vyxcheck &c, std::string_view s)
{
    long long length = text_length(s);
    if (length < 0)
        return why_text;
    return out_of_bounds(c, length, true);
}

// One field against its check; the reason it fails, or NULL.
const char *check_one(vyxcheck &c)
{
    c.value = c.name ? vyx_getvalue(c.name) : nullptr;
    c.i = 0;
    c.d = 0;
    if (c.kind < VYX_TEXT || c.kind > VYX_DATE)
        return why_kind; // a fault of the table: no field passes it
    if (!c.value || !*c.value) {
        if (c.required)
            return why_required;
        // An empty text still meets its length bounds: it is not there.
        return nullptr;
    }
    std::string_view s(c.value);
    switch (c.kind) {
    case VYX_TEXT:
        return check_text(c, s);
    case VYX_INT:
        return check_int(c, s);
    case VYX_NUMBER:
        return check_number(c, c.value, s);
    case VYX_BOOL:
        return check_bool(c, s);
    case VYX_CHOICE:
        return check_choice(c, s);
    case VYX_EMAIL:
        return check_email(s);
    default:
        return check_date(c, s);
    }
}

} // namespace

int vyx_checkform(vyxcheck *checks, int count)
{
    if (!checks) {
        set_error(Err::NullArg);
        return -1;
    }
    if (!vyx_Formdata) {
        set_error(Err::NotInit);
        return -1;
    }
    int failed = 0;
    for (int k = 0; k < count; ++k) {
        checks[k].why = check_one(checks[k]);
        failed += checks[k].why != nullptr;
    }
    return failed;
}

void vyx_freewhys() noexcept
{
    vyx_freechain(&why_chain);
}
