// The request headers a visitor sends to negotiation and conditional GET:
// Accept, Accept-Language, If-None-Match and If-Modified-Since, cut from
// the input at 0x00 bytes. Whatever they hold, a picker gives one of the
// offered entries (the language picker never none), vyx_not_modified()
// answers 0 or 1, and a date that reads is one that writes and reads back.
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/internal.h"
#include "fuzz_support.h"
#include "vyx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    FUZZ_CHECK(quiet);
    std::string fields[4];
    size_t k = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            if (++k == 4)
                break;
            continue;
        }
        fields[k] += static_cast<char>(data[i]);
    }
    setenv("REQUEST_METHOD", "GET", 1);
    setenv("HTTP_ACCEPT", fields[0].c_str(), 1);
    setenv("HTTP_ACCEPT_LANGUAGE", fields[1].c_str(), 1);
    setenv("HTTP_IF_NONE_MATCH", fields[2].c_str(), 1);
    setenv("HTTP_IF_MODIFIED_SINCE", fields[3].c_str(), 1);

    static const char *const types[] = {"text/html", "application/json",
                                        "text/plain; charset=utf-8",
                                        "image/*", nullptr};
    static const char *const languages[] = {"en", "de-CH", "zh-Hant-CN",
                                            nullptr};
    const char *t = vyx_pick_type(types);
    FUZZ_CHECK(!t || t == types[0] || t == types[1] || t == types[2] ||
               t == types[3]);
    const char *l = vyx_pick_language(languages);
    FUZZ_CHECK(l == languages[0] || l == languages[1] || l == languages[2]);

    int r = vyx_not_modified("W/\"v1\"", 784111777);
    FUZZ_CHECK(r == 0 || r == 1);

    time_t when, again;
    if (vyx_parse_http_date(fields[3], 1718000000, &when)) {
        char buf[30];
        FUZZ_CHECK(vyx_imf_date(when, buf));
        FUZZ_CHECK(vyx_parse_http_date(buf, 1718000000, &again));
        FUZZ_CHECK(again == when);
    }
    return 0;
}
