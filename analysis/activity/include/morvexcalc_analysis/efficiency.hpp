// Full-energy-peak efficiency calibration from certified sources.
//
// A point: eps = N / (t_live p A0 D), N the peak's counts, p the emission probability of its
// lines, A0 the certified activity at its reference date and D = decay to the start of the count
// times the mean over its real time (decay.hpp). Its relative standard uncertainty is the
// quadrature sum of counting (sigma_N / N), emission (the evaluation's), certificate and decay
// (the half-life's) parts. Points of one source share its certificate part, points of one
// nuclide its half-life part: the fit takes them as correlated.
//
// The curve: ln eps = sum_i a_i x^i with x = ln(E / E0), E0 the geometric mean of the points'
// energies (which keeps the powers near 1 and the normal equations well conditioned), fitted by
// generalised least squares with the points' full covariance. The degree is the data's choice:
// of the degrees 1 .. MAX_EFFICIENCY_DEGREE that leave at least two degrees of freedom (a line
// whatever they leave where two energies allow one, else a constant), the one with the lowest
// small-sample Akaike criterion chi2 + 2k + 2k(k + 1) / (n - k - 1), k coefficients for n
// points, which rewards a term only where it lowers chi2 by more than about 2. Points that
// scatter beyond their uncertainties (a detector's reproducible peak-area biases, line by line)
// thus get a curve that follows them, which reproduces those lines' efficiencies for samples
// measured the same way. The coefficients' covariance is scaled by chi2/dof where that exceeds
// 1 (scatter the uncertainties do not explain). The curve holds between the
// lowest and the highest energy of its points; outside it is not extrapolated.
//
// Lines of nuclides that emit photons in cascade (Co-60, Eu-152, Ba-133, ...) sum in coincidence
// at close geometry: their points are flagged, not corrected, and kept in the fit unless asked.
#ifndef MORVEXCALC_ANALYSIS_EFFICIENCY_HPP
#define MORVEXCALC_ANALYSIS_EFFICIENCY_HPP

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "morvexcalc_analysis/line_groups.hpp"
#include "morvexcalc_analysis/line_library.hpp"
#include "morvexcalc_analysis/measurement_date.hpp"
#include "morvexcalc_analysis/peak_list.hpp"

namespace morvex::analysis {

inline constexpr int MAX_EFFICIENCY_DEGREE = 5;
inline constexpr double MIN_WINDOW_SIGNIFICANCE = 3.0;
inline constexpr double OUTLIER_SIGMAS = 5.0;

class EfficiencyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Whether a nuclide's lines are emitted in cascade, so that they sum in coincidence when the
// source sits close to the detector (from the decay schemes of the evaluations in the line
// library: two or more photons in one decay in a large part of its decays).
bool sums_in_coincidence(std::string_view nuclide);

// One measured calibration source.
struct CalibrationSource {
  std::string name;  // the file, for the points' labels
  std::string nuclide;
  double activity_bq = 0.0;                    // certified, at the reference date
  double activity_relative_sigma = NOT_KNOWN;  // NaN: the certificate gives none
  TimePoint reference{};
  TimePoint start{};         // start of the measurement
  double live_time_s = 0.0;  // for the counts
  double real_time_s = 0.0;  // for the decay during the count
};

struct EfficiencyPoint {
  std::string source;
  std::string nuclide;
  double energy_kev = 0.0;
  std::vector<double> line_energies_kev;
  double emission_probability = 0.0;
  double counts = 0.0;
  double counts_sigma = 0.0;
  bool fitted_area = false;
  bool window_area = false;  // measured in the group's window: the peak search found no row
  double activity_at_start_bq = 0.0;  // the certificate decayed to the start
  double decay_factor = 1.0;          // to start x during the count
  double efficiency = 0.0;
  double sigma = 0.0;
  // Relative standard uncertainties; emission and decay 0 where the library lacks them.
  double counting_relative = 0.0;
  double emission_relative = 0.0;
  double certificate_relative = 0.0;
  double decay_relative = 0.0;
  bool coincidence_summing = false;
  bool in_fit = true;
  bool outlier = false;         // left out of the fit as an outlier (see fit_efficiency)
  double residual = NOT_KNOWN;  // (ln eps - curve) / its relative sigma, once fitted
};

// The points of one source: each line group of its nuclide inside the spectrum's calibrated range
// with a row of the peak list, or else with counts in its window (line_groups.hpp) at least
// MIN_WINDOW_SIGNIFICANCE standard deviations above zero (less the background's counts in it,
// when `background` is given). `notes` receives what was left out and why.
std::vector<EfficiencyPoint> efficiency_points(const CalibrationSource& source,
                                               const PeakList& list,
                                               const io::SpectrumRecord& record,
                                               const LineLibrary& library,
                                               std::vector<std::string>& notes,
                                               const BackgroundMatch* background = nullptr);

struct EfficiencyCurve {
  double reference_energy_kev = 1.0;  // E0
  std::vector<double> coefficients;   // a_0 .. a_d of ln eps in x = ln(E / E0)
  std::vector<std::vector<double>> covariance;
  int degree = 0;
  double energy_min_kev = 0.0;  // validity range
  double energy_max_kev = 0.0;
  double chi2 = NOT_KNOWN;
  int degrees_of_freedom = 0;
  double scale = 1.0;             // factor applied to the covariance (chi2/dof when > 1)
  std::vector<double> criterion;  // per degree tried (index = degree); NaN for not tried
  std::vector<EfficiencyPoint> points;

  bool covers(double energy_kev) const noexcept;
  double efficiency(double energy_kev) const noexcept;
  // Relative standard uncertainty of efficiency(E) from the coefficients' covariance.
  double relative_sigma(double energy_kev) const noexcept;
  // Covariance of ln eps at two energies.
  double ln_covariance(double energy_a_kev, double energy_b_kev) const noexcept;
};

struct EfficiencyFitOptions {
  int max_degree = MAX_EFFICIENCY_DEGREE;  // 0 .. MAX_EFFICIENCY_DEGREE
  bool exclude_summing = false;            // leave flagged points out of the fit
  bool reject_outliers = true;             // see fit_efficiency
};

// With reject_outliers, the point farthest from the curve is left out and the curve fitted again
// while it lies more than OUTLIER_SIGMAS of its own standard deviations away and the others agree
// without it (chi2/dof at least halves), for at most a quarter of the points and while more than
// three remain: a peak area the search got wrong (a doublet taken as one line) would otherwise
// bend the curve for every other energy and, through chi2/dof, inflate its uncertainty
// everywhere. Points that all scatter alike are kept. Outliers stay in the list, marked.
// Throws EfficiencyError for no usable point, a point that is not finite or not positive, and a
// max_degree outside 0 .. MAX_EFFICIENCY_DEGREE.
EfficiencyCurve fit_efficiency(std::vector<EfficiencyPoint> points,
                               const EfficiencyFitOptions& options = {});

}  // namespace morvex::analysis

#endif
