#include <cmath>

#include "shape/peak_shape.hpp"

namespace morvex {
namespace {

// A zero denominator or a logarithm of zero or of a negative number leaves no correction: the
// estimate is the reference channel itself, as the interpolation in the peak analysis does.
double zero_crossing(double ch, double y_m2, double y_m1, double y_0, double y_p1, double y_p2,
                     double y_p3) noexcept {
  const double d0 = 0.2 * (y_p2 - y_m2) + (y_p1 - y_m1);
  const double d1 = 0.2 * (y_p3 - y_m1) + (y_p2 - y_0);
  const double denominator = d0 - d1;
  if (denominator == 0.0) return ch;
  return d0 / denominator + ch;
}

double centre_of_gravity(double ch, double y_m1, double y_0, double y_p1, double y_p2) noexcept {
  const double numerator = (ch - 1.0) * y_m1 + ch * y_0 + (ch + 1.0) * y_p1 + (ch + 2.0) * y_p2;
  const double denominator = y_m1 + y_0 + y_p1 + y_p2;
  if (denominator == 0.0) return ch;
  return numerator / denominator;
}

double gaussian_three_point(double ch, double y_m1, double y_0, double y_p1) noexcept {
  if (y_m1 == 0.0 || y_p1 == 0.0) return ch;
  const double ratio = y_p1 / y_m1;
  const double curvature_ratio = (y_0 * y_0) / (y_p1 * y_m1);
  if (!(ratio > 0.0) || !(curvature_ratio > 0.0)) return ch;
  const double a = 0.5 * std::log(ratio);
  const double b = std::log(curvature_ratio);
  if (b == 0.0) return ch;
  return a / b + ch;
}

double parabolic_three_point(double ch, double y_m1, double y_0, double y_p1) noexcept {
  const double denominator = (2.0 * y_0 - y_p1) - y_m1;
  if (denominator == 0.0) return ch;
  return 0.5 * (y_p1 - y_m1) / denominator + ch;
}

}  // namespace

double peakfch(int32_t type, int32_t ch, int32_t y_m2, int32_t y_m1, int32_t y_0, int32_t y_p1,
               int32_t y_p2, int32_t y_p3) noexcept {
  const double c = ch;
  switch (type) {
    case 0: return zero_crossing(c, y_m2, y_m1, y_0, y_p1, y_p2, y_p3);
    case 1: return centre_of_gravity(c, y_m1, y_0, y_p1, y_p2);
    case 2: return gaussian_three_point(c, y_m1, y_0, y_p1);
    case 3: return parabolic_three_point(c, y_m1, y_0, y_p1);
    default: return c;
  }
}

}  // namespace morvex
