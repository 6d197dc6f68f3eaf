// The tables' number formatting against printf, which defines it: "%.*f" for fixed columns,
// on values that stress the rounding (ties of the exact binary value, values a grid step off a
// tie, carries into a new digit, signs and zeros) and on many random ones of every size.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "decimal.hpp"

namespace morvex::tool {
namespace {

std::string printf_fixed(double value, int decimals) {
  char text[512];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string fixed(double value, int decimals) {
  std::string out = "prefix:";
  append_fixed(out, value, decimals);
  return out.substr(7);
}

void expect_as_printf(double value) {
  for (int decimals = 0; decimals <= 12; ++decimals)
    ASSERT_EQ(fixed(value, decimals), printf_fixed(value, decimals))
        << "value " << std::hexfloat << value << " decimals " << decimals;
}

TEST(FixedDecimals, EdgeValuesMatchPrintf) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {0.0,
                                      -0.0,
                                      0.5,
                                      1.5,
                                      2.5,
                                      -2.5,
                                      0.125,
                                      0.375,
                                      -0.125,
                                      1.005,
                                      2.675,
                                      0.045,
                                      9.995,
                                      99.5,
                                      999.95,
                                      0.95,
                                      -0.95,
                                      0.05,
                                      0.0049999999999999999,
                                      1e-300,
                                      -1e-300,
                                      DBL_MIN,
                                      DBL_TRUE_MIN,
                                      0.25,
                                      0.2500000000000001,
                                      0.24999999999999997,
                                      4503599627370495.5,
                                      4503599627370496.0,
                                      4503599627370497.0,
                                      9007199254740993.0,
                                      1e22,
                                      -1e22,
                                      1.7976931348623157e308,
                                      -DBL_MAX,
                                      inf,
                                      -inf,
                                      std::nan(""),
                                      123456.785,
                                      178735.25,
                                      836.55,
                                      -47378.45,
                                      0.1,
                                      0.7,
                                      1234567.125};
  for (double v : values) {
    expect_as_printf(v);
    // The neighbours of every value: a grid step above and below a tie.
    expect_as_printf(std::nextafter(v, inf));
    expect_as_printf(std::nextafter(v, -inf));
  }
}

TEST(FixedDecimals, TiesOfTheBinaryValueMatchPrintf) {
  // k / 2^n for small n: exact ties at many digit counts, and their neighbours.
  for (int n = 1; n <= 12; ++n)
    for (int k = -300; k <= 300; ++k) {
      const double v = std::ldexp(static_cast<double>(k), -n);
      expect_as_printf(v);
      expect_as_printf(std::nextafter(v, 1e300));
      expect_as_printf(std::nextafter(v, -1e300));
    }
}

TEST(FixedDecimals, RandomValuesOfEverySizeMatchPrintf) {
  std::mt19937_64 rng(20261225);
  std::uniform_real_distribution<double> exponent(-12.0, 18.0);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 40000; ++i) {
    expect_as_printf(unit(rng) * std::pow(10.0, exponent(rng)));
    // Values with a few decimals, as measured quantities are, close to a tie once printed.
    expect_as_printf(std::round(unit(rng) * 1e7) / 1000.0);
  }
  for (int i = 0; i < 4000; ++i) {
    uint64_t b = bits(rng);
    double v = 0.0;
    static_assert(sizeof v == sizeof b);
    std::memcpy(&v, &b, sizeof v);
    expect_as_printf(v);
  }
}

TEST(ShortestAndIntegers, ReadBackAndPrintInFull) {
  std::string out;
  append_shortest(out, 0.1);
  out += ' ';
  append_shortest(out, -2.0);
  out += ' ';
  append_shortest(out, 0.20000000298023224);
  out += ' ';
  append_integer(out, std::numeric_limits<int64_t>::min());
  out += ' ';
  append_integer(out, 0);
  EXPECT_EQ(out, "0.1 -2 0.20000000298023224 -9223372036854775808 0");
}

}  // namespace
}  // namespace morvex::tool
