// The peak list: from a spectrum as read to one row per line, in the input file's own channels.
//
// The library's table (morvex::PeakEntry, library channels) is the raw material: it can hold
// entries that describe no line (zero width, an area above the region's counts), two entries
// for one line (the second one from the rising flank), and Gaussian areas that run a few per
// cent low. The peak list interprets it and never changes it:
//
// - Quality: an entry with a non-finite value, a FWHM <= 0, a Gaussian net area <= 0, its
//   centroid outside its own region, a Gaussian area above the gross counts of its region (by
//   more than 10 % and three of its standard deviations), a summed net area <= 0, a region
//   reaching outside the spectrum, or a width no line of this detector can have is rejected
//   with its reasons and listed, never dropped silently. The width and the Gaussian area are
//   the library's four-point estimates: an entry condemned by them alone whose summed area
//   stands three standard deviations above its background is a line all the same, kept with
//   its width measured from the counts (fwhm_from "counts").
// - Continuum: a row whose background channels reach below the spectrum's threshold
//   (at_threshold), or whose counts step from one level to another across it without standing
//   above the higher (a Compton edge: continuum_step), is rejected.
// - Detection: a row is listed when its summed net area is at least detection_sigma (3)
//   standard deviations; the others are kept apart in below_threshold.
// - One row per line: accepted entries whose centroids lie closer than half the larger FWHM
//   describe the same line; of such a group the entry whose analysis sat on the line's top
//   (the smallest distance between its centroid and the channel it analysed) is kept, the
//   others are listed as merged into it. A detector whose lines widen with channel is searched
//   at more than one summing factor (see resolution.hpp); the same rule joins the searches'
//   rows, keeping the row of the factor that suits the line's channel best.
// - Consistency: a row whose Gaussian area disagrees with its summed area (by more than 20 % and
//   three standard deviations) is replaced by the library's analysis of a channel beside its
//   candidate when that one is sound, describes the same line and agrees better.
// - Lines a few channels wide (the detector's FWHM known and under SUMMED_ABOVE input channels,
//   as a semiconductor's) get two further rules. Where channels are summed for wide lines
//   (scintillators) the filter fits the lines, and a region's second maximum or a less strict
//   scan's entry is the continuum's shape (backscatter, Compton edges) far more often than a line.
//   - Separate maxima: an entry whose region overlaps no other row's and holds two or more
//     maxima of the counts, each standing SEPARATE standard deviations above the region's
//     straight background and above the lowest channel between it and its neighbour, describes
//     lines the filter blurred into one (lines narrower than the filter, such as X-rays): it
//     becomes one row per maximum, the region cut at the lowest channel between them, each
//     part's centroid and width from its counts above the background (see separate_maxima).
//   - A more sensitive scan: the spectrum is scanned a second time at SENSITIVE_PART of the
//     significance factor. An entry of that scan that is sound and lies at no listed line gets
//     its centroid from the counts above the background in a window of CENTROID_WIDTHS
//     detector widths (window_centroid) and its region from a window of WINDOW_WIDTHS widths
//     around that centroid (line_window); it becomes a row when the summed area of that region
//     stands at least `factor` standard deviations above its straight background. The other
//     entries of that scan are not listed: the library's table that the list answers for is
//     the first scan's.
// - Areas: net_area_counts is the summed region area (gross counts in the region minus a
//   straight background from the mean counts of the three channels just outside each edge);
//   for lines whose regions overlap, the area of their joint region shared out in proportion
//   to their Gaussian areas, or to their own counts where a Gaussian share disagrees with them
//   (see share_multiplet_areas); a line of a multiplet whose Gaussian area is above its share's
//   gross counts (by the quality rule's bound) described its neighbour's counts and is rejected
//   (area_above_gross), the others sharing their joint area again without it.
//   gauss_area_counts is the library's Gaussian area of the entry.
// - Channels: centroid_ch, left_ch, right_ch and fwhm_ch are in the input file's channels (the
//   numbering the spectrum record uses, also after summing); library_centroid_ch keeps the
//   library's own channel.
#ifndef MORVEXCALC_ANALYSIS_PEAK_LIST_HPP
#define MORVEXCALC_ANALYSIS_PEAK_LIST_HPP

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc_analysis/notes.hpp"
#include "morvexcalc_io/channel_fit.hpp"
#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::analysis {

inline constexpr double NOT_KNOWN = std::numeric_limits<double>::quiet_NaN();

// Why an entry of the library's table is not a row of the peak list.
enum class RejectReason {
  non_finite,                // a centroid, area, background, sigma or width that is NaN or inf
  fwhm_not_positive,         // FWHM <= 0
  net_area_not_positive,     // the Gaussian net area <= 0
  centroid_outside_region,   // the centroid lies outside left..right
  area_above_gross,          // Gaussian area - 3 sigma above 1.1 x the region's gross counts
  summed_area_not_positive,  // the summed region area <= 0: no line above the background
  region_outside_spectrum,   // the region reaches below channel 0 or past the last channel
  wider_than_a_line,         // FWHM above three detector widths, or above half the centroid
  merged,                    // another entry describes the same line (see merged_into)
  continuum_step,            // the counts step down across the region: a Compton edge, no line
  at_threshold,              // the region's background lies below the spectrum's threshold
};
// Stable names for outputs: "non_finite", "fwhm_not_positive", ...
std::string_view reason_name(RejectReason reason) noexcept;

// One line of the spectrum. Values that are not known are NaN (NOT_KNOWN).
struct PeakRow {
  // In the input file's channels.
  double centroid_ch = NOT_KNOWN;
  double fwhm_ch = NOT_KNOWN;
  int64_t left_ch = 0;   // first input channel of the region
  int64_t right_ch = 0;  // last input channel of the region
  // The same region in library channels (the entry's own, or the part or window of the row).
  int32_t library_left = 0;
  int32_t library_right = 0;
  // The library's own view of the same entry (library channels, as the table holds it).
  double library_centroid_ch = NOT_KNOWN;
  morvex::PeakEntry entry{};
  // Summed region area: gross counts minus the straight background, with its sigma.
  double gross_counts = NOT_KNOWN;
  double background_counts = NOT_KNOWN;
  double net_area_counts = NOT_KNOWN;
  double net_area_sigma_counts = NOT_KNOWN;
  // The library's Gaussian area (entry.net_area) and its sigma (entry.net_sigma).
  double gauss_area_counts = NOT_KNOWN;
  double gauss_area_sigma_counts = NOT_KNOWN;
  double significance = NOT_KNOWN;  // net_area_counts / net_area_sigma_counts
  // Per second of live time, when the live time is known.
  double rate_cps = NOT_KNOWN;
  double rate_sigma_cps = NOT_KNOWN;
  // From the energy calibration, when there is one.
  double energy_kev = NOT_KNOWN;
  double fwhm_kev = NOT_KNOWN;
  // Entries of the library's table merged into this row (1: the entry alone).
  int32_t entries = 1;
  // Lines whose regions overlap this one's, itself included (1: an isolated line). For a
  // multiplet the summed area is measured over the union of the regions and cut apart or shared
  // out as share_multiplet_areas says.
  int32_t multiplet = 1;
  // Where the summed area was measured, as channel boundaries (channel c spans c - 0.5 to
  // c + 0.5; input channels in a PeakList, library channels inside share_multiplet_areas): the
  // counts between area_from and area_to, less the straight background through the means of
  // the edge windows (three library channels) just outside background_from..background_to,
  // times area_share. An isolated line: its own region and share 1; a line of a multiplet: its
  // part of the joint region and its share of that part. A background spectrum is measured the
  // same way.
  double area_from = NOT_KNOWN;
  double area_to = NOT_KNOWN;
  double background_from = NOT_KNOWN;
  double background_to = NOT_KNOWN;
  double area_share = 1.0;
  // Filled by later stages of the analysis: the best nuclide hint ("Cs-137"), empty for none.
  std::string nuclide;
  // Input channels per library channel of the search that found it (entry and
  // library_centroid_ch are in that search's library channels).
  int64_t rebin = 1;
  // How the row came about: an entry of the first scan, a maximum of an entry's region that
  // held several (entry is that entry; centroid, width and region are the maximum's own), or
  // an entry of the more sensitive scan.
  // A line found only by the peak-shape fit (a shoulder standing out of the residuals of its
  // region's fit) has origin fit_shoulder and no summed area (NaN).
  enum class Origin { scan, separate_maximum, sensitive_scan, fit_shoulder };
  Origin origin = Origin::scan;
  // Where fwhm_ch comes from: the library's four-point fit of the entry, or the counts (the
  // half-maximum width where the library's width or Gaussian area is implausible for a line
  // whose summed area stands out, the spread of a separate maximum's counts). A row whose width
  // comes from the counts has a Gaussian area that is not an estimate of its line's.
  enum class WidthFrom { library, counts };
  WidthFrom fwhm_from = WidthFrom::library;
  // The peak-shape fit of the row's region (see analysis/fit/.../peak_fit.hpp), in input
  // channels; NaN where the fit is off or its region was not fitted (fit_note says why).
  double fit_centroid_ch = NOT_KNOWN;
  double fit_centroid_sigma_ch = NOT_KNOWN;
  double fit_fwhm_ch = NOT_KNOWN;
  double fit_fwhm_sigma_ch = NOT_KNOWN;
  double fit_area_counts = NOT_KNOWN;
  double fit_area_sigma_counts = NOT_KNOWN;
  double fit_chi2_reduced = NOT_KNOWN;  // of the region's fit
  double fit_energy_kev = NOT_KNOWN;    // from the energy calibration, when there is one
  double fit_fwhm_kev = NOT_KNOWN;
  int64_t fit_left_ch = -1;  // the channels fitted, inclusive (-1: none)
  int64_t fit_right_ch = -1;
  std::string fit_note;  // why the region was not fitted; empty when it was (or the fit is off)
};

// Which of a row's two answers its consumers use (the rates, the energy calibration, the nuclide
// hints, the activities): the peak-shape fit's centroid and area where the row has a good fit,
// the summed list's otherwise. A good fit: the region was fitted and says nothing against it
// (fit_note empty), its model describes its counts (the reduced chi2 at most GOOD_FIT_CHI2_SDS of
// its standard deviations, sqrt(2 / channels of the region), above 1: a line shape the model lacks,
// a scintillator's, biases the centroid and the area more than summing does), the fitted centroid,
// FWHM and area are finite, and the centroid's and the area's standard deviations are finite and
// positive. net_area_counts stays the summed area either way.
inline constexpr double GOOD_FIT_CHI2_SDS = 3.0;
enum class ValuesFrom { summed, fit };
std::string_view values_from_name(ValuesFrom from) noexcept;  // "summed", "fit"
ValuesFrom values_from(const PeakRow& row) noexcept;

// A value to use with its standard deviation (NaN where not known).
struct UsedValue {
  double value = NOT_KNOWN;
  double sigma = NOT_KNOWN;
};
// The area: fit_area_counts or net_area_counts, with its sigma.
UsedValue area_to_use(const PeakRow& row) noexcept;
// The centroid (input channels): fit_centroid_ch with its sigma, or centroid_ch with
// (FWHM / 2.3548) / sqrt(net area), the sigma of a Gaussian's mean (NaN without a positive area
// and a finite width).
UsedValue centroid_to_use(const PeakRow& row) noexcept;
// The area over its sigma: the fitted area's, or the row's significance.
double significance_to_use(const PeakRow& row) noexcept;
// The energy of the centroid to use, where the list is calibrated.
double energy_to_use(const PeakRow& row) noexcept;
// The width stays the summed list's (fwhm_ch, fwhm_keV) for every consumer: the fitted FWHM is
// held near the detector's smooth width curve, while a peak's own width is what tells a
// photopeak from a broad hump or a blend, and sets how far a line may lie from it.

// An entry of the library's table that is not a row, with every reason that applies.
struct RejectedEntry {
  morvex::PeakEntry entry{};
  double centroid_ch = NOT_KNOWN;  // input channels (NaN when the centroid is not finite)
  std::vector<RejectReason> reasons;
  int32_t merged_into = -1;  // for RejectReason::merged: index of the row in PeakList::rows
  int64_t rebin = 1;         // input channels per library channel of the search that found it
};

// Where the detector's FWHM came from.
enum class FwhmSource { option, file, measured, none };
std::string_view fwhm_source_name(FwhmSource source) noexcept;

// What the search ran with, after resolution matching.
struct SearchSettings {
  int64_t rebin = 1;   // input channels summed into one library channel
  int64_t offset = 0;  // input channels skipped
  int32_t filter = 2;
  double factor = 4.0;
  int32_t first_library_ch = 0;  // the scan's range in library channels
  int32_t last_library_ch = 0;
  double detector_fwhm_ch = NOT_KNOWN;  // input channels, at the lines that set the summing
  double fwhm_at_ch = 0.0;              // the input channel where that width holds
  FwhmSource fwhm_source = FwhmSource::none;
  bool rebin_chosen = true;   // false: --rebin given
  bool filter_chosen = true;  // false: --filter given
  // Every summing factor searched, this search's first, when the lines' widening called for
  // more than one (see resolution.hpp); empty for one search.
  std::vector<int64_t> rebins;
};

struct PeakListOptions {
  // Requested range in input channels (inclusive); rows are kept by their centroid in it.
  std::optional<int64_t> first_ch;
  std::optional<int64_t> last_ch;
  std::optional<double> fwhm_ch;  // the detector's FWHM in input channels (overrides the file)
  int64_t rebin = 0;              // 0: chosen from the FWHM
  int64_t offset = 0;
  std::optional<int32_t> filter;  // 0..5; unset: chosen from the FWHM
  double factor = 4.0;
  // The detection criterion: a row is listed when its summed net area is at least this many
  // standard deviations (0 lists every row; the others go to PeakList::below_threshold).
  double detection_sigma = 3.0;
  // keV = c0 + c1 ch + ... for input channels; unset: the record's own calibration.
  std::optional<std::vector<double>> calibration;
  // The peak-shape fit of the rows (the fit_ fields, and shoulder rows); false keeps the summed
  // list alone, and its speed.
  bool fit = true;
  // The host's own fit of this record into the library's channels, if it has one: a fit at
  // full resolution from `offset` is taken in place of the search's own (the same counts, the
  // same warnings); any other is not used. It must outlive the call.
  const io::LibrarySpectrum* fitted = nullptr;
};

struct PeakList {
  std::vector<PeakRow> rows;  // by centroid, rising
  std::vector<RejectedEntry> rejected;
  // Rows whose net area stays below the detection criterion (PeakListOptions::detection_sigma
  // standard deviations): not lines a spectroscopist would list, kept for who wants them.
  std::vector<PeakRow> below_threshold;
  SearchSettings settings;
  std::vector<morvex::PeakEntry> library_table;  // the scan's table, as the library gave it
  // What the search noticed: fitting the spectrum into the library, the summing it chose, the
  // further searches the lines' widening called for.
  std::vector<Note> warnings;
  // Set when the search found no line: what it tried, what the data showed, what to try next.
  std::optional<Note> nothing_found;
  // Accepted entries whose centroid lies outside the requested range (not listed).
  int32_t outside_range = 0;
  double live_time_s = NOT_KNOWN;
  std::vector<double> calibration;  // keV for input channels; empty when none
  io::LibrarySpectrum library;      // the spectrum as the search saw it (after settings.rebin)
  int64_t input_channels = 0;
  bool shapes_fitted = false;  // the peak-shape fit ran (PeakListOptions::fit): the fit_ fields
  // The fitted model (continuum, steps and lines) and the background under its lines
  // (continuum and steps), per input channel, for drawing them over the counts: NaN outside the
  // fitted regions; empty without the fit.
  std::vector<double> fit_model;
  std::vector<double> fit_continuum;
};

// The peak list of one spectrum. Loads the spectrum into `lib` (with the summing that the
// resolution matching chooses) and leaves it there. Throws OptionError (option_rules.hpp) for an
// option that breaks its rule or cannot apply to this spectrum (an offset past its end), and
// std::invalid_argument for counts that are not finite.
PeakList find_peak_list(morvex::Library& lib, const io::SpectrumRecord& record,
                        const PeakListOptions& options = {});

// The steps of find_peak_list, for callers that drive them (and for tests).

// The library channel layout: where input channels land.
struct ChannelMap {
  int64_t rebin = 1;
  int64_t offset = 0;
  // Position in input channels of a (fractional) library position: the centre of the input
  // channels that library channel k sums stands at k.
  double input_position(double library_position) const noexcept;
  int64_t first_input_channel(int64_t library_channel) const noexcept;
  int64_t last_input_channel(int64_t library_channel) const noexcept;
  double library_position(double input_position) const noexcept;
};

// The summed region area over library channels left..right of `counts`, with a straight
// background from the mean counts of the three channels just outside each edge.
struct RegionArea {
  double gross = 0.0;
  double background = 0.0;
  double net = 0.0;
  double net_sigma = 0.0;
};
RegionArea region_area(std::span<const int32_t> counts, int64_t left, int64_t right) noexcept;

// Standard deviations by which each maximum of a region must stand above the lowest channel
// between it and its neighbouring maximum (and above the region's background) to be a line of
// its own.
inline constexpr double SEPARATE = 4.0;
// The part of the significance factor that the second, more sensitive scan runs at.
inline constexpr double SENSITIVE_PART = 0.75;
// Detector widths (FWHM) covered by the window of the sensitive scan's significance test, which
// is the row's region: two widths hold 98 % of a Gaussian line's counts and little more
// background than they must.
inline constexpr double WINDOW_WIDTHS = 2.0;
// Detector widths covered by the window whose counts above the background give the centroid of
// a line of the sensitive scan (nearly all of a line's counts).
inline constexpr double CENTROID_WIDTHS = 2.5;

// One line of a region that holds several separate maxima (library channels).
struct Component {
  int64_t top = 0;   // the channel of its maximum
  int64_t left = 0;  // its part of the region; a cut channel belongs to both sides
  int64_t right = 0;
  double net = 0.0;       // counts above the region's background in its part (cut: half)
  double centroid = 0.0;  // mean channel of those counts
  double fwhm = 0.0;      // 2 sqrt(2 ln 2) times their standard deviation
};
// The lines of region left..right of `counts`: the maxima that stand SEPARATE standard deviations
// above the region's straight background (from the three channels beside each edge) and above
// the lowest channel between each and the next (sqrt(top + lowest) being the deviation of their
// difference); a maximum that does not stand out from its neighbour that way is taken with the
// higher of the two. Fewer than two such maxima, or a part with no counts above the background:
// empty (the region is one line).
std::vector<Component> separate_maxima(std::span<const int32_t> counts, int64_t left,
                                       int64_t right);

// The window of `widths` times `fwhm` centred on `centroid` (library channels, its ends rounded
// to whole channels); nullopt for a window that is no part of the spectrum.
std::optional<std::pair<int64_t, int64_t>> line_window(std::span<const int32_t> counts,
                                                       double centroid, double fwhm,
                                                       double widths = WINDOW_WIDTHS) noexcept;
// The mean channel of the counts above region_area's straight background in a window of `widths`
// times `fwhm` centred on `centroid` (channels below the background left out); NaN when none is
// above.
double window_centroid(std::span<const int32_t> counts, double centroid, double fwhm,
                       double widths = CENTROID_WIDTHS) noexcept;

// What the quality rules weigh an entry against, beside the entry itself (library channels).
struct QualityInputs {
  double region_gross = 0.0;  // gross counts of the entry's region
  double summed_net = 0.0;    // its summed net area
  int64_t channels = 0;       // library channels that hold the spectrum
  // The widest FWHM a line can have here: three detector widths (NaN when the detector's width
  // is not known); any line is narrower than half its centroid's distance from channel 0.
  double detector_fwhm = NOT_KNOWN;
};
// The quality reasons that apply to one entry, in the order of RejectReason.
std::vector<RejectReason> quality_reasons(const morvex::PeakEntry& entry,
                                          const QualityInputs& inputs) noexcept;

// Merges rows that describe the same line (see the rule at the top); rows must be sorted by
// centroid. Returns the rows kept; the others are appended to `rejected` as merged.
std::vector<PeakRow> merge_rows(std::vector<PeakRow> rows, std::vector<RejectedEntry>& rejected);

// Rows (sorted, from one scan) whose library regions overlap, or whose background channels (the
// three beside each edge) lie in a neighbour's region, form a multiplet, measured over the union
// of their regions with one straight background from its edges. Neighbours that are resolved
// (centroids at least 1.5 of the wider FWHM apart, the valley between them at most half the
// lower line's height above that background) are cut apart at the valley, and each line of its
// own takes the net counts of its part. Lines that cannot be told apart share their part's net
// area in proportion to their Gaussian areas, the share's own uncertainty added to each sigma;
// when one line's share disagrees with its own counts (those above the background in its piece
// of the part, cut at the lowest channel between neighbouring centroids, a cut channel counted
// half to each side) by more than 20 % and three standard deviations, each line gets its own
// counts instead.
// Isolated rows keep their own areas.
void share_multiplet_areas(std::vector<PeakRow>& rows, std::span<const int32_t> counts,
                           double live_time_s);

}  // namespace morvex::analysis

#endif
