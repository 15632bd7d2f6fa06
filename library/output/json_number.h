// The JSON writer's numbers (json_number.cpp), for json.cpp.
#ifndef VYX_OUTPUT_JSON_NUMBER_H
#define VYX_OUTPUT_JSON_NUMBER_H

#include <cstddef>
#include <cstdint>

namespace json_number {

// Writes the decimal digits of v to the end of the room before end and
// returns where they start.
char *digits_before(char *end, std::uint64_t v) noexcept;

// Writes v as script writes a number (plain from 1e-6 to below 1e21, with
// an exponent outside that range; -0 keeps its sign) to out, which holds
// 32 bytes, and returns the length.
std::size_t format_double(double v, char *out) noexcept;

} // namespace json_number

#endif
