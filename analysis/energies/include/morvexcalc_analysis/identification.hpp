// Nuclide hints: which nuclides of the line library explain a calibrated peak list.
//
// The score of a candidate (a nuclide standing alone, or a whole decay series counted together,
// each member's lines scaled by the fraction of the series' decays that reach it) is its
// consistency times the likelihood of its gain times the square root of its share:
// - Peaks broader than three times the lower quartile of the spectrum's FWHM / sqrt(E + 100 keV)
//   (with at least four peaks to judge by) are no photopeaks (a scintillator's backscatter hump,
//   the counts piled above its threshold): they match nothing and count nowhere.
// - A peak where a more significant peak's Compton backscatter lands, E / (1 + 2E / 511 keV),
//   within its own tolerance, is that line's scatter (a scintillator shows it as a peak): it too
//   matches nothing and counts nowhere.
// - Only the candidate's lines inside the spectrum's energy range count.
// - The candidate's lines share one gain g (a line at E is sought at g E): a calibration that is
//   off moves all lines alike. Tried: 1, and each gain that puts one of its lines on a peak
//   within the calibration's likely error (gain_error_per_resolution x the median FWHM / E of
//   the usable peaks, at most max_gain_error); kept: the best score. The gain's likelihood,
//   exp(-(ln g / that error)^2 / 2), is a factor of the score.
// - A line is matched by the peak nearest to g E within the tolerance (tolerance_fwhm x the
//   peak's FWHM, at least min_tolerance_kev) among peaks of at least min_significance standard
//   deviations. It adds to the consistency its intensity x exp(-z^2 / 2) x sqrt(min(1,
//   significance of the peak / a tenth of the significance of the spectrum's most significant
//   peak)), z being the distance of g E from the peak in standard deviations of the peak's shape
//   (FWHM / 2.3548): lines on the peaks a measurement is about count fully, a faint or distant
//   coincidence little. A gamma-ray line whose peak holds more than OVERSIZED_PEAK times what the
//   strongest matched line predicts for it (within a factor 3 in energy) lies on another line's
//   peak and is not matched.
// - A line that should be visible and is not takes its intensity from the consistency. It should
//   be visible when its expected significance, that of the candidate's strongest matched line
//   scaled by the ratio of the intensities, reaches 5 and its energy lies within a factor 3 of
//   that line's (where the detector's efficiency is comparable). X-ray lines never count as
//   missing: the absorbers in front of many detectors stop them; nor do lines within 1.5 FWHM
//   of a peak the candidate matched, which the detector does not part from it.
// - The consistency is divided by the summed intensity of the lines that decide (the weights,
//   which add up to 1): matched, missing, and the unseen gamma-ray lines stronger than every
//   matched one. A weaker line too faint or too far in energy to be seen is no evidence.
// - The share is the summed significance of the peaks the candidate matched over that of all
//   peaks of at least min_significance: a source explains most of what its spectrum shows, a
//   room line or a coincidence little.
// - A hint needs the candidate's strongest gamma-ray line (the annihilation line included) among
//   those it could show (inside the energy range, and not below the lowest usable peak less
//   twice its FWHM, where a detector's threshold hides lines) matched, and no line that should
//   be visible missing that is stronger than every line it matched: a nuclide whose strongest line
//   is absent is a coincidence of its weaker lines. Candidates that fail are no hints.
// - Evidence: every matched and missing line carries its expected rate (and net counts), that of
//   the candidate's strongest matched line scaled by the intensities, and each matched line its
//   peak's found rate (and counts).
// The score is the likelihood the candidates are ranked by. Candidates with a positive score
// are ranked by score, then by matched lines, then by the summed significance of their peaks;
// then a candidate that explains every peak another one matched, and more (its lines there
// expected at half their significance at least), moves before it when its score is at least
// half of the other's: a peak explained by the wider explanation is no evidence of its own.
// Features that are not nuclides (the annihilation line, lead fluorescence X-rays), and positron
// emitters matched by their 511 keV line alone, come after every other nuclide, since they say what
// else is there, not what the source is. A peak's hint is the nuclide of the best-ranked candidate
// that matched it (for a series, the member whose line it is).
#ifndef MORVEXCALC_ANALYSIS_IDENTIFICATION_HPP
#define MORVEXCALC_ANALYSIS_IDENTIFICATION_HPP

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "morvexcalc_analysis/line_library.hpp"

namespace morvex::analysis {

struct IdentifiedPeak {
  double energy_kev = 0;
  double fwhm_kev = 0;
  double significance = 0;
  double net_counts = std::numeric_limits<double>::quiet_NaN();
  double rate_cps = std::numeric_limits<double>::quiet_NaN();  // NaN without a live time
};

struct IdentifyOptions {
  double tolerance_fwhm = 0.6;
  double min_tolerance_kev = 0.5;
  double min_significance = 3.0;
  // The calibration's likely relative error: gain_error_per_resolution x the median FWHM / E
  // of the peaks, at most max_gain_error. A candidate's lines share one gain within it.
  double gain_error_per_resolution = 1.0;
  double max_gain_error = 0.06;
  double energy_min_kev = 0;  // the spectrum's energy range
  double energy_max_kev = 1e9;
};

struct CandidateLine {
  std::string nuclide;  // the member nuclide for a series
  double energy_kev = 0;
  double intensity_pct = 0;   // scaled by the series fraction
  bool annihilation = false;  // the 511 keV line of positron annihilation
  bool xray = false;          // an X-ray line (absorbers in front of a detector can hide it)
  double weight = 0;
  std::optional<size_t> peak;  // matched peak, index into the list given
  double peak_energy_kev = 0;
  double significance = 0;
  // The evidence: what the strongest matched line's peak and the intensities lead one to
  // expect, and what the matched peak holds (NaN where not known).
  double expected_counts = std::numeric_limits<double>::quiet_NaN();
  double expected_rate_cps = std::numeric_limits<double>::quiet_NaN();
  double found_counts = std::numeric_limits<double>::quiet_NaN();
  double found_rate_cps = std::numeric_limits<double>::quiet_NaN();
};

struct Candidate {
  std::string nuclide;  // nuclide or series name ("Cs-137", "Th-232")
  bool series = false;
  bool feature = false;    // not a nuclide: the annihilation line, lead X-rays
  double score = 0;        // consistency x sqrt(share)
  double consistency = 0;  // -1 .. 1
  double share = 0;        // 0 .. 1
  double gain = 1;         // peak energy / line energy that its lines share
  std::vector<CandidateLine> matched;
  std::vector<CandidateLine> missing;  // lines that should be visible and are not
};

// Candidates best first.
std::vector<Candidate> identify(const LineLibrary& library,
                                const std::vector<IdentifiedPeak>& peaks,
                                const IdentifyOptions& options);

// The hint of each peak (empty string where no candidate matched it).
std::vector<std::string> nuclide_hints(const std::vector<Candidate>& candidates, size_t peaks);

}  // namespace morvex::analysis

#endif
