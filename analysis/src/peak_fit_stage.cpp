// The peak-shape fit as a stage of the peak list: the rows are its seeds, its answers go to the
// rows' fit_ fields, and the shoulders it finds become rows.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "morvexcalc_analysis/peak_stages.hpp"
#include "morvexcalc_analysis/resolution.hpp"

#ifdef MORVEXCALC_HAVE_PEAK_FIT
#include "morvexcalc_analysis/peak_fit.hpp"
#endif

namespace morvex::analysis {

#ifdef MORVEXCALC_HAVE_PEAK_FIT

namespace {

void set_fit_energies(const std::vector<double>& calibration, PeakRow& row) {
  if (calibration.empty() || !std::isfinite(row.fit_centroid_ch)) return;
  PeakRow at_fit;
  at_fit.centroid_ch = row.fit_centroid_ch;
  at_fit.fwhm_ch = row.fit_fwhm_ch;
  set_energies(calibration, at_fit);
  row.fit_energy_kev = at_fit.energy_kev;
  row.fit_fwhm_kev = at_fit.fwhm_kev;
}

void take_fit(const fit::FittedPeak& p, const fit::FittedRegion* region, PeakRow& row) {
  row.fit_centroid_ch = p.centroid_ch;
  row.fit_centroid_sigma_ch = p.centroid_sigma_ch;
  row.fit_fwhm_ch = p.fwhm_ch;
  row.fit_fwhm_sigma_ch = p.fwhm_sigma_ch;
  row.fit_area_counts = p.area_counts;
  row.fit_area_sigma_counts = p.area_sigma_counts;
  if (region == nullptr) {
    row.fit_note = "no region to fit (centroid or width not usable)";
    return;
  }
  row.fit_left_ch = region->left_ch;
  row.fit_right_ch = region->right_ch;
  row.fit_chi2_reduced = region->chi2_reduced;
  row.fit_note = region->note;
}

void fit_rows(PeakList& list, const io::SpectrumRecord& record, const PeakListOptions& options) {
  // The rows below the detection criterion are lines too, if weak ones: they are fitted with
  // their neighbours (and are no shoulders to be found again).
  std::vector<fit::SeedPeak> seeds;
  seeds.reserve(list.rows.size() + list.below_threshold.size());
  for (const auto* rows : {&list.rows, &list.below_threshold}) {
    for (const PeakRow& r : *rows)
      seeds.push_back({r.centroid_ch, r.fwhm_ch, r.left_ch, r.right_ch});
  }
  // Shoulders are looked for where lines are a few channels wide (a semiconductor's): a
  // scintillator's lines are neither Gaussian nor narrow enough for a line beside one to show.
  fit::FitOptions fit_options;
  fit_options.find_shoulders = list.settings.detector_fwhm_ch < SUMMED_ABOVE;
  const fit::PeakFit result = fit::fit_peaks(record.counts, seeds, fit_options);
  auto region_of = [&](const fit::FittedPeak& p) -> const fit::FittedRegion* {
    return p.region >= 0 ? &result.regions[static_cast<std::size_t>(p.region)] : nullptr;
  };
  std::size_t k = 0;
  for (auto* rows : {&list.rows, &list.below_threshold}) {
    for (PeakRow& row : *rows) {
      take_fit(result.peaks[k], region_of(result.peaks[k]), row);
      set_fit_energies(list.calibration, row);
      ++k;
    }
  }
  list.fit_model.assign(record.counts.size(), std::numeric_limits<double>::quiet_NaN());
  list.fit_continuum.assign(record.counts.size(), std::numeric_limits<double>::quiet_NaN());
  for (const fit::FittedRegion& region : result.regions) {
    if (region.status != fit::RegionStatus::fitted) continue;
    const auto left = static_cast<std::size_t>(region.left_ch);
    const auto width = static_cast<std::size_t>(region.right_ch - region.left_ch + 1);
    fit::region_curves(result, region, std::span(list.fit_model).subspan(left, width),
                       std::span(list.fit_continuum).subspan(left, width));
  }
  const double first = options.first_ch ? static_cast<double>(*options.first_ch)
                                        : -std::numeric_limits<double>::infinity();
  const double last = options.last_ch ? static_cast<double>(*options.last_ch)
                                      : std::numeric_limits<double>::infinity();
  // The shoulders, each a row of its own in its place by centroid.
  std::vector<PeakRow> shoulders;
  for (std::size_t i = seeds.size(); i < result.peaks.size(); ++i) {
    const fit::FittedPeak& p = result.peaks[i];
    if (!(p.centroid_ch >= first && p.centroid_ch <= last)) continue;  // the requested range
    PeakRow row;
    row.origin = PeakRow::Origin::fit_shoulder;
    row.centroid_ch = p.centroid_ch;
    row.fwhm_ch = p.fwhm_ch;
    take_fit(p, region_of(p), row);
    row.left_ch = row.fit_left_ch;
    row.right_ch = row.fit_right_ch;
    row.entries = 0;
    row.rebin = list.settings.rebin;
    // No summed area can be had for a line inside another's region: a shoulder's areas are its
    // fitted one, its gross counts those of the region fitted.
    double gross = 0.0;
    for (int64_t c = row.left_ch; c <= row.right_ch && c >= 0; ++c) {
      gross += record.counts[static_cast<std::size_t>(c)];
    }
    row.gross_counts = gross;
    row.net_area_counts = p.area_counts;
    row.net_area_sigma_counts = p.area_sigma_counts;
    row.gauss_area_counts = p.area_counts;
    row.gauss_area_sigma_counts = p.area_sigma_counts;
    row.background_counts = gross - p.area_counts;
    row.significance = p.area_counts / p.area_sigma_counts;
    if (std::isfinite(list.live_time_s) && list.live_time_s > 0.0) {
      row.rate_cps = p.area_counts / list.live_time_s;
      row.rate_sigma_cps = p.area_sigma_counts / list.live_time_s;
    }
    set_energies(list.calibration, row);
    set_fit_energies(list.calibration, row);
    shoulders.push_back(std::move(row));
  }
  if (shoulders.empty()) return;
  // Merge by centroid; the rejected entries merged into a row follow it to its new index.
  std::vector<int32_t> moved(list.rows.size());
  std::vector<PeakRow> rows;
  rows.reserve(list.rows.size() + shoulders.size());
  std::sort(shoulders.begin(), shoulders.end(),
            [](const PeakRow& a, const PeakRow& b) { return a.centroid_ch < b.centroid_ch; });
  std::size_t s = 0;
  for (std::size_t i = 0; i < list.rows.size(); ++i) {
    while (s < shoulders.size() && shoulders[s].centroid_ch < list.rows[i].centroid_ch) {
      rows.push_back(std::move(shoulders[s++]));
    }
    moved[i] = static_cast<int32_t>(rows.size());
    rows.push_back(std::move(list.rows[i]));
  }
  while (s < shoulders.size()) rows.push_back(std::move(shoulders[s++]));
  list.rows = std::move(rows);
  for (RejectedEntry& r : list.rejected) {
    if (r.merged_into >= 0 && static_cast<std::size_t>(r.merged_into) < moved.size()) {
      r.merged_into = moved[static_cast<std::size_t>(r.merged_into)];
    }
  }
}

}  // namespace

void fit_peak_shapes(PeakList& list, const io::SpectrumRecord& record,
                     const PeakListOptions& options) noexcept {
  list.shapes_fitted = true;
  try {
    fit_rows(list, record, options);
  } catch (const std::exception& e) {
    // The summed list stands; each row says the fit did not.
    for (PeakRow& row : list.rows) {
      if (row.origin == PeakRow::Origin::fit_shoulder) continue;
      row.fit_note = std::string("the fit failed: ") + e.what();
    }
  }
}

#else

void fit_peak_shapes(PeakList& list, const io::SpectrumRecord&, const PeakListOptions&) noexcept {
  list.shapes_fitted = true;
  for (PeakRow& row : list.rows) row.fit_note = "built without the peak-shape fit (Ceres Solver)";
}

#endif

}  // namespace morvex::analysis
