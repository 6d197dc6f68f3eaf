#include "morvexcalc_analysis/peak_list_columns.hpp"

#include <initializer_list>

namespace morvex::analysis {

namespace {

ColumnTable row_columns(const PeakList& list, const std::vector<PeakRow>& rows) {
  ColumnTable table;
  table.names = {"peak",
                 "centroid_ch",
                 "energy_keV",
                 "fwhm_ch",
                 "fwhm_keV",
                 "net_area_counts",
                 "net_area_sigma_counts",
                 "significance",
                 "gauss_area_counts",
                 "background_counts",
                 "rate_cps",
                 "rate_sigma_cps",
                 "live_time_s",
                 "left_ch",
                 "right_ch",
                 "library_ch",
                 "entries",
                 "multiplet",
                 "fwhm_from"};
  // The peak-shape fit's columns where it ran (a list without it keeps its columns as they were).
  if (list.shapes_fitted) {
    for (const char* name : {"origin", "fit_centroid_ch", "fit_centroid_sigma_ch", "fit_energy_keV",
                             "fit_fwhm_ch", "fit_fwhm_sigma_ch", "fit_fwhm_keV", "fit_area_counts",
                             "fit_area_sigma_counts", "fit_chi2_reduced", "fit_region_left_ch",
                             "fit_region_right_ch", "fit_note", "values_from"}) {
      table.names.emplace_back(name);
    }
  }
  table.rows.reserve(rows.size());
  int64_t index = 0;
  for (const PeakRow& p : rows) {
    table.rows.push_back(
        {++index, p.centroid_ch, p.energy_kev, p.fwhm_ch, p.fwhm_kev, p.net_area_counts,
         p.net_area_sigma_counts, p.significance, p.gauss_area_counts, p.background_counts,
         p.rate_cps, p.rate_sigma_cps, list.live_time_s, p.left_ch, p.right_ch,
         p.library_centroid_ch, int64_t{p.entries}, int64_t{p.multiplet},
         std::string(p.fwhm_from == PeakRow::WidthFrom::counts ? "counts" : "library")});
    if (!list.shapes_fitted) continue;
    std::vector<FieldValue>& row = table.rows.back();
    for (FieldValue v : std::initializer_list<FieldValue>{
             std::string(origin_name(p.origin)), p.fit_centroid_ch, p.fit_centroid_sigma_ch,
             p.fit_energy_kev, p.fit_fwhm_ch, p.fit_fwhm_sigma_ch, p.fit_fwhm_kev,
             p.fit_area_counts, p.fit_area_sigma_counts, p.fit_chi2_reduced, p.fit_left_ch,
             p.fit_right_ch, p.fit_note, std::string(values_from_name(values_from(p)))}) {
      row.push_back(std::move(v));
    }
  }
  return table;
}

}  // namespace

std::string_view origin_name(PeakRow::Origin origin) noexcept {
  switch (origin) {
    case PeakRow::Origin::scan: return "scan";
    case PeakRow::Origin::separate_maximum: return "separate_maximum";
    case PeakRow::Origin::sensitive_scan: return "sensitive_scan";
    case PeakRow::Origin::fit_shoulder: return "fit_shoulder";
  }
  return "scan";
}

ColumnTable peak_list_columns(const PeakList& list) {
  return row_columns(list, list.rows);
}

ColumnTable below_threshold_columns(const PeakList& list) {
  return row_columns(list, list.below_threshold);
}

ColumnTable rejected_columns(const PeakList& list) {
  ColumnTable table;
  table.names = {"centroid_ch",     "library_ch",       "fwhm_ch", "gauss_area_counts",
                 "left_library_ch", "right_library_ch", "reasons", "merged_into_peak"};
  table.rows.reserve(list.rejected.size());
  for (const RejectedEntry& r : list.rejected) {
    std::string reasons;
    for (const RejectReason reason : r.reasons)
      reasons += (reasons.empty() ? "" : " ") + std::string(reason_name(reason));
    table.rows.push_back({r.centroid_ch, r.entry.centroid,
                          r.entry.fwhm * static_cast<double>(r.rebin), r.entry.net_area,
                          int64_t{r.entry.left_edge}, int64_t{r.entry.right_edge}, reasons,
                          int64_t{r.merged_into >= 0 ? r.merged_into + 1 : 0}});
  }
  return table;
}

std::vector<std::pair<std::string, FieldValue>> search_settings(const PeakList& list) {
  const SearchSettings& s = list.settings;
  std::vector<std::pair<std::string, FieldValue>> notes{
      {"input_channels", list.input_channels},
      {"rebin", s.rebin},
      {"offset", s.offset},
      {"filter", int64_t{s.filter}},
      {"factor", s.factor},
      {"detector_fwhm_ch", s.detector_fwhm_ch},
      {"fwhm_from", std::string(fwhm_source_name(s.fwhm_source))},
      {"rejected_entries", static_cast<int64_t>(list.rejected.size())},
      {"outside_range", int64_t{list.outside_range}}};
  // The summing factors of the searches, when the lines' widening called for several.
  if (!s.rebins.empty()) {
    std::string rebins;
    for (const int64_t r : s.rebins) rebins += (rebins.empty() ? "" : " ") + std::to_string(r);
    notes.insert(notes.begin() + 2, {"rebins", rebins});
  }
  return notes;
}

}  // namespace morvex::analysis
