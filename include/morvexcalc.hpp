/**
 * @file morvexcalc.hpp
 * @brief The C++ interface of morvexcalc: any number of independent library instances.
 *
 * A morvex::Library holds what the C interface keeps process-wide: both spectra, the smoothing
 * window, the peak-search state and the fit matrix. Each instance is independent and lives
 * wherever the host puts it (about 130 KiB; no heap), so one instance per thread analyses in
 * parallel without locks. Each method does exactly what the C function of the same name in
 * morvexcalc.h does, to the bit; the C functions forward to one process-wide instance.
 *
 * Differences from the C interface: outputs that C returns through pointers come back as
 * values or small structs, and arrays are std::span. No write goes past a span's end.
 */
#ifndef MORVEXCALC_HPP
#define MORVEXCALC_HPP

#include <cstdint>
#include <span>

#include "morvexcalc/channel_store.hpp"
#include "morvexcalc/fit_matrix.hpp"
#include "morvexcalc/peak_search.hpp"
#include "morvexcalc/shape_results.hpp"
#include "morvexcalc/smooth_window.hpp"

namespace morvex {

/// Entries the derivative search may write for these arguments (see naipeak()).
constexpr int32_t naipeak_capacity(int32_t min_run, int32_t start, int32_t stop) noexcept {
  const int64_t lo = start < 0 ? 0 : start;
  const int64_t hi = stop > SPC_CHANNELS ? SPC_CHANNELS : stop;
  if (hi <= lo) return 0;
  const int64_t per_peak = (min_run < 0 ? 0 : static_cast<int64_t>(min_run)) + 2;
  return static_cast<int32_t>((hi - lo) / per_peak);
}

/// Entries each peak-table array needs for a scan with these parameters: max_peaks + 1.
int32_t peak_table_capacity(const PeakSearchParams& params) noexcept;

class Library {
 public:
  constexpr Library() noexcept = default;

  // Channel store. No floating-point work, so no guard: each is one compare and one index.
  int32_t gch(int32_t ch) const noexcept { return store_.read(ch); }
  int32_t getspc(int32_t ch) const noexcept { return store_.read(ch); }
  int32_t getCalcspc(int32_t ch) const noexcept { return store_.read_calculated(ch); }
  int32_t sendspc(int32_t ch, int32_t value) noexcept {
    store_.write(ch, value);
    return 0;
  }
  /// Writes counts[i] into channel first + i for every i (channels outside 0..8191 dropped).
  void send_spectrum(std::span<const int32_t> counts, int32_t first = 0) noexcept;

  // Smoothing.
  int32_t smooth(int32_t type, int32_t width, int32_t last) noexcept;

  // Zero-area-filter peak search.
  int32_t comp(int32_t channel, double factor) noexcept;
  int32_t peak(const PeakSearchParams& params, const PeakTable& table) noexcept;
  int32_t peak_find(int32_t channel, const PeakTable& table) noexcept;

  // Derivative peak search; writes at most peaks.size() channels (size it with
  // naipeak_capacity()) and returns how many it wrote.
  int32_t naipeak(int32_t window, int32_t min_run, int32_t start, int32_t stop,
                  std::span<int32_t> peaks) noexcept;

  // Peak shape and regions.
  static WidthFit comp_fwhm(double centroid, int32_t channel, double count1, double count2,
                            double count3, double count4) noexcept;
  RegionOfInterest aroi(int32_t window, int32_t channel, int32_t last) const noexcept;
  static double peakfch(int32_t type, int32_t ch, int32_t y_m2, int32_t y_m1, int32_t y_0,
                        int32_t y_p1, int32_t y_p2, int32_t y_p3) noexcept;

  // Least-squares fitting. fitdim uses min(x.size(), y.size()) points; fitLOG uses the
  // values run[i] at abscissas first + i (at most 4000 of them).
  int32_t fitdim(std::span<const double> x, std::span<const double> y, int32_t degree) noexcept;
  double fitans(int32_t index) const noexcept;
  int32_t fitLOG(std::span<const double> run, int32_t first) noexcept;

  // Read-only views of the state, for hosts that inspect it and for tests.
  const ChannelStore& channel_store() const noexcept { return store_; }
  const SmoothWindow& smooth_window() const noexcept { return smooth_window_; }
  const PeakSearchState& peak_search_state() const noexcept { return peak_search_; }
  const FitMatrix& fit_matrix() const noexcept { return fit_; }
  const LogFitX& log_fit_x() const noexcept { return log_fit_x_; }
  const LogFitY& log_fit_y() const noexcept { return log_fit_y_; }

 private:
  ChannelStore store_{};
  SmoothWindow smooth_window_{};
  PeakSearchState peak_search_{};
  FitMatrix fit_{};
  LogFitX log_fit_x_{};
  LogFitY log_fit_y_{};
};

}  // namespace morvex

#endif
