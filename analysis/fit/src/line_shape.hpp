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

// line_counts with its derivatives in each of its parameters (fwhm: the line's FWHM; slope: the
// tail's slope in FWHM). Written out for the solver, which evaluates them at every step: each
// exponential and erfc is taken once, where automatic derivatives carry every intermediate
// value with one derivative per parameter of the region.
struct LineGradient {
  double value = 0.0;
  double d_area = 0.0;
  double d_centroid = 0.0;
  double d_fwhm = 0.0;
  double d_eta = 0.0;
  double d_slope = 0.0;
  double d_step = 0.0;
};

inline LineGradient line_counts_gradient(double x, double area, double centroid, double fwhm,
                                         bool tail_on, double eta, double slope, bool step_on,
                                         double step_fraction) {
  LineGradient g;
  const double sigma = fwhm * SIGMA_PER_FWHM;
  const double u = x - centroid;
  const double z = u / sigma;
  const double unit_height = 1.0 / (sigma * SQRT_2PI);
  const double height = area * unit_height;
  const double beta = slope * fwhm;
  const double arg = z / SQRT_2 + sigma / (beta * SQRT_2);
  const bool gauss_on = z < GAUSS_REACH && z > -GAUSS_REACH;
  const bool tail_here = tail_on && arg < TAIL_REACH;
  const bool step_here = step_on && z < GAUSS_REACH;
  if (!gauss_on && !tail_here && !step_here) return g;
  // The unit-area Gaussian. The tail's and the step's derivatives hold it too: the tail's
  // exponential times exp(-arg^2) is exp(-z^2 / 2).
  const double gauss = std::exp(-0.5 * z * z) * unit_height;
  const double keep = tail_on ? 1.0 - eta : 1.0;
  if (gauss_on) {
    const double v = keep * area * gauss;
    g.value = v;
    g.d_area = keep * gauss;
    g.d_centroid = v * z / sigma;
    g.d_fwhm = v * (z * z - 1.0) / fwhm;
    if (tail_on) g.d_eta = -area * gauss;
  }
  if (tail_here) {
    // q: the tail of unit area; its derivatives in u (= x - centroid), sigma and beta.
    const double q =
        std::exp(u / beta + sigma * sigma / (2.0 * beta * beta)) * std::erfc(arg) / (2.0 * beta);
    const double b2 = beta * beta;
    const double dq_du = (q - gauss) / beta;
    const double dq_dsigma = (q - gauss) * sigma / b2 + gauss * z / beta;
    const double dq_dbeta =
        -q * (u / b2 + sigma * sigma / (b2 * beta) + 1.0 / beta) + gauss * sigma * sigma / (b2 * beta);
    const double ea = eta * area;
    g.value += ea * q;
    g.d_area += eta * q;
    g.d_eta += area * q;
    g.d_centroid -= ea * dq_du;
    // sigma and beta are both proportional to the FWHM.
    g.d_fwhm += ea * (dq_dsigma * sigma + dq_dbeta * beta) / fwhm;
    g.d_slope = ea * dq_dbeta * fwhm;
  }
  if (step_here) {
    const double half_erfc = 0.5 * std::erfc(z / SQRT_2);
    const double v = step_fraction * height * half_erfc;
    g.value += v;
    g.d_step = height * half_erfc;
    g.d_area += step_fraction * unit_height * half_erfc;
    g.d_centroid += step_fraction * height * gauss;
    g.d_fwhm += (step_fraction * height * z * gauss * sigma - v) / fwhm;
  }
  return g;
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

// deviance_residual and its derivative in m.
struct DevianceGradient {
  double residual = 0.0;
  double d_mean = 0.0;
};

inline DevianceGradient deviance_residual_gradient(double m, double n) {
  DevianceGradient d;
  const bool floored = m < 1e-12;
  if (floored) m = 1e-12;
  if (n <= 0.0) {
    d.residual = -std::sqrt(2.0 * m);
    d.d_mean = floored ? 0.0 : 1.0 / d.residual;
    return d;
  }
  const double x = (m - n) / n;
  if (std::abs(x) < 1e-3) {
    const double g = 1.0 - x * (2.0 / 3.0) + x * x * 0.5 - x * x * x * 0.4;
    const double dg = -2.0 / 3.0 + x - 1.2 * x * x;
    const double root = std::sqrt(g);
    d.residual = -std::sqrt(n) * x * root;
    d.d_mean = floored ? 0.0 : -(root + x * dg / (2.0 * root)) / std::sqrt(n);
    return d;
  }
  const double dev = 2.0 * (m - n - n * std::log(m / n));
  d.residual = m < n ? std::sqrt(dev) : -std::sqrt(dev);
  // d(dev)/dm = 2 (1 - n/m); the square root's derivative halves it over the residual.
  d.d_mean = floored ? 0.0 : (1.0 - n / m) / d.residual;
  return d;
}

}  // namespace morvex::analysis::fit::detail

#endif
