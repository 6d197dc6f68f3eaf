#include "morvexcalc_analysis/energies_json.hpp"

#include <cmath>

namespace morvex::analysis {

namespace {

nlohmann::ordered_json number(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json();
}

nlohmann::ordered_json line_json(const CandidateLine& l, bool matched) {
  nlohmann::ordered_json j;
  j["nuclide"] = l.nuclide;
  j["energy_keV"] = l.energy_kev;
  j["intensity_pct"] = l.intensity_pct;
  if (matched) {
    j["peak_energy_keV"] = number(l.peak_energy_kev);
    j["significance"] = number(l.significance);
  }
  j["expected_net_counts"] = number(l.expected_counts);
  j["expected_rate_cps"] = number(l.expected_rate_cps);
  if (matched) {
    j["found_net_counts"] = number(l.found_counts);
    j["found_rate_cps"] = number(l.found_rate_cps);
  }
  return j;
}

}  // namespace

nlohmann::ordered_json json_numbers(const std::vector<double>& values) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (double v : values) list.push_back(number(v));
  return list;
}

nlohmann::ordered_json rejected_calibrations_json(const std::vector<RejectedCalibration>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RejectedCalibration& r : list)
    out.push_back({{"coefficients", json_numbers(r.calibration.coefficients)},
                   {"matched_lines", r.matched},
                   {"score", number(r.score)},
                   {"rms_residual_fwhm", number(r.rms_residual_fwhm)},
                   {"reason", r.reason}});
  return out;
}

nlohmann::ordered_json calibration_json(const CalibrationResult& r) {
  nlohmann::ordered_json j;
  j["coefficients"] = json_numbers(r.calibration.coefficients);
  j["coefficient_sigmas"] = json_numbers(r.calibration.sigmas);
  j["degree"] = r.degree;
  j["gain_keV_per_ch"] = number(r.gain_kev_per_ch);
  j["gain_range_ch"] = json_numbers({r.gain_from_ch, r.gain_to_ch});
  j["gain_through_origin_keV_per_ch"] = number(r.gain_through_origin_kev_per_ch);
  j["reduced_chi2"] = number(r.fit.reduced_chi2);
  j["rms_residual_fwhm"] = number(r.rms_residual_fwhm);
  nlohmann::ordered_json matched = nlohmann::ordered_json::array();
  for (const MatchedLine& m : r.matched) {
    matched.push_back({{"nuclide", m.line.nuclide},
                       {"energy_keV", m.energy_kev},
                       {"centroid_ch", m.channel},
                       {"fitted_keV", m.fitted_kev},
                       {"residual_keV", m.residual_kev},
                       {"fwhm_keV", number(m.fwhm_kev)}});
    if (!m.values_from.empty()) matched.back()["centroid_from"] = m.values_from;
  }
  nlohmann::ordered_json unmatched = nlohmann::ordered_json::array();
  for (const ReferenceLine& l : r.unmatched)
    unmatched.push_back({{"nuclide", l.nuclide}, {"energy_keV", l.energy_kev}});
  j["matched"] = matched;
  j["unmatched"] = unmatched;
  j["rejected_candidates"] = rejected_calibrations_json(r.rejected);
  return j;
}

nlohmann::ordered_json candidates_json(const std::vector<Candidate>& candidates) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Candidate& c : candidates) {
    nlohmann::ordered_json matched = nlohmann::ordered_json::array();
    nlohmann::ordered_json missing = nlohmann::ordered_json::array();
    for (const CandidateLine& l : c.matched) matched.push_back(line_json(l, true));
    for (const CandidateLine& l : c.missing) missing.push_back(line_json(l, false));
    nlohmann::ordered_json entry;
    entry["nuclide"] = c.nuclide;
    entry["score"] = c.score;
    entry["consistency"] = c.consistency;
    entry["share"] = c.share;
    entry["gain"] = c.gain;
    entry["series"] = c.series;
    entry["nuclide_kind"] = c.feature ? "feature" : "nuclide";
    entry["matched_lines"] = std::move(matched);
    entry["missing_lines"] = std::move(missing);
    list.push_back(std::move(entry));
  }
  return list;
}

nlohmann::ordered_json peak_rows_json(const PeakList& list) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const PeakRow& r : list.rows) {
    nlohmann::ordered_json row;
    row["centroid_ch"] = number(r.centroid_ch);
    row["energy_keV"] = number(r.energy_kev);
    row["fwhm_keV"] = number(r.fwhm_kev);
    row["net_area_counts"] = number(r.net_area_counts);
    row["net_area_sigma_counts"] = number(r.net_area_sigma_counts);
    row["significance"] = number(r.significance);
    row["rate_cps"] = number(r.rate_cps);
    row["rate_sigma_cps"] = number(r.rate_sigma_cps);
    if (list.shapes_fitted) row["values_from"] = std::string(values_from_name(values_from(r)));
    row["nuclide"] = r.nuclide;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace morvex::analysis
