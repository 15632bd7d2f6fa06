// The FastCGI record format: headers, name-value pair lengths and the
// answer to a GET_VALUES query. No system calls here.
#include <cstring>

#include "fastcgi/fcgi.h"

namespace {

// What a GET_VALUES query may ask and what this responder answers: one
// connection and one request at a time, never multiplexed.
struct Value {
    const char *name;
    const char *value;
};
constexpr Value known_values[] = {
    {"FCGI_MAX_CONNS", "1"},
    {"FCGI_MAX_REQS", "1"},
    {"FCGI_MPXS_CONNS", "0"},
};

} // namespace

namespace fcgi {

void put_header(unsigned char *h, std::uint8_t type, std::uint16_t id,
                std::size_t len) noexcept
{
    h[0] = version1;
    h[1] = type;
    h[2] = static_cast<unsigned char>(id >> 8);
    h[3] = static_cast<unsigned char>(id);
    h[4] = static_cast<unsigned char>(len >> 8);
    h[5] = static_cast<unsigned char>(len);
    h[6] = 0; // no padding: alignment is a recommendation only
    h[7] = 0;
}

std::size_t answer_values(const unsigned char *q, std::size_t len,
                          unsigned char *out, std::size_t cap) noexcept
{
    std::size_t n = 0;
    // A malformed query gets what was understood so far.
    each_pair(q, len,
              [&](const char *name, std::size_t nl, const char *, std::size_t) {
                  for (const Value &v : known_values) {
                      std::size_t kl = std::strlen(v.name),
                                  kv = std::strlen(v.value);
                      if (kl == nl && std::memcmp(v.name, name, nl) == 0 &&
                          n + 2 + kl + kv <= cap) {
                          out[n++] = static_cast<unsigned char>(kl);
                          out[n++] = static_cast<unsigned char>(kv);
                          std::memcpy(out + n, v.name, kl);
                          n += kl;
                          std::memcpy(out + n, v.value, kv);
                          n += kv;
                      }
                  }
              });
    return n;
}

} // namespace fcgi
