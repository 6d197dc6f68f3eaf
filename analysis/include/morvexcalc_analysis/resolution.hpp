// Resolution matching: the detector's line width decides how many input channels the library
// sums into one and which filter it searches with, so that lines span what the filters are made
// (a FWHM of three to six library channels, where the four-point width fit sees the line's top)
// whatever the detector.
//
// The width comes from, in this order: the caller, the file's shape calibration (SPE
// $SHAPE_CAL, N42 FWHM coefficients in channels) where it agrees with the counts, or a measurement
// of the spectrum's own most significant lines at several summing factors (half-maximum widths read
// from the counts, not from the library's four-point fit, which cannot see lines far wider than its
// window).
//
// Lines of a scintillator widen with channel, about as the square root of the channel: one
// summing factor, chosen for the lines that set the width, sums the narrower lines of the lower
// channels until they sink into the continuum. When the chosen summing is above 1 and the
// width, from the file's shape calibration or measured (grown as the square root of the channel
// from where it was measured), falls by more than a factor 1.5 from that channel to a quarter of
// it, the spectrum is searched again at the summing factors for the widths at a half and at a
// quarter of that channel (those that still need summing and differ from the others). Each
// factor answers for the part of the spectrum whose expected width it suits best (the factor
// nearest, on a ratio scale, to the expected width over TARGET_LIBRARY_FWHM); the first factor
// answers everywhere. Rows of the searches whose centroids lie closer than half the larger FWHM
// are one line, and the row of the factor that suits its channel best is kept. Lines up to
// SUMMED_ABOVE channels wide (HPGe), --rebin, --filter and --fwhm keep one search.
#ifndef MORVEXCALC_ANALYSIS_RESOLUTION_HPP
#define MORVEXCALC_ANALYSIS_RESOLUTION_HPP

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc_analysis/peak_list.hpp"
#include "morvexcalc_io/channel_fit.hpp"
#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::analysis {

// FWHM in library channels that the summing aims at. Lines narrower than SUMMED_ABOVE input
// channels (HPGe) keep full resolution: the 13-point filter and the analysis' windows are made
// for widths up to there.
inline constexpr double TARGET_LIBRARY_FWHM = 3.0;
inline constexpr double SUMMED_ABOVE = 12.0;

// The file's shape calibration evaluated at an input channel; nullopt when the file has none or
// it gives no positive width there.
std::optional<double> file_fwhm(const io::SpectrumRecord& record, double input_channel);

// The half-maximum width in channels of the line near `position` in `counts`, above a
// background read beside it, starting from a first guess of the width; nullopt when no line
// stands out there.
std::optional<double> half_maximum_width(std::span<const int32_t> counts, double position,
                                         double first_width);

// A scan the library made: its parameters and the entries it stored.
struct LibraryScan {
  PeakSearchParams params{};
  int32_t found = 0;
  std::vector<PeakEntry> entries;
};

// What the width measurement already made of the record, carried to the searches so that each
// fit is made once per file and the full-resolution scan, where a search repeats it, once.
struct EarlierFits {
  // The host's own fit of the record, if it has one (io::fit_to_library with rebin 1, or chosen
  // as 1): used in place of a fit at full resolution from the same offset.
  const io::LibrarySpectrum* given = nullptr;
  io::LibrarySpectrum full;                 // the measurement's fit at full resolution, if any
  std::optional<LibraryScan> scan;          // its scan of `full`
  std::vector<io::LibrarySpectrum> summed;  // its fits at summing factors above 1
};

// The record in the library's channels, summing `rebin` from `offset`: the given fit where it is
// that fit (full resolution, the same offset and record length), else io::fit_to_library.
io::LibrarySpectrum fit_for_search(const io::SpectrumRecord& record, int64_t rebin, int64_t offset,
                                   const io::LibrarySpectrum* given);

// The detector's FWHM in input channels measured from the spectrum: the median half-maximum
// width of its most significant lines found at summing factors 1, 2, 4, ... 32. Uses `lib` as
// scratch; its fits, and its scan at full resolution, are left in `earlier` when given. nullopt
// when no line stands out at any factor.
struct MeasuredWidth {
  double fwhm_ch = 0.0;  // input channels
  double at_ch = 0.0;    // the input channel of the line that gave it
};
std::optional<MeasuredWidth> measure_fwhm(morvex::Library& lib, const io::SpectrumRecord& record,
                                          int64_t offset, EarlierFits* earlier = nullptr);

// The summing factor for a detector FWHM (input channels): the largest that leaves about
// TARGET_LIBRARY_FWHM library channels per FWHM, at least 1 and at least `smallest`.
int64_t rebin_for_fwhm(double fwhm_input_ch, int64_t smallest) noexcept;

// The filter for lines of this FWHM in library channels: the 7-, 9- or 13-point filter.
int32_t filter_for_fwhm(double fwhm_library_ch) noexcept;

// The resolution matching of find_peak_list: fills rebin, filter, detector_fwhm_ch and
// fwhm_source of the settings from the options and the record. A file's shape calibration is
// used only where its widths are positive and finite over the whole spectrum and agree within a
// factor 2 with the half-maximum widths of the spectrum's most significant lines; otherwise it
// is ignored (a note in `notes` says why) and the width is measured.
SearchSettings match_resolution(morvex::Library& lib, const io::SpectrumRecord& record,
                                const PeakListOptions& options, EarlierFits* earlier = nullptr,
                                std::vector<Note>* notes = nullptr);

// The detector's expected FWHM in input channels at an input channel: the file's shape
// calibration there, else the settings' width grown or shrunk as the square root of the channel
// from where it holds. NaN when no width is known.
double expected_fwhm(const io::SpectrumRecord& record, const SearchSettings& settings,
                     double input_channel);

// The further searches at narrower summing factors that the lines' widening calls for (see the
// rule at the top), each with its summing factor and filter; empty when one search suffices.
std::vector<SearchSettings> narrower_searches(const io::SpectrumRecord& record,
                                              const SearchSettings& settings);

// Of the searches' summing factors, the one that suits the expected width at an input channel.
int64_t suited_rebin(const io::SpectrumRecord& record, const SearchSettings& settings,
                     std::span<const int64_t> rebins, double input_channel);

}  // namespace morvex::analysis

#endif
