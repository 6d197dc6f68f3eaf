// Numbers as the tables print them, appended to a string without building one per value.
#ifndef MORVEX_TOOL_DECIMAL_HPP
#define MORVEX_TOOL_DECIMAL_HPP

#include <cstdint>
#include <string>

namespace morvex::tool {

// The value with `decimals` digits after the point, exactly as printf's "%.*f" gives it in the
// default rounding mode: the exact binary value rounded to the digits, ties to even, "-" on
// every negative value (also one that rounds to zero, and -0.0). decimals is 0 or more.
void append_fixed(std::string& out, double value, int decimals);

// The shortest decimal that reads back as the same double (std::to_chars), "nan" if none fits.
void append_shortest(std::string& out, double value);

void append_integer(std::string& out, int64_t value);

}  // namespace morvex::tool

#endif
