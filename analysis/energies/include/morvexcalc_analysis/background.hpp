// Background subtraction: a peak's region measured again in a background spectrum, scaled by the
// ratio of the live times, and taken from the peak's net area and rate with the standard
// deviations combined.
//
// The region and its two edge windows are carried from the foreground's input channels into the
// background's: through the two energy calibrations when both have one (so spectra of different
// gain or length line up), else channel for channel when both hold the same number of channels,
// or by summing when one holds a whole multiple of the other's. Anything else is refused: there is
// no way to know which background channels a region stands for. Counts of partly covered channels
// count in proportion.
//
// In the background the region's net counts are its gross counts less a straight background
// through the mean densities of the two edge windows (each `edge` foreground channels wide, just
// outside the region): net = G - W (L / wL + R / wR) / 2, with W, wL, wR the widths in foreground
// channels, and var = G + (W / 2wL)^2 L + (W / 2wR)^2 R.
#ifndef MORVEXCALC_ANALYSIS_BACKGROUND_HPP
#define MORVEXCALC_ANALYSIS_BACKGROUND_HPP

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvexcalc_analysis/calibration.hpp"

namespace morvex::analysis {

class BackgroundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A spectrum in its own input channels.
struct MeasuredSpectrum {
  std::vector<double> counts;
  double live_time_s = 0;
  Calibration calibration;  // may be empty
};

struct BackgroundRegion {
  double net_counts = 0;  // in the background spectrum, unscaled
  double net_sigma = 0;
  double scale = 0;  // foreground live time / background live time
  double scaled_counts = 0;
  double scaled_sigma = 0;
};

struct CorrectedArea {
  double net_counts = 0;
  double net_sigma = 0;
  double rate_cps = 0;
  double rate_sigma_cps = 0;
};

class BackgroundMatch {
 public:
  // Throws BackgroundError when the two cannot be matched (no live time, channels that do not
  // correspond), saying why.
  BackgroundMatch(const MeasuredSpectrum& foreground, const MeasuredSpectrum& background);

  // The region left..right (inclusive, foreground input channels) with edge windows of `edge`
  // channels, measured in the background; nullopt when it falls outside the background spectrum.
  std::optional<BackgroundRegion> measure(int64_t left, int64_t right, int64_t edge) const;
  // The counts between the boundaries area_from..area_to (foreground input channels; channel c
  // spans c - 0.5 to c + 0.5), less the straight background through the means of the `edge`
  // channels just outside background_from..background_to, integrated over the same span, as
  // the peak list measures a line's part of a multiplet; nullopt outside the background.
  std::optional<BackgroundRegion> measure_part(double background_from, double background_to,
                                               double area_from, double area_to,
                                               int64_t edge) const;

  // How the channels were matched, for the notes of a result.
  const std::string& how() const noexcept { return how_; }

  // The background as the foreground's channels see it: its counts in each foreground input
  // channel, matched as the regions are and scaled by the live-time ratio, so that it can be
  // drawn over the foreground. NaN where the background does not reach.
  std::vector<double> scaled_counts_per_channel() const;

  // net - scaled background, variances added; the rate per foreground live second.
  CorrectedArea subtract(double net_counts, double net_sigma, const BackgroundRegion& region) const;

 private:
  // Background counts between two foreground channel boundaries; nullopt outside the background.
  std::optional<double> counts_between(double from, double to) const;
  std::optional<double> to_background(double foreground_channel) const;

  const MeasuredSpectrum& foreground_;
  const MeasuredSpectrum& background_;
  std::string how_;
  bool by_energy_ = false;
  double ratio_ = 1;  // background channels per foreground channel, when not by energy
};

}  // namespace morvex::analysis

#endif
