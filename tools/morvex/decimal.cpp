#include "decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace morvex::tool {

namespace {

constexpr double POWERS_OF_TEN[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr int FAST_DECIMALS = sizeof POWERS_OF_TEN / sizeof POWERS_OF_TEN[0];
// Below this the scaled value and its integer part are exact doubles and fit 64 bits.
constexpr double FAST_LIMIT = 4503599627370496.0;  // 2^52

// What to_chars gives, and printf where the text outgrows the buffer.
void append_fixed_slow(std::string& out, double value, int decimals) {
  char text[128];
  const auto [end, ec] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (ec == std::errc{}) {
    out.append(text, end);
    return;
  }
  const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  if (length < 0) {
    out += '?';
    return;
  }
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(length) + 1);
  std::snprintf(out.data() + at, static_cast<size_t>(length) + 1, "%.*f", decimals, value);
  out.resize(at + static_cast<size_t>(length));
}

}  // namespace

void append_fixed(std::string& out, double value, int decimals) {
  if (decimals < 0 || decimals >= FAST_DECIMALS || !std::isfinite(value)) {
    append_fixed_slow(out, value, decimals < 0 ? 0 : decimals);
    return;
  }
  const double scale = POWERS_OF_TEN[decimals];
  const double magnitude = std::fabs(value);
  const double scaled = magnitude * scale;
  if (!(scaled < FAST_LIMIT)) {
    append_fixed_slow(out, value, decimals);
    return;
  }
  // The exact product is scaled + error (scale is exact, and fma rounds only once). Below a
  // quarter it rounds to 0 whatever the error; above, the error is far from underflow.
  uint64_t units = 0;
  if (scaled >= 0.25) {
    const double error = std::fma(magnitude, scale, -scaled);
    const double whole = std::trunc(scaled);
    const double fraction = scaled - whole;  // exact: both share the scaled value's grid
    units = static_cast<uint64_t>(whole);
    // A fraction other than one half is a multiple of the grid's step, at least one step from
    // a half, and the error is at most half a step: it cannot cross the half.
    if (fraction > 0.5 || (fraction == 0.5 && (error > 0.0 || (error == 0.0 && (units & 1) != 0))))
      ++units;
  }
  // The text from its end: the decimals, the point, at least one digit before it, the sign;
  // then appended at once. Below 2^52 the units have at most 16 digits.
  char text[32];
  char* const end = text + sizeof text;
  char* p = end;
  for (int d = 0; d < decimals; ++d) {
    *--p = static_cast<char>('0' + units % 10);
    units /= 10;
  }
  if (decimals > 0) *--p = '.';
  do {
    *--p = static_cast<char>('0' + units % 10);
    units /= 10;
  } while (units != 0);
  if (std::signbit(value)) *--p = '-';
  out.append(p, end);
}

void append_shortest(std::string& out, double value) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec == std::errc{})
    out.append(text, end);
  else
    out += "nan";
}

void append_integer(std::string& out, int64_t value) {
  char text[24];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, ec == std::errc{} ? end : text);
}

}  // namespace morvex::tool
