// Nuclide hints: which nuclides of the line library explain a calibrated peak list.
//
// The score of a candidate (a nuclide standing alone, or a whole decay series counted together,
// each member's lines scaled by the fraction of the series' decays that reach it) is its
// consistency times the square root of its share:
// - Peaks broader than three times the lower quartile of the spectrum's FWHM / sqrt(E + 100 keV)
//   (with at least four peaks to judge by) are no photopeaks (a scintillator's backscatter hump,
//   the counts piled above its threshold): they match nothing and count nowhere.
// - A peak where a more significant peak's Compton backscatter lands, E / (1 + 2E / 511 keV),
//   within its own tolerance, is that line's scatter (a scintillator shows it as a peak): it too
//   matches nothing and counts nowhere.
// - Only the candidate's lines inside the spectrum's energy range count. Each has the weight
//   w = intensity / (sum of the intensities of those lines), so the weights add up to 1.
// - A line is matched by the peak nearest to it within the tolerance (tolerance_fwhm x the peak's
//   FWHM, at least min_tolerance_kev) among peaks of at least min_significance standard
//   deviations. It adds to the consistency w x exp(-z^2 / 2) x sqrt(min(1, significance of the
//   peak / a tenth of the significance of the spectrum's most significant peak)), z being its
//   distance from the peak in standard deviations of the peak's shape (FWHM / 2.3548): lines
//   on the peaks a measurement is about count fully, a faint or distant coincidence little.
// - A line that should be visible and is not takes its w from the consistency. It should be
//   visible when its expected significance, that of the candidate's strongest matched line
//   scaled by the ratio of the intensities, reaches 5 and its energy lies within a factor 3 of
//   that line's (where the detector's efficiency is comparable). X-ray lines never count as
//   missing: the absorbers in front of many detectors stop them; nor do lines within 1.5 FWHM
//   of a peak the candidate matched, which the detector does not part from it.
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
// are ranked by score, then by matched lines, then by the summed
// significance of their peaks; features that are not nuclides (the annihilation line, lead
// fluorescence X-rays), and positron emitters matched by their 511 keV line alone, come after
// every other nuclide, since they say what else is there, not what the source is. A peak's hint
// is the nuclide of the best-ranked candidate that matched it (for a series, the member whose
// line it is).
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
