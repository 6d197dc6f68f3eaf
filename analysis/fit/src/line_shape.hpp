// The line shape of the fit, written once for doubles and for the solver's automatic derivatives.
#ifndef MORVEXCALC_ANALYSIS_FIT_LINE_SHAPE_HPP
#define MORVEXCALC_ANALYSIS_FIT_LINE_SHAPE_HPP

#include <ceres/jet.h>

#include <cmath>

namespace morvex::analysis::fit::detail {

inline constexpr double SIGMA_PER_FWHM = 0.42466090014400953;  // 1 / (2 sqrt(2 ln 2))
inline constexpr double SQRT_2PI = 2.5066282746310002;
inline constexpr double SQRT_2 = 1.4142135623730951;
// Standard deviations beyond which a Gaussian term is below 1e-31 of its peak and is skipped.
inline constexpr double GAUSS_REACH = 12.0;
// The tail's erfc argument beyond which the tail term vanishes (erfc(25) is 1e-274; the
// exponential beside it stays finite up to there).
inline constexpr double TAIL_REACH = 25.0;

inline double value_of(double v) noexcept {
  return v;
}
template <typename T, int N>
double value_of(const ceres::Jet<T, N>& v) noexcept {
  return v.a;
}

// The counts of one line at channel x: area times the unit-area shape, plus its step.
// tail_on: the tail term is evaluated (also where eta is 0, so that its derivative is there).
template <typename T>
T line_counts(double x, const T& area, const T& centroid, const T& fwhm, bool tail_on, const T& eta,
              const T& slope, bool step_on, const T& step_fraction) {
  using std::erfc;
  using std::exp;
  const T sigma = fwhm * SIGMA_PER_FWHM;
  const T u = x - centroid;
  const T z = u / sigma;
  const double zv = value_of(z);
  const T height = area / (sigma * SQRT_2PI);
  T value = T(0.0);
  if (zv < GAUSS_REACH && zv > -GAUSS_REACH) {
    value = (tail_on ? (1.0 - eta) : T(1.0)) * height * exp(-0.5 * z * z);
  }
  if (tail_on) {
    const T beta = slope * fwhm;
    const T arg = z / SQRT_2 + sigma / (beta * SQRT_2);
    if (value_of(arg) < TAIL_REACH) {
      value += eta * area * exp(u / beta + sigma * sigma / (2.0 * beta * beta)) * erfc(arg) /
               (2.0 * beta);
    }
  }
  if (step_on && zv < GAUSS_REACH) {
    value += step_fraction * height * 0.5 * erfc(z / SQRT_2);
  }
  return value;
}

// The Poisson deviance residual of n counts about a mean m: its square is the channel's term of
// the deviance 2 (m - n + n ln(n/m)), its sign that of n - m. Written near m = n through the
// series of the square root so that the derivative exists there.
template <typename T>
T deviance_residual(T m, double n) {
  using std::abs;
  using std::log;
  using std::sqrt;
  if (value_of(m) < 1e-12) m = T(1e-12);
  if (n <= 0.0) return -sqrt(2.0 * m);
  const T x = (m - n) / n;
  if (abs(value_of(x)) < 1e-3) {
    // 2 (x - ln(1 + x)) / x^2 = 1 - 2x/3 + x^2/2 - 2x^3/5 + ...
    const T g = 1.0 - x * (2.0 / 3.0) + x * x * 0.5 - x * x * x * 0.4;
    return -std::sqrt(n) * x * sqrt(g);
  }
  const T d = 2.0 * (m - n - n * log(m / n));
  return value_of(m) < n ? sqrt(d) : -sqrt(d);
}

}  // namespace morvex::analysis::fit::detail

#endif
