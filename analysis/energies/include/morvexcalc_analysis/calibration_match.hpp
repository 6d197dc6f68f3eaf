// Finding a spectrum's energy calibration from known lines without knowing its gain first.
//
// The rule:
// 1. Proposals: every pair of the strongest peaks (by significance) against every pair of the
//    strongest lines, in the same order, gives a gain and an offset. Proposals with a gain that is
//    not positive, an offset beyond max(30 keV, 5 % of the highest line), or a full scale below
//    10 keV are dropped.
// 2. Score of a proposal: each line, strongest first, takes the unclaimed peak nearest to it in
//    energy if that peak lies within the tolerance (tolerance_fwhm x the peak's FWHM in keV, at
//    least min_tolerance_kev) and is not narrower than 0.1 keV under the proposal (no detector
//    resolves lines that narrow) nor, with three peaks or more, broader than three times the
//    lower quartile of the peaks' FWHM / sqrt(E + 100 keV) (a backscatter hump is no photopeak);
//    it then adds sqrt(intensity / strongest intensity of its
//    nuclide). A strong line (at least half of its nuclide's strongest) that falls inside the
//    spectrum but finds no peak takes half of that away. Lines closer together than the FWHM of
//    their peak count as one, at their intensity-weighted energy (the blend a detector sees). The
//    best score wins; ties go to the smaller root-mean-square residual.
// 3. Refinement: the lines matched under the winner are fitted (channel -> keV) with the library's
//    fitdim, degree 1 or 2 (2 needs three matched lines, else 1 is used); the lines are matched
//    again under the fit, with the tolerance capped at four times the robust scatter of the
//    residuals (1.4826 x their median absolute value, at least twice min_tolerance_kev) once the
//    fit has two degrees of freedom, and the fit repeated until the matched set no longer
//    changes.
// 4. The result carries every matched line with its residual, and the lines left unmatched.
//
// The gain of the result is the calibration's mean slope over the channels it was calibrated
// on, from the lowest to the highest matched centroid: (E(hi) - E(lo)) / (hi - lo) keV per
// channel. For a straight line that is a1 itself; for a quadratic it is a1 + a2 (lo + hi), the
// slope at the middle of that range. It is no ratio E / ch: a detector whose straight line has
// an offset (a scintillator's threshold or pedestal, most often) has a gain that no line
// through the origin shows.
#ifndef MORVEXCALC_ANALYSIS_CALIBRATION_MATCH_HPP
#define MORVEXCALC_ANALYSIS_CALIBRATION_MATCH_HPP

#include <string>
#include <vector>

#include "morvexcalc_analysis/calibration.hpp"

namespace morvex::analysis {

// A peak as the matcher needs it, in the input file's channels.
struct CalibrationPeak {
  double channel = 0;        // centroid
  double channel_sigma = 0;  // standard deviation of the centroid; 0: not known
  double fwhm_ch = 0;
  double area = 0;
  double significance = 0;  // net area over its standard deviation
};

struct CalibrationOptions {
  int degree = 1;
  double tolerance_fwhm = 0.5;
  double min_tolerance_kev = 0.3;
  size_t strongest_peaks = 16;
  size_t strongest_lines = 12;
  double channels = 8192;  // channels of the spectrum (lines beyond it are not expected)
};

struct MatchedLine {
  ReferenceLine line;     // the strongest line of its blend
  double energy_kev = 0;  // the blend's energy, fitted against
  size_t peak = 0;        // index into the peaks given
  double channel = 0;
  double fitted_kev = 0;    // the calibration at the channel
  double residual_kev = 0;  // fitted - energy
};

struct CalibrationResult {
  Calibration calibration;
  PolynomialFit fit;
  int degree = 1;
  std::vector<MatchedLine> matched;      // by rising energy
  std::vector<ReferenceLine> unmatched;  // inside or outside the spectrum
  std::vector<std::string> notes;        // e.g. a degree lowered for lack of lines
  double score = 0;                      // the matching's score under the final fit
  double gain_kev_per_ch = 0;            // mean slope over gain_from_ch .. gain_to_ch
  double gain_from_ch = 0;               // lowest matched centroid
  double gain_to_ch = 0;                 // highest matched centroid
};

// The mean slope of a calibration between two channels (its slope there when they coincide).
double mean_gain(const Calibration& calibration, double from_ch, double to_ch);

// Throws CalibrationError when fewer than two lines can be matched, naming what was tried, and
// for more than 1000 known lines.
CalibrationResult match_calibration(morvex::Library& lib, const std::vector<CalibrationPeak>& peaks,
                                    const std::vector<ReferenceLine>& lines,
                                    const CalibrationOptions& options);

// Keeps from lines those that stand out: for each nuclide its lines of at least min_fraction of
// its strongest (lines without a nuclide are all kept).
std::vector<ReferenceLine> strong_lines(const std::vector<ReferenceLine>& lines,
                                        double min_fraction);

}  // namespace morvex::analysis

#endif
