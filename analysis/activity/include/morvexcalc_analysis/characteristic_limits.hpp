// Decision thresholds and detection limits of a net count turned into activity, after ISO 11929.
//
// The model of one line: y = w (n_g - n_0), n_g the gross counts of its region (Poisson), n_0
// the counts under the line that are not its own (continuum, background peak) with variance
// u^2(n_0), w the calibration factor (Bq per count) with relative uncertainty u_rel(w). The
// standard uncertainty of y as a function of the true activity y~ is
//   u~^2(y~) = w y~ + w^2 (n_0 + u^2(n_0)) + y~^2 u_rel^2(w),
// the decision threshold y* = k_(1-alpha) u~(0), and the detection limit y# the solution of
// y# = y* + k_(1-beta) u~(y#), in closed form the larger root of
//   (1 - k_b^2 u_rel^2) y^2 - (2 y* + k_b^2 w) y + y*^2 - k_b^2 w^2 (n_0 + u^2(n_0)) = 0,
// which for alpha = beta is y# = (2 y* + k^2 w) / (1 - k^2 u_rel^2). It does not exist when
// k_(1-beta) u_rel(w) >= 1: the calibration is too uncertain for any activity to be told apart.
//
// Several lines of one nuclide: their weighted mean has u~^2(y~) = 1 / sum_i 1 / u~_i^2(y~), and
// y# is found by iterating y = y* + k_(1-beta) u~(y) (which converges for the same reason the
// closed form exists).
//
// Currie's critical level L_C and detection limit L_D are the same quantities in counts with the
// calibration factor taken as exact (u_rel(w) = 0): L_C = k_(1-alpha) sqrt(n_0 + u^2(n_0)),
// L_D = 2 L_C + k^2 for alpha = beta.
#ifndef MORVEXCALC_ANALYSIS_CHARACTERISTIC_LIMITS_HPP
#define MORVEXCALC_ANALYSIS_CHARACTERISTIC_LIMITS_HPP

#include <span>
#include <stdexcept>
#include <string_view>

namespace morvex::analysis {

enum class LimitsMethod { iso11929, currie };
std::string_view limits_method_name(LimitsMethod method) noexcept;  // "iso11929", "currie"

struct LimitsOptions {
  double alpha = 0.05;  // probability of a false detection
  double beta = 0.05;   // probability of missing an activity at the detection limit
  LimitsMethod method = LimitsMethod::iso11929;
};

// Throws std::invalid_argument for alpha or beta outside (0, 0.5].
void check_limits_options(const LimitsOptions& options);

// The p-quantile of the standard normal distribution, 0 < p < 1.
double normal_quantile(double p);

// The upper tail probability of a chi-square of `dof` degrees of freedom (dof >= 1).
double chi2_upper_tail(double chi2, int dof);

// One line's model (see the top).
struct LineModel {
  double under_counts = 0.0;    // n_0
  double under_variance = 0.0;  // u^2(n_0)
  double factor = 0.0;          // w, Bq per count
  double factor_relative_sigma = 0.0;
};

struct CharacteristicLimits {
  double decision_threshold = 0.0;  // y*, Bq (or counts for w = 1)
  double detection_limit = 0.0;     // y#; NaN when it does not exist
  bool detection_limit_exists = true;
};

// u~(y~) of one line, and of the weighted mean of several.
double uncertainty_at(const LineModel& line, double true_value, LimitsMethod method) noexcept;
double mean_uncertainty_at(std::span<const LineModel> lines, double true_value,
                           LimitsMethod method) noexcept;

// The limits of one line in closed form; of the weighted mean of several by iteration (one line
// gives the closed form's value).
CharacteristicLimits line_limits(const LineModel& line, const LimitsOptions& options);
CharacteristicLimits mean_limits(std::span<const LineModel> lines, const LimitsOptions& options);

}  // namespace morvex::analysis

#endif
