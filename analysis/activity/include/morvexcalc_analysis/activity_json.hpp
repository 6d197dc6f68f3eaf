// The efficiency curve and the activities as JSON, written once for the tool's output and the
// Python module alike; the efficiency file that `morvex efficiency` writes is read back here.
#ifndef MORVEXCALC_ANALYSIS_ACTIVITY_JSON_HPP
#define MORVEXCALC_ANALYSIS_ACTIVITY_JSON_HPP

#include <nlohmann/json.hpp>
#include <string_view>

#include "morvexcalc_analysis/activity.hpp"
#include "morvexcalc_analysis/efficiency.hpp"

namespace morvex::analysis {

// format "morvex-efficiency" version 1: curve (form, reference_energy_keV, degree,
// coefficients, covariance, validity_keV, chi2, degrees_of_freedom, covariance_scale,
// criterion_by_degree) and points (source, nuclide, energy_keV, line_energies_keV,
// emission_probability, counts, counts_sigma, efficiency, efficiency_sigma, the relative parts
// counting, emission, certificate, decay, coincidence_summing, in_fit, residual).
nlohmann::ordered_json efficiency_json(const EfficiencyCurve& curve);

// Reads what efficiency_json() writes (the curve; the points when present). Throws
// EfficiencyError naming what is wrong: not that format, a degree above MAX_EFFICIENCY_DEGREE,
// a covariance that is not square of the coefficients' size, numbers that are not finite.
EfficiencyCurve parse_efficiency_json(std::string_view text);

// times (live_time_s, real_time_s, start), reference_date, limits (method, alpha, beta) and
// nuclides: per nuclide activity_bq, activity_sigma_bq (null when not detected), detected,
// decision_threshold_bq, detection_limit_bq, the budget, chi2, degrees_of_freedom, chi2_tail,
// consistent, at the date when given, notes, and lines (per line group its counts, efficiency,
// activity, limits).
nlohmann::ordered_json activity_json(const ActivityResult& result);

}  // namespace morvex::analysis

#endif
