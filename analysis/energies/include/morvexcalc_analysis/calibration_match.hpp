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
//    resolves lines that narrow) nor, with four peaks or more, broader than three times the
//    lower quartile of the peaks' FWHM / sqrt(E + 100 keV) (a backscatter hump is no photopeak);
//    it then adds sqrt(intensity / strongest intensity of its
//    nuclide). A strong line (at least half of its nuclide's strongest) that falls inside the
//    spectrum but finds no peak takes half of that away. Lines closer together than the FWHM of
//    their peak count as one, at their intensity-weighted energy (the blend a detector sees),
//    except a line that lies nearer another peak: that peak is its own. The
//    best score wins; ties go to the smaller root-mean-square residual.
// 3. Refinement: the lines matched under the winner are fitted (channel -> keV) with the library's
//    fitdim, degree 1 or 2 (2 needs three matched lines, else 1 is used); the lines are matched
//    again under the fit, with the tolerance capped at four times the robust scatter of the
//    residuals (1.4826 x their median absolute value, at least twice min_tolerance_kev) once the
//    fit has two degrees of freedom, and the fit repeated until the matched set no longer
//    changes.
// 4. Acceptance. A refined solution is accepted only when
//    a. its residuals are consistent with the peaks' widths: with r_i the residual of a matched
//       line and w_i the FWHM of its peak in keV under the fit, the root mean square of r_i / w_i
//       is at most 0.25 and no |r_i| / w_i exceeds 0.5 (a reduced chi-square from the centroids'
//       counting errors alone is no test: it ignores the detector's own non-linearity, and is in
//       the hundreds for sound germanium calibrations); and
//    b. it predicts no strong line of a named source inside the spectrum where the counts show
//       none: every gamma line of at least half the intensity of its nuclide's (or series')
//       strongest line whose window (the line's channel +- one predicted FWHM, with a window as
//       wide on each side for the continuum) lies inside the spectrum is either matched or shows
//       a net excess of at least 2 standard deviations over the straight continuum through the
//       two side windows. The predicted FWHM is k sqrt(E), k the median FWHM / sqrt(E) of the
//       matched peaks. X-ray lines are exempt (absorbers in front of a detector stop them), as
//       are lines given by energy alone. Without counts, a strong line must be matched.
//       A fit with no degree of freedom (two lines for a straight line) tests nothing by its
//       residuals: such a solution must in addition keep those strong lines inside the
//       spectrum, not beyond its end. Strong lines below both the lowest matched line and
//       LOW_ENERGY_KEV are exempt: that is where absorbers and the threshold take lines away.
//    c. its lines' peaks do not contradict their intensities: of two matched lines of one
//       nuclide within a factor 2 in energy (where the efficiency differs little), the weaker
//       line's peak is at most MAX_INTENSITY_EXCESS times larger, against the stronger line's,
//       than their intensities say.
//    Solutions are tried in the order of their proposals' scores, distinct matchings only, up to
//    MAX_TRIED of them; the first accepted one is the answer. When none is accepted the
//    calibration is refused (CalibrationRefused) with the best candidates and why each failed.
// 5. The result carries every matched line with its residual, and the lines left unmatched.
//
// The gain of the result is the calibration's mean slope over the channels it was calibrated
// on, from the lowest to the highest matched centroid: (E(hi) - E(lo)) / (hi - lo) keV per
// channel. For a straight line that is a1 itself; for a quadratic it is a1 + a2 (lo + hi), the
// slope at the middle of that range. A detector whose straight line has an offset (a
// scintillator's threshold or pedestal, most often) has a gain that no line through the origin
// shows; for comparison with programs that fit a gain alone, the result also carries the gain
// through the origin: the least-squares slope of keV against channel with no offset,
// sum(E ch) / sum(ch^2) over the matched lines, unweighted.
#ifndef MORVEXCALC_ANALYSIS_CALIBRATION_MATCH_HPP
#define MORVEXCALC_ANALYSIS_CALIBRATION_MATCH_HPP

#include <span>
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
  double fwhm_kev = 0;      // the peak's FWHM under the calibration
  // Whose centroid the peak's is ("fit" or "summed", peak_list.hpp's values_from()); empty where
  // the peak list was not fitted.
  std::string values_from;
};

// Bounds of the acceptance rule (point 4 above).
constexpr double MAX_RMS_RESIDUAL_FWHM = 0.25;
constexpr double MAX_RESIDUAL_FWHM = 0.5;
constexpr double MIN_STRONG_LINE_FRACTION = 0.5;
constexpr double MIN_SHOWN_SIGMA = 2.0;
constexpr double MAX_INTENSITY_EXCESS = 10.0;
constexpr double LOW_ENERGY_KEV = 200.0;
constexpr size_t MAX_TRIED = 4;

// A solution that was tried and not accepted, and why.
struct RejectedCalibration {
  Calibration calibration;
  size_t matched = 0;
  double score = 0;
  double rms_residual_fwhm = 0;
  std::string reason;
};

struct CalibrationResult {
  Calibration calibration;
  PolynomialFit fit;
  int degree = 1;
  std::vector<MatchedLine> matched;           // by rising energy
  std::vector<ReferenceLine> unmatched;       // inside or outside the spectrum
  std::vector<std::string> notes;             // e.g. a degree lowered for lack of lines
  double score = 0;                           // the matching's score under the final fit
  double gain_kev_per_ch = 0;                 // mean slope over gain_from_ch .. gain_to_ch
  double gain_from_ch = 0;                    // lowest matched centroid
  double gain_to_ch = 0;                      // highest matched centroid
  double gain_through_origin_kev_per_ch = 0;  // sum(E ch) / sum(ch^2) over the matched lines
  double rms_residual_fwhm = 0;               // root mean square of residual / FWHM
  std::vector<RejectedCalibration> rejected;  // tried before this one, best first
};

// No solution passed the acceptance rule: what() names the best candidates and why each failed.
class CalibrationRefused : public CalibrationError {
 public:
  CalibrationRefused(const std::string& message, std::vector<RejectedCalibration> candidates)
      : CalibrationError(message), candidates_(std::move(candidates)) {}
  const std::vector<RejectedCalibration>& candidates() const noexcept { return candidates_; }

 private:
  std::vector<RejectedCalibration> candidates_;
};

// The text of a refusal: the best candidates (at most three) with their gains, offsets, matched
// lines and reasons.
std::string refusal_text(const std::vector<RejectedCalibration>& candidates);

// The mean slope of a calibration between two channels (its slope there when they coincide).
double mean_gain(const Calibration& calibration, double from_ch, double to_ch);

// counts: the spectrum the peaks come from, in the same channels, for the acceptance rule's look
// at lines without a peak (empty: a strong line must have a peak). Throws CalibrationError when
// fewer than two lines can be matched, naming what was tried, and for more than 1000 known
// lines; CalibrationRefused when no solution is accepted.
CalibrationResult match_calibration(morvex::Library& lib, const std::vector<CalibrationPeak>& peaks,
                                    const std::vector<ReferenceLine>& lines,
                                    const CalibrationOptions& options,
                                    std::span<const double> counts = {});

// Keeps from lines those that stand out: for each nuclide its lines of at least min_fraction of
// its strongest (lines without a nuclide are all kept).
std::vector<ReferenceLine> strong_lines(const std::vector<ReferenceLine>& lines,
                                        double min_fraction);

}  // namespace morvex::analysis

#endif
