// Which of a row's two answers (the summed list's, the peak-shape fit's) its consumers use, and
// the rates that follow from it.
#include <cmath>

#include "morvexcalc_analysis/peak_list.hpp"
#include "morvexcalc_analysis/peak_stages.hpp"

namespace morvex::analysis {

namespace {

bool positive_finite(double v) noexcept {
  return std::isfinite(v) && v > 0.0;
}

bool fitted(const PeakRow& row) noexcept {
  return values_from(row) == ValuesFrom::fit;
}

// The model describes the region's counts: its reduced chi2 within GOOD_FIT_CHI2_SDS of its
// standard deviations, sqrt(2 / n), of 1 (n the region's channels, a little more than its degrees
// of freedom: the bound errs on the strict side).
bool describes_counts(const PeakRow& row) noexcept {
  const double channels = static_cast<double>(row.fit_right_ch - row.fit_left_ch + 1);
  if (!(channels >= 1.0) || !std::isfinite(row.fit_chi2_reduced)) return false;
  return row.fit_chi2_reduced <= 1.0 + GOOD_FIT_CHI2_SDS * std::sqrt(2.0 / channels);
}

}  // namespace

std::string_view values_from_name(ValuesFrom from) noexcept {
  return from == ValuesFrom::fit ? "fit" : "summed";
}

ValuesFrom values_from(const PeakRow& row) noexcept {
  const bool good =
      row.fit_note.empty() && describes_counts(row) && std::isfinite(row.fit_centroid_ch) &&
      positive_finite(row.fit_centroid_sigma_ch) && positive_finite(row.fit_fwhm_ch) &&
      std::isfinite(row.fit_area_counts) && positive_finite(row.fit_area_sigma_counts);
  return good ? ValuesFrom::fit : ValuesFrom::summed;
}

UsedValue area_to_use(const PeakRow& row) noexcept {
  if (fitted(row)) return {row.fit_area_counts, row.fit_area_sigma_counts};
  return {row.net_area_counts, row.net_area_sigma_counts};
}

UsedValue centroid_to_use(const PeakRow& row) noexcept {
  if (fitted(row)) return {row.fit_centroid_ch, row.fit_centroid_sigma_ch};
  UsedValue out{row.centroid_ch, NOT_KNOWN};
  if (row.net_area_counts > 0 && std::isfinite(row.fwhm_ch))
    out.sigma = row.fwhm_ch / 2.3548 / std::sqrt(row.net_area_counts);
  return out;
}

double significance_to_use(const PeakRow& row) noexcept {
  return fitted(row) ? row.fit_area_counts / row.fit_area_sigma_counts : row.significance;
}

double energy_to_use(const PeakRow& row) noexcept {
  return fitted(row) ? row.fit_energy_kev : row.energy_kev;
}

void take_fitted_rates(PeakList& list) noexcept {
  if (!(std::isfinite(list.live_time_s) && list.live_time_s > 0.0)) return;
  for (auto* rows : {&list.rows, &list.below_threshold}) {
    for (PeakRow& row : *rows) {
      if (!fitted(row)) continue;
      row.rate_cps = row.fit_area_counts / list.live_time_s;
      row.rate_sigma_cps = row.fit_area_sigma_counts / list.live_time_s;
    }
  }
}

}  // namespace morvex::analysis
