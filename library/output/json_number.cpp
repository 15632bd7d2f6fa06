// Numbers as JSON writes them: integers by their digits, doubles in the
// shortest form that reads back as the same value.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "output/json_number.h"

namespace json_number {

// Writes the decimal digits of v to the end of the room before end and
// returns where they start.
char *digits_before(char *end, std::uint64_t v) noexcept
{
    do {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return end;
}

// A number's significant digits, no trailing zero, and where its point
// goes: the value is 0.digits times ten to the power point.
struct Decimal {
    char digits[24];
    int count, point;
};

constexpr double powers_of_ten[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

void set_digits(Decimal *d, std::uint64_t m, int fraction) noexcept
{
    char tmp[24];
    char *first = digits_before(tmp + sizeof tmp, m);
    int count = static_cast<int>(tmp + sizeof tmp - first);
    d->point = count - fraction;
    while (count > 1 && first[count - 1] == '0')
        --count;
    std::memcpy(d->digits, first, static_cast<std::size_t>(count));
    d->count = count;
}

// The shortest digits of v (finite, above 0) that read back as v. Most
// numbers a program writes have few digits: m / 10^k, both exact, is
// rounded once, as a reader rounds the text "m" with k decimals, so the
// first k for which it gives v back names the shortest text of up to 15
// digits, which no other text of as few digits reads back as. The rest go
// through the C library, from 15 significant digits up (any number for a
// subnormal one, whose precision is lower): the first that reads back is
// the shortest.
Decimal shortest(double v) noexcept
{
    Decimal d{};
    if (v >= DBL_MIN && v < 1e15) {
        for (int k = 0; k < static_cast<int>(std::size(powers_of_ten)); ++k) {
            double scaled = v * powers_of_ten[k];
            if (scaled >= 1e15)
                break;
            auto m = static_cast<std::uint64_t>(scaled + 0.5);
            if (static_cast<double>(m) / powers_of_ten[k] == v) {
                set_digits(&d, m, k);
                return d;
            }
        }
    }
    char text[40];
    for (int precision = v < DBL_MIN ? 0 : 14; precision <= 16; ++precision) {
        std::snprintf(text, sizeof text, "%.*e", precision, v);
        if (precision == 16 || std::strtod(text, nullptr) == v)
            break;
    }
    // d.ddd...e±x, in whatever the locale makes of the point.
    const char *e = std::strchr(text, 'e');
    int count = 0;
    for (const char *c = text; c < e; ++c)
        if (*c >= '0' && *c <= '9')
            d.digits[count++] = *c;
    while (count > 1 && d.digits[count - 1] == '0')
        --count;
    d.count = count;
    d.point = std::atoi(e + 1) + 1;
    return d;
}

// Writes v as script writes a number: plain from 1e-6 to below 1e21,
// with an exponent outside that range. -0 keeps its sign. Returns the
// length; out holds 32 bytes.
std::size_t format_double(double v, char *out) noexcept
{
    char *o = out;
    if (std::signbit(v)) {
        *o++ = '-';
        v = -v;
    }
    if (v == 0) {
        *o++ = '0';
        return static_cast<std::size_t>(o - out);
    }
    const Decimal d = shortest(v);
    const int n = d.count, point = d.point;
    auto copy = [&o](const char *s, int len) {
        std::memcpy(o, s, static_cast<std::size_t>(len));
        o += len;
    };
    if (point >= n && point <= 21) {
        copy(d.digits, n);
        std::memset(o, '0', static_cast<std::size_t>(point - n));
        o += point - n;
    } else if (point > 0 && point <= 21) {
        copy(d.digits, point);
        *o++ = '.';
        copy(d.digits + point, n - point);
    } else if (point > -6 && point <= 0) {
        copy("0.", 2);
        std::memset(o, '0', static_cast<std::size_t>(-point));
        o += -point;
        copy(d.digits, n);
    } else {
        *o++ = d.digits[0];
        if (n > 1) {
            *o++ = '.';
            copy(d.digits + 1, n - 1);
        }
        int x = point - 1;
        *o++ = 'e';
        *o++ = x < 0 ? '-' : '+';
        char tmp[8];
        char *first = digits_before(tmp + sizeof tmp,
                                    static_cast<std::uint64_t>(x < 0 ? -x : x));
        copy(first, static_cast<int>(tmp + sizeof tmp - first));
    }
    return static_cast<std::size_t>(o - out);
}

} // namespace json_number
