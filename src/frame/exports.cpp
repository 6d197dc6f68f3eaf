// The fifteen C exports. Each forwards to the one process-wide instance, which is the module
// storage the C interface speaks of: zero at load, constant-initialised, so loading runs no code.
// This file only adapts C pointers to the instance's spans and structs; it does no arithmetic.
#include <cstddef>

#include "morvexcalc.h"
#include "morvexcalc.hpp"

namespace {

constinit morvex::Library process_instance{};

// The C block of peak() and PeakSearchParams hold the same five doubles in the same order, and
// the indices of morvexcalc.h must not drift apart from the record.
constexpr std::size_t block_offset(int index) noexcept {
  return static_cast<std::size_t>(index) * sizeof(double);
}
static_assert(sizeof(morvex::PeakSearchParams) == block_offset(MORVEXCALC_PEAK_PARAM_COUNT));
static_assert(offsetof(morvex::PeakSearchParams, filter_type) ==
              block_offset(MORVEXCALC_PEAK_PARAM_FILTER_TYPE));
static_assert(offsetof(morvex::PeakSearchParams, first_channel) ==
              block_offset(MORVEXCALC_PEAK_PARAM_FIRST_CHANNEL));
static_assert(offsetof(morvex::PeakSearchParams, last_channel) ==
              block_offset(MORVEXCALC_PEAK_PARAM_LAST_CHANNEL));
static_assert(offsetof(morvex::PeakSearchParams, max_peaks) ==
              block_offset(MORVEXCALC_PEAK_PARAM_MAX_PEAKS));
static_assert(offsetof(morvex::PeakSearchParams, factor) ==
              block_offset(MORVEXCALC_PEAK_PARAM_FACTOR));

template <typename T>
std::span<T> array_of(T* data, std::size_t size) noexcept {
  return data == nullptr ? std::span<T>() : std::span<T>(data, size);
}

morvex::PeakTable table_of(std::size_t entries, double* centroids, double* net_areas,
                           double* backgrounds, double* net_sigmas, double* fwhms,
                           int32_t* left_edges, int32_t* right_edges) noexcept {
  return {array_of(centroids, entries),   array_of(net_areas, entries),
          array_of(backgrounds, entries), array_of(net_sigmas, entries),
          array_of(fwhms, entries),       array_of(left_edges, entries),
          array_of(right_edges, entries)};
}

template <typename T>
void put(T* out, T value) noexcept {
  if (out != nullptr) *out = value;
}

}  // namespace

extern "C" {

int32_t gch(int32_t ch) {
  return process_instance.gch(ch);
}

int32_t sendspc(int32_t ch, int32_t value) {
  return process_instance.sendspc(ch, value);
}

int32_t getspc(int32_t ch) {
  return process_instance.getspc(ch);
}

int32_t getCalcspc(int32_t ch) {
  return process_instance.getCalcspc(ch);
}

double peakfch(int32_t type, int32_t ch, int32_t y_m2, int32_t y_m1, int32_t y_0, int32_t y_p1,
               int32_t y_p2, int32_t y_p3) {
  return morvex::Library::peakfch(type, ch, y_m2, y_m1, y_0, y_p1, y_p2, y_p3);
}

int32_t smooth(int32_t type, int32_t width, int32_t last) {
  return process_instance.smooth(type, width, last);
}

int32_t peak(const double* params, double* centroids, double* net_areas, double* backgrounds,
             double* net_sigmas, double* fwhms, int32_t* left_edges, int32_t* right_edges) {
  if (params == nullptr) return process_instance.peak(nullptr, morvex::PeakTable{});
  const morvex::PeakSearchParams block{
      params[MORVEXCALC_PEAK_PARAM_FILTER_TYPE], params[MORVEXCALC_PEAK_PARAM_FIRST_CHANNEL],
      params[MORVEXCALC_PEAK_PARAM_LAST_CHANNEL], params[MORVEXCALC_PEAK_PARAM_MAX_PEAKS],
      params[MORVEXCALC_PEAK_PARAM_FACTOR]};
  const auto entries = static_cast<std::size_t>(morvex::peak_table_capacity(block));
  return process_instance.peak(block, table_of(entries, centroids, net_areas, backgrounds,
                                               net_sigmas, fwhms, left_edges, right_edges));
}

int32_t peak_find(int32_t channel, double* centroids, double* net_areas, double* backgrounds,
                  double* net_sigmas, double* fwhms, int32_t* left_edges, int32_t* right_edges) {
  const std::size_t entries = morvex::peak_find_capacity(process_instance.peak_search_state());
  return process_instance.peak_find(channel, table_of(entries, centroids, net_areas, backgrounds,
                                                      net_sigmas, fwhms, left_edges, right_edges));
}

int32_t comp(int32_t channel, double factor) {
  return process_instance.comp(channel, factor);
}

int32_t comp_fwhm(double centroid, int32_t channel, double count1, double count2, double count3,
                  double count4, double* fwhm, double* height, double* area) {
  const morvex::WidthFit fit =
      morvex::Library::comp_fwhm(centroid, channel, count1, count2, count3, count4);
  put(fwhm, fit.fwhm);
  put(height, fit.height);
  put(area, fit.area);
  return 0;
}

int32_t aroi(int32_t window, int32_t channel, int32_t last, int32_t* peak_channel, int32_t* left,
             int32_t* right, double* gauss_area, double* net_area, double* background, double* fwhm,
             double* net_sigma) {
  const morvex::RegionOfInterest roi = process_instance.aroi(window, channel, last);
  put(peak_channel, roi.peak_channel);
  put(left, roi.left);
  put(right, roi.right);
  put(gauss_area, roi.gauss_area);
  put(net_area, roi.net_area);
  put(background, roi.background);
  put(fwhm, roi.fwhm);
  put(net_sigma, roi.net_sigma);
  return roi.status;
}

int32_t naipeak(int32_t window, int32_t min_run, int32_t start, int32_t stop, int32_t* peaks) {
  const auto entries = static_cast<std::size_t>(morvex::naipeak_capacity(min_run, start, stop));
  return process_instance.naipeak(window, min_run, start, stop, array_of(peaks, entries));
}

int32_t fitdim(const double* x, const double* y, int32_t number, int32_t degree) {
  const std::size_t points = morvex::fit_point_count(number);
  return process_instance.fitdim(array_of(x, points), array_of(y, points), degree);
}

int32_t fitans(int32_t index, double* value) {
  const morvex::FitCoefficient coefficient = process_instance.fit_coefficient(index);
  put(value, coefficient.value);
  return coefficient.status;
}

int32_t fitLOG(const double* values, int32_t first, int32_t number) {
  // The values are indexed by abscissa: the run starts at values[first].
  const std::size_t used = morvex::log_fit_point_count(number);
  const std::span<const double> run = values == nullptr || used == 0
                                          ? std::span<const double>()
                                          : std::span<const double>(values + first, used);
  return process_instance.fitLOG(run, first);
}

}  // extern "C"
