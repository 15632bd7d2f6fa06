// The JSON writer driven by random call sequences, with random bytes as keys
// and strings and random bit patterns as numbers. Each call must be refused
// exactly when it does not fit where the document is, and once closed the
// text must parse with cJSON, hold every key, string and number as written
// (ill-formed UTF-8 as U+FFFD, counted as browsers do) in the order written,
// and never carry a raw control byte, < > &, U+2028 or U+2029.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "memstream.h"
#include "vyx.h"

namespace {

// Reads the input as a stream of choices; past its end every choice is 0.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool more() const { return p_ < end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    std::string bytes()
    {
        size_t n = byte();
        if (n > 200) // now and then a long one, beyond a vector or two
            n = (n - 200) * 40;
        n = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
        std::string s(reinterpret_cast<const char *>(p_), n);
        p_ += n;
        return s;
    }
    uint64_t word()
    {
        uint64_t w = 0;
        for (int i = 0; i < 8; ++i)
            w = w << 8 | byte();
        return w;
    }

private:
    const uint8_t *p_, *end_;
};

// The text a reader gets back from bytes: well-formed UTF-8 as it is, each
// maximal ill-formed subpart as U+FFFD. Written from the tables of the
// standard, apart from the writer's.
std::string mended(const std::string &s)
{
    std::string out;
    size_t i = 0;
    auto at = [&](size_t k) -> unsigned {
        return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100;
    };
    while (i < s.size()) {
        unsigned b = at(i);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        unsigned len = 0, lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF)
            len = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            len = 3, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        else if (b >= 0xF0 && b <= 0xF4)
            len = 4, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        size_t good = 1;
        if (len && at(i + 1) >= lo && at(i + 1) <= hi) {
            good = 2;
            while (good < len && at(i + good) >= 0x80 && at(i + good) <= 0xBF)
                ++good;
        }
        if (len && good == len)
            out.append(s, i, len);
        else
            out += "\xEF\xBF\xBD";
        i += good;
    }
    return out;
}

// cJSON's strings end at their first zero byte.
std::string as_cjson_keeps(const std::string &s)
{
    return s.substr(0, s.find('\0'));
}

std::string number_token(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return "n" + std::to_string(bits);
}

// Keys, strings and numbers in document order, as the reader sees them.
void walk(const cJSON *item, std::vector<std::string> &seen)
{
    for (; item; item = item->next) {
        if (item->string)
            seen.push_back("k" + std::string(item->string));
        if (cJSON_IsString(item))
            seen.push_back("s" + std::string(item->valuestring));
        else if (cJSON_IsNumber(item))
            seen.push_back(number_token(item->valuedouble));
        else if (cJSON_IsTrue(item))
            seen.push_back("t");
        else if (cJSON_IsFalse(item))
            seen.push_back("f");
        else if (cJSON_IsNull(item))
            seen.push_back("z");
        else
            walk(item->child, seen);
    }
}

// What the calls should leave, kept beside the writer.
struct Model {
    std::vector<bool> open; // true for an object
    bool done = false;
    std::vector<std::string> tokens;

    // Whether a value with or without a key fits.
    bool fits(bool has_key) const
    {
        if (open.empty())
            return !done && !has_key;
        return open.back() == has_key;
    }
    void value()
    {
        if (open.empty())
            done = true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    Model m;
    bool refused = false;
    std::string text = vyxtest::capture_stream([&](FILE *f) {
        vyxjson *j = vyx_json_open(f);
        FUZZ_CHECK(j != nullptr);
        while (in.more()) {
            uint8_t op = in.byte();
            // A key now and then where none belongs, and none now and then
            // where one is needed.
            bool want_key = !m.open.empty() && m.open.back();
            if (op & 0x80)
                want_key = !want_key;
            std::string key_bytes = want_key ? as_cjson_keeps(in.bytes()) : "";
            const char *key = want_key ? key_bytes.c_str() : nullptr;
            bool fits = m.fits(want_key);
            std::vector<std::string> add;
            if (want_key)
                add.push_back("k" + mended(key_bytes));
            int r = 0;
            switch (op % 9) {
            case 0:
            case 1: {
                bool object = op % 9 == 0;
                fits = fits && m.open.size() < 64;
                r = object ? vyx_json_object(j, key) : vyx_json_array(j, key);
                if (fits)
                    m.open.push_back(object);
                break;
            }
            case 2:
                fits = !m.open.empty();
                r = vyx_json_end(j);
                if (fits) {
                    m.open.pop_back();
                    m.value();
                }
                add.clear();
                break;
            case 3: {
                std::string v = in.bytes();
                r = vyx_json_stringn(j, key, v.data(), v.size());
                add.push_back("s" + as_cjson_keeps(mended(v)));
                break;
            }
            case 4: {
                std::string v = as_cjson_keeps(in.bytes());
                bool null = v.size() == 1;
                r = vyx_json_string(j, key, null ? nullptr : v.c_str());
                add.push_back(null ? "z" : "s" + mended(v));
                break;
            }
            case 5: {
                auto v = static_cast<long long>(in.word());
                r = vyx_json_int(j, key, v);
                add.push_back(number_token(static_cast<double>(v)));
                break;
            }
            case 6: {
                uint64_t bits = in.word();
                double v;
                std::memcpy(&v, &bits, sizeof v);
                fits = fits && std::isfinite(v);
                r = vyx_json_double(j, key, v);
                add.push_back(number_token(v));
                break;
            }
            case 7: {
                bool v = in.byte() & 1;
                r = vyx_json_bool(j, key, v);
                add.push_back(v ? "t" : "f");
                break;
            }
            default:
                r = vyx_json_null(j, key);
                add.push_back("z");
                break;
            }
            FUZZ_CHECK(r == (fits ? 0 : -1));
            if (!fits) {
                FUZZ_CHECK(vyxerrno == 1 && *vyx_errdetail() != '\0');
                refused = true;
                continue;
            }
            if (op % 9 > 2)
                m.value();
            m.tokens.insert(m.tokens.end(), add.begin(), add.end());
        }
        int closed = vyx_json_close(j);
        bool wrote = m.done || !m.open.empty();
        FUZZ_CHECK(closed == (refused || !wrote ? -1 : 0));
        if (!wrote)
            m.tokens.push_back("z");
    });

    for (unsigned char c : text)
        FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
    FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos &&
               text.find("\xE2\x80\xA9") == std::string::npos);
    FUZZ_CHECK(mended(text) == text);

    const char *end = nullptr;
    cJSON *doc = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
    if (!doc)
        std::fprintf(stderr, "not JSON: %s\n", text.c_str());
    FUZZ_CHECK(doc != nullptr);
    FUZZ_CHECK(end == text.data() + text.size());
    std::vector<std::string> seen;
    walk(doc, seen);
    cJSON_Delete(doc);
    FUZZ_CHECK(seen == m.tokens);
    return 0;
}
