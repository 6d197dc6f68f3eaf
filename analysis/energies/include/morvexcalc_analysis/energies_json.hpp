// The energy results as JSON values, written once for the command-line tool's --format json and
// the Python module alike, so both hand out the same numbers under the same names.
#ifndef MORVEXCALC_ANALYSIS_ENERGIES_JSON_HPP
#define MORVEXCALC_ANALYSIS_ENERGIES_JSON_HPP

#include <nlohmann/json.hpp>
#include <vector>

#include "morvexcalc_analysis/calibration_match.hpp"
#include "morvexcalc_analysis/identification.hpp"
#include "morvexcalc_analysis/peak_list.hpp"

namespace morvex::analysis {

// Numbers, with null for what is not finite.
nlohmann::ordered_json json_numbers(const std::vector<double>& values);

// coefficients (a0 first, keV, input channels), coefficient_sigmas, degree, gain_keV_per_ch
// (the mean slope over gain_range_ch, the lowest and highest matched centroid: a1 for a straight
// line), gain_through_origin_keV_per_ch, reduced_chi2, rms_residual_fwhm, matched (nuclide,
// energy_keV, centroid_ch, fitted_keV, residual_keV, fwhm_keV), unmatched, rejected_candidates.
nlohmann::ordered_json calibration_json(const CalibrationResult& result);

// Solutions tried and not accepted: coefficients, matched_lines, score, rms_residual_fwhm, reason.
nlohmann::ordered_json rejected_calibrations_json(const std::vector<RejectedCalibration>& list);

// The candidates best first: nuclide, score, consistency, share, series, nuclide_kind,
// matched_lines, missing_lines.
nlohmann::ordered_json candidates_json(const std::vector<Candidate>& candidates);

// The rows of a peak list as the energy results name them: centroid_ch, energy_keV, fwhm_keV,
// net_area_counts, net_area_sigma_counts, significance, rate_cps, rate_sigma_cps, nuclide.
nlohmann::ordered_json peak_rows_json(const PeakList& list);

}  // namespace morvex::analysis

#endif
