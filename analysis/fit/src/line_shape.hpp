// The line shape of the fit and the Poisson deviance: the plain templates define them (and give
// the automatic derivatives the written-out ones are tested against); LineShape and
// deviance_residual_gradient are what the solver evaluates.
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

// One line's shape with the constants of its parameters taken once, so that each channel costs
// its exponentials, erfcs and products only.
class LineShape {
 public:
  LineShape(double area, double centroid, double fwhm, bool tail_on, double eta, double slope,
            bool step_on, double step_fraction)
      : area_(area),
        centroid_(centroid),
        fwhm_(fwhm),
        tail_on_(tail_on),
        eta_(eta),
        step_on_(step_on),
        step_(step_fraction),
        sigma_(fwhm * SIGMA_PER_FWHM),
        inv_sigma_(1.0 / sigma_),
        inv_fwhm_(1.0 / fwhm),
        unit_height_(inv_sigma_ / SQRT_2PI),
        beta_(slope * fwhm),
        inv_beta_(1.0 / beta_),
        tail_shift_(sigma_ * inv_beta_ / SQRT_2),
        tail_exponent_(0.5 * sigma_ * sigma_ * inv_beta_ * inv_beta_),
        keep_(tail_on ? 1.0 - eta : 1.0) {}

  // The counts at channel x: line_counts, its terms written as at() writes them.
  double value(double x) const {
    const double u = x - centroid_;
    const double z = u * inv_sigma_;
    double v = 0.0;
    if (z < GAUSS_REACH && z > -GAUSS_REACH) {
      v = keep_ * area_ * (std::exp(-0.5 * z * z) * unit_height_);
    }
    const double arg = z / SQRT_2 + tail_shift_;
    if (tail_on_ && arg < TAIL_REACH) {
      v += eta_ * area_ *
           (std::exp(u * inv_beta_ + tail_exponent_) * std::erfc(arg) * 0.5 * inv_beta_);
    }
    if (step_on_ && z < GAUSS_REACH) {
      v += step_ * area_ * unit_height_ * (0.5 * std::erfc(z / SQRT_2));
    }
    return v;
  }

  // The step's part of value(x): what the line adds to the background under it.
  double step_value(double x) const {
    const double z = (x - centroid_) * inv_sigma_;
    return step_on_ && z < GAUSS_REACH
               ? step_ * area_ * unit_height_ * (0.5 * std::erfc(z / SQRT_2))
               : 0.0;
  }

  LineGradient at(double x) const {
    LineGradient g;
    const double u = x - centroid_;
    const double z = u * inv_sigma_;
    const double arg = z / SQRT_2 + tail_shift_;
    const bool gauss_on = z < GAUSS_REACH && z > -GAUSS_REACH;
    const bool tail_here = tail_on_ && arg < TAIL_REACH;
    const bool step_here = step_on_ && z < GAUSS_REACH;
    if (!gauss_on && !tail_here && !step_here) return g;
    // The unit-area Gaussian. The tail's and the step's derivatives hold it too: the tail's
    // exponential times exp(-arg^2) is exp(-z^2 / 2).
    const double gauss = std::exp(-0.5 * z * z) * unit_height_;
    if (gauss_on) {
      const double v = keep_ * area_ * gauss;
      g.value = v;
      g.d_area = keep_ * gauss;
      g.d_centroid = v * z * inv_sigma_;
      g.d_fwhm = v * (z * z - 1.0) * inv_fwhm_;
      if (tail_on_) g.d_eta = -area_ * gauss;
    }
    if (tail_here) {
      // q: the tail of unit area; its derivatives in u (= x - centroid), sigma and beta, of
      // which the FWHM's follows, both being proportional to it.
      const double q = std::exp(u * inv_beta_ + tail_exponent_) * std::erfc(arg) * 0.5 * inv_beta_;
      const double dq_du = (q - gauss) * inv_beta_;
      const double dq_dsigma_sigma =
          (q - gauss) * 2.0 * tail_exponent_ + gauss * z * sigma_ * inv_beta_;
      const double dq_dbeta_beta =
          -q * (u * inv_beta_ + 2.0 * tail_exponent_ + 1.0) + gauss * 2.0 * tail_exponent_;
      const double ea = eta_ * area_;
      g.value += ea * q;
      g.d_area += eta_ * q;
      g.d_eta += area_ * q;
      g.d_centroid -= ea * dq_du;
      g.d_fwhm += ea * (dq_dsigma_sigma + dq_dbeta_beta) * inv_fwhm_;
      g.d_slope = ea * dq_dbeta_beta * fwhm_ * inv_beta_;
    }
    if (step_here) {
      const double half_erfc = 0.5 * std::erfc(z / SQRT_2);
      const double v = step_ * area_ * unit_height_ * half_erfc;
      g.value += v;
      g.d_step = area_ * unit_height_ * half_erfc;
      g.d_area += step_ * unit_height_ * half_erfc;
      g.d_centroid += step_ * area_ * unit_height_ * gauss;
      g.d_fwhm += (step_ * area_ * unit_height_ * z * gauss * sigma_ - v) * inv_fwhm_;
    }
    return g;
  }

 private:
  double area_, centroid_, fwhm_;
  bool tail_on_;
  double eta_;
  bool step_on_;
  double step_;
  double sigma_, inv_sigma_, inv_fwhm_, unit_height_, beta_, inv_beta_, tail_shift_, tail_exponent_,
      keep_;
};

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
