// Too broad to be a photopeak: a peak broader than PHOTOPEAK_BROAD_FACTOR x the lower quartile of
// the spectrum's widths (FWHM / sqrt(E + PHOTOPEAK_NOISE_KEV)) is a scintillator's backscatter
// hump or the counts piled above its threshold, not a line. With fewer than
// PHOTOPEAK_MIN_PEAKS widths to judge by there is no limit. The constant term stands for the
// electronic noise that dominates a germanium line at low energy.
#ifndef MORVEXCALC_ANALYSIS_PHOTOPEAK_WIDTH_HPP
#define MORVEXCALC_ANALYSIS_PHOTOPEAK_WIDTH_HPP

#include <cmath>
#include <cstddef>
#include <vector>

namespace morvex::analysis {

inline constexpr double PHOTOPEAK_BROAD_FACTOR = 3.0;
inline constexpr double PHOTOPEAK_NOISE_KEV = 100.0;
// With fewer the lower quartile is the narrowest peak alone, and one implausibly narrow peak
// would make every real line look broad.
inline constexpr size_t PHOTOPEAK_MIN_PEAKS = 4;

// A peak's width as the rule compares it; the caller checks that both are positive.
inline double photopeak_width(double energy_kev, double fwhm_kev) {
  return fwhm_kev / std::sqrt(energy_kev + PHOTOPEAK_NOISE_KEV);
}

// Its square: it orders peaks as the width does, with no square root per peak in a hot loop.
inline double photopeak_width_squared(double energy_kev, double fwhm_kev) {
  return fwhm_kev * fwhm_kev / (energy_kev + PHOTOPEAK_NOISE_KEV);
}

// The width above which a peak is too broad, from the spectrum's widths (squared widths when
// `squared`, the factor then squared too); infinity with fewer than PHOTOPEAK_MIN_PEAKS. The
// widths are reordered. A peak is too broad when its width is > the limit.
double photopeak_width_limit(std::vector<double>& widths, bool squared = false);

}  // namespace morvex::analysis

#endif
