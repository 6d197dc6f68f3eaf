// Decay corrections of an activity: from a reference date to the start of a measurement, and the
// mean over the measurement's real time, with the relative uncertainty the half-life's own
// uncertainty gives them.
#ifndef MORVEXCALC_ANALYSIS_DECAY_HPP
#define MORVEXCALC_ANALYSIS_DECAY_HPP

namespace morvex::analysis {

struct DecayCorrection {
  // Activity at the start over activity at the reference date: exp(-lambda elapsed).
  double to_start = 1.0;
  // Decays during the count over activity at the start times the real time:
  // (1 - exp(-lambda T)) / (lambda T). A peak's counts over (live time x this) give the rate
  // the activity at the start would have given.
  double during_count = 1.0;
  // Relative standard uncertainty of to_start x during_count from the half-life's uncertainty
  // (0 when it is not known or the nuclide does not decay).
  double relative_sigma = 0.0;
  bool half_life_sigma_known = true;
};

// half_life_s NaN or infinite: no decay (factors 1). elapsed_s from the reference date to the
// start of the measurement (negative: the reference lies after the start); real_time_s >= 0.
DecayCorrection decay_correction(double half_life_s, double half_life_sigma_s, double elapsed_s,
                                 double real_time_s) noexcept;

}  // namespace morvex::analysis

#endif
