#include "morvexcalc_analysis/decay.hpp"

#include <cmath>

namespace morvex::analysis {

DecayCorrection decay_correction(double half_life_s, double half_life_sigma_s, double elapsed_s,
                                 double real_time_s) noexcept {
  DecayCorrection out;
  if (!std::isfinite(half_life_s) || half_life_s <= 0) return out;
  const double lambda = std::log(2.0) / half_life_s;
  const double x = lambda * real_time_s;
  out.to_start = std::exp(-lambda * elapsed_s);
  // -expm1(-x) / x keeps its digits for counts far shorter than the half-life.
  out.during_count = x > 0 ? -std::expm1(-x) / x : 1.0;
  // d ln(factor) / d ln(lambda) = -lambda elapsed + (x / expm1(x) - 1), and the relative
  // uncertainty of lambda is that of the half-life.
  const double count_term = x > 0 ? x / std::expm1(x) - 1.0 : 0.0;
  const double sensitivity = -lambda * elapsed_s + count_term;
  if (std::isfinite(half_life_sigma_s) && half_life_sigma_s >= 0) {
    out.relative_sigma = std::fabs(sensitivity) * half_life_sigma_s / half_life_s;
  } else {
    out.half_life_sigma_known = false;
  }
  return out;
}

}  // namespace morvex::analysis
