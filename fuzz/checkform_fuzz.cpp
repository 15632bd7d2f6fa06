// Checked forms: a random table of checks (kinds, bounds, required, choices)
// made from the first bytes against a random form made from the rest.
#include "fuzz_support.h"
#include "vyx.h"

namespace {

const char *const names[] = {"a", "b", "c", "d", nullptr};
const char *const choice_lists[] = {"x|y|z", "", "|", "a||b", "1|01|-0", nullptr};
constexpr double bounds[] = {0, 1, -1, 150, 0.5, 9.3e18, -9.3e18, 1e300};

// A code point count, as the TEXT rule makes it, of valid UTF-8.
long long code_points(const char *s)
{
    long long n = 0;
    for (; *s; ++s)
        n += (static_cast<unsigned char>(*s) & 0xC0) != 0x80;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int count = data[0] % 9; // 0..8 checks, 4 bytes each
    if (size < 1 + static_cast<size_t>(count) * 4)
        return 0;
    vyxcheck checks[8] = {};
    const uint8_t *p = data + 1;
    for (int k = 0; k < count; ++k, p += 4) {
        vyxcheck &c = checks[k];
        c.name = names[p[0] % 5];
        c.kind = p[1] % 8; // 7: a kind no rule knows
        c.required = p[1] >> 7;
        c.min = bounds[p[2] % 8];
        c.max = bounds[p[3] % 8];
        if ((p[2] ^ p[3]) & 0x80)
            c.min = c.max = 0;
        c.choices = choice_lists[p[0] / 5 % 6];
        c.why = "stale";
    }
    FuzzText form(p, size - static_cast<size_t>(p - data));

    vyxerrno = 0;
    FUZZ_CHECK(vyx_checkform(checks, count) == -1 && vyxerrno == 11);
    vyx_Formdata = vyx_newlist();
    FUZZ_CHECK(vyx_Formdata);
    vyx_parsecgibuf(vyx_Formdata, form.get());
    vyxerrno = 0;
    int failed = vyx_checkform(checks, count);
    FUZZ_CHECK(vyxerrno == 0); // no field's mistake is the request's
    int seen = 0;
    for (int k = 0; k < count; ++k) {
        const vyxcheck &c = checks[k];
        seen += c.why != nullptr;
        if (c.why)
            FUZZ_CHECK(*c.why && !std::strchr(c.why, '\n'));
        const char *v = c.name ? vyx_getvalue(c.name) : nullptr;
        FUZZ_CHECK(c.value == v);
        if (c.why || !v || !*v)
            continue;
        // What passed holds what its kind promises.
        switch (c.kind) {
        case VYX_INT:
            FUZZ_CHECK(std::strtoll(v, nullptr, 10) == c.i);
            if (c.min != 0 || c.max != 0)
                FUZZ_CHECK(c.i >= c.min - 1 && c.i <= c.max + 1);
            break;
        case VYX_NUMBER:
            FUZZ_CHECK(c.d == c.d && c.d - c.d == 0); // finite
            break;
        case VYX_BOOL:
            FUZZ_CHECK(c.i == 0 || c.i == 1);
            break;
        case VYX_CHOICE:
            FUZZ_CHECK(c.choices && std::strstr(c.choices, v));
            break;
        case VYX_EMAIL:
            FUZZ_CHECK(std::strchr(v, '@') == std::strrchr(v, '@'));
            break;
        case VYX_DATE:
            FUZZ_CHECK(std::strlen(v) == 10 && c.i >= -719162 && c.i <= 2932896);
            break;
        case VYX_TEXT:
            if (c.min != 0 || c.max != 0) {
                long long n = code_points(v);
                FUZZ_CHECK(n >= c.min && n <= c.max);
            }
            break;
        default:
            FUZZ_CHECK(!"an unknown kind passed");
        }
    }
    FUZZ_CHECK(failed == seen);
    vyx_freeformdata(); // the list and every reason made for it
    return 0;
}
