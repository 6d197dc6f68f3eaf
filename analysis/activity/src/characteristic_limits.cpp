/*
 * Computes the decision threshold and the detection limit of a result, for one line or for the
 * weighted mean of several. Both rest on uncertainty_at, the standard uncertainty expected if the
 * true value were y: the threshold y* is k u(0), and the limit solves y = y* + k u(y). One line
 * turns that into a quadratic with a closed solution, while several lines need an iteration. The
 * options are checked before the quantiles are taken, and a limit that does not exist comes back
 * as NaN with its flag cleared. The chi-square tail stands apart from this path.
 */
#include "morvexcalc_analysis/characteristic_limits.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace morvex::analysis {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// With currie the factor's uncertainty drops out, so the term in y squared vanishes and qa in
// line_limits stays at 1.
double relative(const LineModel& line, LimitsMethod method) noexcept {
  return method == LimitsMethod::currie ? 0.0 : line.factor_relative_sigma;
}

// ln Gamma(a) P(a, x) by its series, for x < a + 1.
double lower_series(double a, double x) {
  double term = 1.0 / a;
  double sum = term;
  for (int n = 1; n < 1000; ++n) {
    term *= x / (a + n);
    sum += term;
    if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
  }
  // The closing factor already divides by Gamma(a), so the result is P(a, x) itself. Taking it
  // through logarithms keeps a large a from overflowing.
  return sum * std::exp(-x + a * std::log(x) - std::lgamma(a));
}

// Q(a, x) by its continued fraction (modified Lentz), for x >= a + 1.
double upper_fraction(double a, double x) {
  // Stands in for a zero c or d, which the recurrence would otherwise divide by.
  const double tiny = 1e-300;
  double b = x + 1.0 - a;
  double c = 1.0 / tiny;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i < 1000; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1.0) < 1e-16) break;
  }
  return std::exp(-x + a * std::log(x) - std::lgamma(a)) * h;
}

}  // namespace

std::string_view limits_method_name(LimitsMethod method) noexcept {
  return method == LimitsMethod::currie ? "currie" : "iso11929";
}

// Capping both at 0.5 keeps the quantiles of 1 - alpha and 1 - beta at 0 or above, so the limits
// cannot turn negative through k. The negated test also refuses NaN.
void check_limits_options(const LimitsOptions& options) {
  for (const double p : {options.alpha, options.beta})
    if (!(p > 0.0 && p <= 0.5)) throw std::invalid_argument("alpha and beta must lie in (0, 0.5]");
}

double normal_quantile(double p) {
  if (!(p > 0.0 && p < 1.0)) throw std::invalid_argument("a probability must lie in (0, 1)");
  // Acklam's rational approximation (relative error 1.15e-9), then one Halley step on
  // erfc, which brings it to full double precision.
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                 -2.759285104469687e+02, 1.383577518672690e+02,
                                 -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                 -1.556989798598866e+02, 6.680131188771972e+01,
                                 -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                 -2.400758277161838e+00, -2.549732539343734e+00,
                                 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                                 2.445134137142996e+00, 3.754408661907416e+00};
  // The tails work on sqrt(-2 ln p), the middle on p - 0.5, and the upper tail mirrors the lower
  // with the sign turned. For p = 0.95 the middle applies with q = 0.45 and gives about 1.645.
  const double low = 0.02425;
  double x = 0.0;
  if (p < low) {
    const double q = std::sqrt(-2.0 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  } else if (p <= 1.0 - low) {
    const double q = p - 0.5;
    const double r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  } else {
    const double q = std::sqrt(-2.0 * std::log(1.0 - p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  const double e = 0.5 * std::erfc(-x / std::sqrt(2.0)) - p;
  const double u = e * std::sqrt(2.0 * std::numbers::pi) * std::exp(x * x / 2.0);
  return x - u / (1.0 + x * u / 2.0);
}

double chi2_upper_tail(double chi2, int dof) {
  if (dof < 1) throw std::invalid_argument("a chi-square needs at least one degree of freedom");
  if (!(chi2 > 0.0)) return 1.0;
  const double a = 0.5 * dof;
  const double x = 0.5 * chi2;
  // The series converges fast below a + 1 and the fraction above it. For chi2 = 2 and dof = 2, a =
  // 1 and x = 1, so the series gives 0.632 and the tail is 0.368.
  return x < a + 1.0 ? 1.0 - lower_series(a, x) : upper_fraction(a, x);
}

double uncertainty_at(const LineModel& line, double true_value, LimitsMethod method) noexcept {
  const double w = line.factor;
  const double r = relative(line, method);
  // The first term is the Poisson variance of the line's own counts: a true value of 100 with w =
  // 0.5 means 200 counts, and 0.25 * 200 = 50 = w * 100.
  const double variance = w * true_value + w * w * (line.under_counts + line.under_variance) +
                          true_value * true_value * r * r;
  return std::sqrt(std::fmax(0.0, variance));
}

double mean_uncertainty_at(std::span<const LineModel> lines, double true_value,
                           LimitsMethod method) noexcept {
  double weight = 0.0;
  for (const LineModel& l : lines) {
    const double u = uncertainty_at(l, true_value, method);
    // A line with zero uncertainty is skipped, as its weight would be infinite. Uncertainties of 3
    // and 4 combine to 2.4.
    if (u > 0) weight += 1.0 / (u * u);
  }
  return weight > 0 ? 1.0 / std::sqrt(weight) : NaN;
}

CharacteristicLimits line_limits(const LineModel& line, const LimitsOptions& options) {
  check_limits_options(options);
  const double ka = normal_quantile(1.0 - options.alpha);
  const double kb = normal_quantile(1.0 - options.beta);
  const double w = line.factor;
  const double r = relative(line, options.method);
  const double spread = w * w * (line.under_counts + line.under_variance);
  CharacteristicLimits out;
  out.decision_threshold = ka * std::sqrt(std::fmax(0.0, spread));
  // Squaring y - y* = k u(y) gives qa y^2 - qb y + qc = 0. Once k r reaches 1 the uncertainty
  // grows as fast as y itself and no limit exists; for beta = 0.05 that is r of about 0.61.
  const double qa = 1.0 - kb * kb * r * r;
  if (!(qa > 0.0)) {
    out.detection_limit = NaN;
    out.detection_limit_exists = false;
    return out;
  }
  const double ys = out.decision_threshold;
  const double qb = 2.0 * ys + kb * kb * w;
  const double qc = ys * ys - kb * kb * spread;
  // The larger root is the one above the threshold. With w = 1, 100 counts under the line, an
  // under variance of 100, r = 0 and alpha = beta = 0.05, y* is 23.3 and the limit 49.2.
  out.detection_limit = (qb + std::sqrt(std::fmax(0.0, qb * qb - 4.0 * qa * qc))) / (2.0 * qa);
  return out;
}

CharacteristicLimits mean_limits(std::span<const LineModel> lines, const LimitsOptions& options) {
  check_limits_options(options);
  if (lines.size() == 1) return line_limits(lines.front(), options);
  const double ka = normal_quantile(1.0 - options.alpha);
  const double kb = normal_quantile(1.0 - options.beta);
  CharacteristicLimits out;
  out.decision_threshold = ka * mean_uncertainty_at(lines, 0.0, options.method);
  if (!std::isfinite(out.decision_threshold)) {
    out.detection_limit = NaN;
    out.detection_limit_exists = false;
    return out;
  }
  // The fixed point of y = y* + k u~(y): u~ grows at most linearly with slope below 1 / k where
  // the limit exists, so the iteration contracts; 500 steps reach it to the last digit or show
  // that it runs away.
  double y = 2.0 * out.decision_threshold;
  for (int i = 0; i < 500; ++i) {
    const double next = out.decision_threshold + kb * mean_uncertainty_at(lines, y, options.method);
    if (!std::isfinite(next) || next > 1e300) break;
    if (std::fabs(next - y) <= 1e-14 * std::fabs(next)) {
      out.detection_limit = next;
      return out;
    }
    y = next;
  }
  out.detection_limit = NaN;
  out.detection_limit_exists = false;
  return out;
}

}  // namespace morvex::analysis
