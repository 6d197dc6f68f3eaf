// The peak list as named columns: the one place that names what a row, a rejected entry and the
// search settings hold, so that the tool's tables and JSON and the Python module's arrays carry
// the same names and the same values.
#ifndef MORVEXCALC_ANALYSIS_PEAK_LIST_COLUMNS_HPP
#define MORVEXCALC_ANALYSIS_PEAK_LIST_COLUMNS_HPP

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morvexcalc_analysis/peak_list.hpp"

namespace morvex::analysis {

struct ColumnTable {
  std::vector<std::string> names;  // with their units: "centroid_ch", "net_area_counts", ...
  std::vector<std::vector<FieldValue>> rows;
};

// One row per line: peak (from 1), centroid_ch, energy_keV, fwhm_ch, fwhm_keV,
// net_area_counts, net_area_sigma_counts, significance, gauss_area_counts, background_counts,
// rate_cps, rate_sigma_cps, live_time_s, left_ch, right_ch, library_ch, entries, multiplet,
// fwhm_from ("library": the library's fit of the entry; "counts": measured from the counts).
// Where the peak-shape fit ran (list.shapes_fitted), further: origin ("scan", "separate_maximum",
// "sensitive_scan", "fit_shoulder"), fit_centroid_ch, fit_centroid_sigma_ch, fit_energy_keV,
// fit_fwhm_ch, fit_fwhm_sigma_ch, fit_fwhm_keV, fit_area_counts, fit_area_sigma_counts,
// fit_chi2_reduced, fit_region_left_ch, fit_region_right_ch, fit_note, values_from ("fit" or
// "summed": whose centroid, width and area the rate, the calibration and the nuclide hints use,
// see values_from()).
ColumnTable peak_list_columns(const PeakList& list);
// "scan", "separate_maximum", "sensitive_scan", "fit_shoulder".
std::string_view origin_name(PeakRow::Origin origin) noexcept;
// The rows below the detection criterion, in the same columns.
ColumnTable below_threshold_columns(const PeakList& list);

// One row per rejected entry: centroid_ch, library_ch, fwhm_ch, gauss_area_counts,
// left_library_ch, right_library_ch, reasons (names separated by blanks), merged_into_peak
// (the row's peak number for merged entries, else 0).
ColumnTable rejected_columns(const PeakList& list);

// What the search ran with: input_channels, rebin, offset, filter, factor, detector_fwhm_ch,
// fwhm_from, rejected_entries, outside_range.
std::vector<std::pair<std::string, FieldValue>> search_settings(const PeakList& list);

}  // namespace morvex::analysis

#endif
