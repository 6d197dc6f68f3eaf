// Peak shape and regions: the Gaussian width fit, the automatic region of interest and the
// centroid estimators.
#ifndef MORVEXCALC_SHAPE_PEAK_SHAPE_HPP
#define MORVEXCALC_SHAPE_PEAK_SHAPE_HPP

#include <cstdint>

#include "morvexcalc/channel_store.hpp"
#include "morvexcalc/shape_results.hpp"

namespace morvex {

// Gaussian FWHM, height and area from four values at positions channel-1 .. channel+2.
// Pure: reads no channel and no state.
WidthFit comp_fwhm(double centroid, int32_t channel, double count1, double count2, double count3,
                   double count4) noexcept;

// Peak channel, region, areas, width and uncertainty near `channel`. Reads spc only.
RegionOfInterest aroi(const ChannelStore& store, int32_t window, int32_t channel,
                      int32_t last) noexcept;

// Centroid of a peak by one of four estimators. Pure.
double peakfch(int32_t type, int32_t ch, int32_t y_m2, int32_t y_m1, int32_t y_0, int32_t y_p1,
               int32_t y_p2, int32_t y_p3) noexcept;

}  // namespace morvex

#endif
