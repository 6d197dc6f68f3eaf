// The stages of the peak list, each a function of what it reads and what it gives. For each
// summing factor the line width calls for, find_peak_list runs
//
//    1. resolve the line width    match_resolution, narrower_searches (resolution.hpp)
//    2. fit to the library        io::fit_to_library: the spectrum in the library's channels
//    3. scan_spectrum             the library's scan, and its first run's candidate analysed
//    4. make_rows                 the quality rules: an entry becomes a row or is rejected
//    5. merge_rows                the entries of one line become one row (peak_list.hpp)
//    6. reanalyse_rows            a row whose two areas disagree takes a better analysis beside it
//    7. split_separate_maxima     a region that holds separate maxima: one row per maximum
//    8. add_sensitive_rows        a more sensitive scan's entries at no listed line
//    9. settle_multiplets         the areas of overlapping regions; lines holding no counts set
//    aside
//       set_aside_continuum       rows at the detector's threshold or on a step of the continuum
//   10. keep_range                the rows inside the requested range, and what was rejected there
//
// and then joins the searches of several summing factors into one row per line (join_searches)
// and applies the detection criterion (apply_detection_criterion).
// Stages 7 and 8 run for lines a few channels wide only (see peak_list.hpp). A stage added later
// (a peak-shape fit, activities) takes the rows of keep_range.
#ifndef MORVEXCALC_ANALYSIS_PEAK_STAGES_HPP
#define MORVEXCALC_ANALYSIS_PEAK_STAGES_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc/peak_table_storage.hpp"
#include "morvexcalc_analysis/peak_list.hpp"
#include "morvexcalc_analysis/resolution.hpp"
#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::analysis {

// What every stage of one search reads: the record, the settings it runs with, where input
// channels land, and the counts as the library holds them.
struct SearchContext {
  const io::SpectrumRecord& record;
  SearchSettings settings;
  ChannelMap map;
  std::span<const int32_t> counts;  // library channels
  int32_t filled = 1;               // library channels that hold data (at least 1)
  double live_time_s = NOT_KNOWN;
  std::vector<double> calibration;  // keV for input channels; empty when none
};

// Library channels kept clear of the spectrum's ends by the scan: the 13-point filter reads six
// channels on either side of the channel it tests.
inline constexpr int32_t SCAN_MARGIN = 8;

// The library channels a search scans: every one that holds data, but SCAN_MARGIN at each end.
void set_scan_range(SearchSettings& settings, int32_t filled) noexcept;

// The quality reasons of an entry of this search (empty: sound).
std::vector<RejectReason> entry_reasons(const SearchContext& context, const PeakEntry& entry);
// The row an entry makes: its library view in input channels, with its summed area. A tentative
// row (multiplet 0) is one whose own region shows no counts above its edges.
PeakRow row_of_entry(const SearchContext& context, const PeakEntry& entry, bool tentative);
// The detector's expected FWHM at a library position, in library channels (NaN: not known).
double library_width_at(const SearchContext& context, double library_position);
// energy_kev and fwhm_kev of a row from a calibration for input channels (none: left as they are).
void set_energies(const std::vector<double>& calibration, PeakRow& row);

// 3. The scan: the library's table, and the entries to interpret (the table's, and the analysis
// of the first significant run's candidate, which a scan releases unanalysed). The table's
// storage stays for the stages that ask the library for more analyses.
struct Scan {
  std::unique_ptr<PeakTableStorage> table;
  std::vector<PeakEntry> library_table;  // as the library gave it
  std::vector<PeakEntry> entries;
  int32_t found = 0;  // entries the library reported
};
// `earlier`, a scan of the counts the library holds that covered the same channels with the same
// filter and factor and stopped short of its room, is what this scan would store: its entries
// are taken without scanning again.
Scan scan_spectrum(morvex::Library& lib, const SearchContext& context,
                   const LibraryScan* earlier = nullptr);

// The summed area of region left..right over a straight background through the lowest means of
// three channels within `reach` channels beyond each edge (where a line sits on the flank of a
// stronger one, the channels just beside its region belong to that one, not to the continuum).
RegionArea valley_area(std::span<const int32_t> counts, int64_t left, int64_t right, int64_t reach);

// A line at an entry whose analysis the library could not make (no width, no area, its centroid
// outside its region), read from the counts: its centroid from the counts above the background
// in a window of the detector's width, its half-maximum width, its region two widths wide and
// its area over the valleys beside it. nullopt unless that area stands three standard
// deviations above its background and the width is one a line of this detector can have.
std::optional<PeakRow> line_from_counts(const SearchContext& context, const PeakEntry& entry);

// 4. Each entry becomes a row (by centroid, rising) or a rejected entry with its reasons; an
// entry condemned only by the library's estimates, or whose analysis failed, becomes a row whose
// width (and for a failed analysis, centroid, region and area) comes from the counts, where the
// counts show a line there.
struct MadeRows {
  std::vector<PeakRow> rows;
  std::vector<RejectedEntry> rejected;
};
MadeRows make_rows(const SearchContext& context, std::span<const PeakEntry> entries);

// 6. A row whose Gaussian area disagrees with its summed area (by more than 20 % and three
// standard deviations) takes the library's analysis of a channel beside its candidate when that
// one is sound, describes the same line and agrees better.
void reanalyse_rows(morvex::Library& lib, PeakTableStorage& table, const SearchContext& context,
                    std::vector<PeakRow>& rows);

// A row and the index it had when the entries of one line were merged (the merged entries point
// at it); -1 for rows the later stages add.
struct TaggedRow {
  PeakRow row;
  int32_t line = -1;
};
std::vector<TaggedRow> tag_rows(std::vector<PeakRow> rows);

// 7. A row whose region overlaps no other and holds separate maxima (see separate_maxima)
// becomes one row per maximum, the first in its place.
void split_separate_maxima(const SearchContext& context, std::vector<TaggedRow>& rows);

// 8. The scan again at SENSITIVE_PART of the factor: its sound entries at no listed line whose
// counts stand out in a window of the detector's width become rows.
void add_sensitive_rows(morvex::Library& lib, PeakTableStorage& table, const SearchContext& context,
                        std::vector<TaggedRow>& rows);

// The rows by centroid; the merged entries' merged_into moved to their rows' new places.
std::vector<PeakRow> order_rows(std::vector<TaggedRow> rows, size_t lines_before,
                                std::vector<RejectedEntry>& merged);

// 9. The areas of lines whose regions overlap (share_multiplet_areas); a line of a multiplet
// whose Gaussian area its share cannot hold described its neighbour's counts and is set aside
// (its reason given), and a line with no summed area left too. The measured spans move to input
// channel boundaries.
std::vector<std::optional<RejectReason>> settle_multiplets(const SearchContext& context,
                                                           std::vector<PeakRow>& rows);

// A line returns to the continuum on both sides of it; a step of the continuum (a Compton edge)
// stands only above its lower side. Region left..right is a step when the highest mean of three
// channels in it does not stand above the higher of the two sides' lowest channels (the edge
// channel, or one within half the region's width beyond it, three channels at least) by two
// standard deviations and by 0.3 of the step, while the two sides differ by more than three.
bool is_continuum_step(std::span<const int32_t> counts, int64_t left, int64_t right);

// Sets aside (with its reason) each row not yet set aside whose background channels reach below
// the spectrum's threshold (the first channel holding a tenth of the median count: below it the
// detector cuts the counts off, and a region there sits on the threshold's edge, not on a
// continuum), and each isolated row (or row read from the counts alone) on a step of the
// continuum.
void set_aside_continuum(const SearchContext& context, const std::vector<PeakRow>& rows,
                         std::vector<std::optional<RejectReason>>& set_aside);

namespace detail {
// The first channel of the spectrum's counted part: the first that holds a tenth of the median
// count of the filled channels, at least 1 (below it the detector's threshold cuts the counts
// off); 0 when none does. threshold_channel_by_selection finds it by sorting out the median,
// threshold_channel mostly by counting (the same channel, in a fraction of the time).
int64_t threshold_channel(std::span<const int32_t> counts, int32_t filled);
int64_t threshold_channel_by_selection(std::span<const int32_t> counts, int32_t filled);
}  // namespace detail

// The detection criterion: rows whose summed net area is below `detection_sigma` standard
// deviations move to list.below_threshold (entries merged into them leave the rejected list);
// 0 keeps every row.
void apply_detection_criterion(PeakList& list, double detection_sigma);

// 10. The rows whose centroids lie in first_in..last_in (input channels) go to the list, in
// order; the set-aside lines and the entries merged into kept or set-aside lines are rejected
// entries; rejected entries outside the range are not part of the answer.
void keep_range(PeakList& list, std::vector<PeakRow> rows,
                const std::vector<std::optional<RejectReason>>& set_aside,
                std::vector<RejectedEntry> merged, double first_in, double last_in);

// 11. The peak-shape fit of the rows and of those below the detection criterion (peak_fit.hpp)
// over the record's counts: each row's fit_ fields, and, where lines are a few channels wide, a
// row of origin fit_shoulder for each line in the requested range found only in a fit's
// residuals (the rows stay by centroid; merged entries keep pointing at their rows). Never
// throws: a fit that fails leaves the row's summed values, with fit_note saying why.
void fit_peak_shapes(PeakList& list, const io::SpectrumRecord& record,
                     const PeakListOptions& options) noexcept;

// After the fit: each row's rate (rate_cps, rate_sigma_cps) from the area to use
// (area_to_use): the fitted area where the row has a good fit. Rows without a live time keep NaN.
void take_fitted_rates(PeakList& list) noexcept;

// One row per line across searches at several summing factors: `others` are the searches at the
// narrower factors `rebins` (after the first's); see resolution.hpp.
void join_searches(PeakList& list, std::vector<PeakList> others, const io::SpectrumRecord& record,
                   const std::vector<int64_t>& rebins);

}  // namespace morvex::analysis

#endif
