// Energies and nuclides over the peak list: a spectrum's calibration from known lines, nuclide
// hints for its rows, and its rows corrected by a background measurement. The tool's subcommands
// (calibrate, identify, peaks --background) and the Python module call these and only format
// what they return.
#ifndef MORVEXCALC_ANALYSIS_ENERGIES_HPP
#define MORVEXCALC_ANALYSIS_ENERGIES_HPP

#include <optional>
#include <string>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc_analysis/background.hpp"
#include "morvexcalc_analysis/calibration_match.hpp"
#include "morvexcalc_analysis/identification.hpp"
#include "morvexcalc_analysis/peak_list.hpp"
#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::analysis {

// The peak list's rows as the calibration matcher and the identification take them. A centroid's
// standard deviation is estimated as (FWHM / 2.3548) / sqrt(net area).
std::vector<CalibrationPeak> calibration_peaks(const PeakList& list);
std::vector<IdentifiedPeak> identified_peaks(const PeakList& list);

struct SpectrumCalibration {
  PeakList peaks;
  CalibrationResult result;
};
// Finds the peaks (the record's own calibration plays no part) and matches them to the lines
// (with the record's counts for the acceptance rule). When the peak list's own resolution
// matching yields no accepted calibration of at least MIN_SETTLED_LINES matched lines (and the
// caller fixed neither the summing nor the width), the search is repeated for detector widths of
// 2, 4, 8, ... 128 input channels and the accepted list whose matching scores best is kept: a
// calibration stands on the lines it explains. Throws CalibrationRefused when solutions were
// found but none was accepted (the candidates of every search, best score first), else
// CalibrationError when nothing can be matched.
constexpr size_t MIN_SETTLED_LINES = 3;
SpectrumCalibration calibrate_spectrum(morvex::Library& lib, const io::SpectrumRecord& record,
                                       const std::vector<ReferenceLine>& lines,
                                       const CalibrationOptions& calibration_options,
                                       const PeakListOptions& peak_options = {});

// The energy range the spectrum covers under its calibration (channels 0 .. n - 1).
IdentifyOptions identify_options_for(const PeakList& list);

// Ranks the candidates for a peak list with an energy calibration and writes each row's best
// hint into its `nuclide`. Throws CalibrationError when the list has no calibration.
std::vector<Candidate> identify_peaks(PeakList& list, const LineLibrary& library);

// One row's background correction. NaN fields where the region lies outside the background.
struct RowBackground {
  bool measured = false;
  BackgroundRegion region;  // the background's own counts in the row's region
  CorrectedArea corrected;  // the row's net area and rate less the scaled background
  // Where the row has a good fit (values_from()): its fitted area and the rate less the same
  // background, scaled by the row's fitted / summed area (the background's line has the
  // foreground line's shape); nullopt otherwise.
  std::optional<CorrectedArea> fitted;
};
struct BackgroundCorrection {
  std::vector<RowBackground> rows;  // one per row of the peak list, in order
  std::string how;                  // how the channels were matched
  double live_time_ratio = 0;       // foreground / background
  // The background in the foreground's input channels, scaled (BackgroundMatch::
  // scaled_counts_per_channel()): what a plot draws over the spectrum.
  std::vector<double> counts_per_channel;
};
// Measures every row's region in the background (the rows' edge windows: 3 library channels,
// i.e. 3 x the summing factor in input channels, the peak list's own rule). Rows whose regions
// overlap share the background of their joint region in proportion to their Gaussian areas, as
// the peak list shares their own area. The background's
// calibration is its record's; the foreground's is the list's. Throws BackgroundError when the two
// cannot be matched.
BackgroundCorrection subtract_background(const PeakList& list, const io::SpectrumRecord& foreground,
                                         const io::SpectrumRecord& background);

// Replaces each measured row's net area, its sigma, rate and significance by the corrected ones
// (the correction keeps the background's own figures), and where the row has a good fit its
// fitted area and sigma too, its rate then the corrected fitted area's; rows whose region the
// background does not cover keep their values.
void apply_background(PeakList& list, const BackgroundCorrection& correction);

// The spectrum of a file that the file itself marks as its background (an N42 measurement of
// class Background, say), or nullptr; `except` is the foreground, never its own background.
const io::SpectrumRecord* background_in_file(const io::SpectrumFile& file,
                                             const io::SpectrumRecord* except);

}  // namespace morvex::analysis

#endif
