// morvex::Library: one instance of every state record, each method a routine applied to them.
// Every method that does floating-point work runs under a FloatEnvironmentGuard; the channel
// accessors do none and stay inline in the header.
#include <algorithm>
#include <functional>
#include <limits>

#include "common/float_environment.hpp"
#include "common/int32_arith.hpp"
#include "fit/least_squares.hpp"
#include "morvexcalc.hpp"
#include "peaks/peak_finding.hpp"
#include "peaks/zero_area_filter.hpp"
#include "shape/peak_shape.hpp"
#include "smooth/smoothing.hpp"

namespace morvex {

int32_t peak_table_capacity(const PeakSearchParams& params) noexcept {
  const FloatEnvironmentGuard guard;
  const int32_t max_peaks = trunc_to_int32(params.max_peaks);
  if (max_peaks < 0) return 1;
  return max_peaks == std::numeric_limits<int32_t>::max() ? max_peaks : max_peaks + 1;
}

void Library::send_spectrum(std::span<const int32_t> counts, int32_t first) noexcept {
  // Only the part of counts that lands in 0..8191 is written, in one copy. Counts that are this
  // instance's own input spectrum are copied one channel after the other, lowest first, as
  // separate writes would copy them.
  const int64_t begin = std::max<int64_t>(first, 0);
  const int64_t end =
      std::min<int64_t>(int64_t{first} + static_cast<int64_t>(counts.size()), SPC_CHANNELS);
  if (begin >= end) return;
  const int32_t* source = counts.data() + (begin - first);
  int32_t* dest = store_.spc.data() + begin;
  const auto n = static_cast<std::size_t>(end - begin);
  const std::less<const int32_t*> below;
  const bool overlaps = below(source, dest + n) && below(dest, source + n);
  if (overlaps) {
    for (std::size_t i = 0; i < n; ++i) dest[i] = source[i];
  } else {
    std::copy_n(source, n, dest);
  }
}

int32_t Library::smooth(int32_t type, int32_t width, int32_t last) noexcept {
  const FloatEnvironmentGuard guard;
  return morvex::smooth(store_, smooth_window_, type, width, last);
}

int32_t Library::comp(int32_t channel, double factor) noexcept {
  const FloatEnvironmentGuard guard;
  return morvex::comp(store_, peak_search_, channel, factor);
}

int32_t Library::peak(const PeakSearchParams& params, const PeakTable& table) noexcept {
  const FloatEnvironmentGuard guard;
  return morvex::peak(store_, peak_search_, fit_, params, table);
}

int32_t Library::peak(const PeakSearchParams* params, const PeakTable& table) noexcept {
  // No parameter block, no scan: the state stays as it is and the count of the last one stands.
  if (params == nullptr) return peak_search_.peak_count;
  return peak(*params, table);
}

int32_t Library::peak_find(int32_t channel, const PeakTable& table) noexcept {
  const FloatEnvironmentGuard guard;
  return morvex::peak_find(store_, peak_search_, fit_, channel, table);
}

int32_t Library::naipeak(int32_t window, int32_t min_run, int32_t start, int32_t stop,
                         std::span<int32_t> peaks) noexcept {
  const FloatEnvironmentGuard guard;
  return morvex::naipeak(store_, window, min_run, start, stop, peaks);
}

WidthFit Library::comp_fwhm(double centroid, int32_t channel, double count1, double count2,
                            double count3, double count4) noexcept {
  const FloatEnvironmentGuard guard;
  return morvex::comp_fwhm(centroid, channel, count1, count2, count3, count4);
}

RegionOfInterest Library::aroi(int32_t window, int32_t channel, int32_t last) const noexcept {
  const FloatEnvironmentGuard guard;
  return morvex::aroi(store_, window, channel, last);
}

double Library::peakfch(int32_t type, int32_t ch, int32_t y_m2, int32_t y_m1, int32_t y_0,
                        int32_t y_p1, int32_t y_p2, int32_t y_p3) noexcept {
  const FloatEnvironmentGuard guard;
  return morvex::peakfch(type, ch, y_m2, y_m1, y_0, y_p1, y_p2, y_p3);
}

int32_t Library::fitdim(std::span<const double> x, std::span<const double> y,
                        int32_t degree) noexcept {
  const FloatEnvironmentGuard guard;
  return morvex::fitdim(fit_, x, y, degree);
}

double Library::fitans(int32_t index) const noexcept {
  return morvex::fitans(fit_, index);
}

FitCoefficient Library::fit_coefficient(int32_t index) const noexcept {
  return morvex::fit_coefficient(fit_, index);
}

int32_t Library::fitLOG(std::span<const double> run, int32_t first) noexcept {
  const FloatEnvironmentGuard guard;
  return morvex::fitLOG(fit_, log_fit_x_, log_fit_y_, run, first);
}

}  // namespace morvex
