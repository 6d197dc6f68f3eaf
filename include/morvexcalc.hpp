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

/// The C++ interface: Library, the records it takes and hands back, and its state records.
namespace morvex {

/// Entries the derivative search may write for these arguments (see ::naipeak()): the size of
/// the peak list that Library::naipeak() fills.
constexpr int32_t naipeak_capacity(int32_t min_run, int32_t start, int32_t stop) noexcept {
  const int64_t lo = start < 0 ? 0 : start;
  const int64_t hi = stop > SPC_CHANNELS ? SPC_CHANNELS : stop;
  if (hi <= lo) return 0;
  const int64_t per_peak = (min_run < 0 ? 0 : static_cast<int64_t>(min_run)) + 2;
  return static_cast<int32_t>((hi - lo) / per_peak);
}

/// Entries each peak-table array needs for a scan with these parameters: max_peaks + 1.
int32_t peak_table_capacity(const PeakSearchParams& params) noexcept;

/// One independent instance of the library: both spectra and the state of every routine.
///
/// Each method does what the C function of the same name does (morvexcalc.h documents each
/// one), to the bit, on this instance's state alone. A new instance is in the state the shared
/// object has just after loading: every channel and all state 0. One thread at a time uses an
/// instance; different threads may use different instances at the same time.
class Library {
 public:
  /// An instance with every channel and all state at 0; no heap, no work at run time.
  constexpr Library() noexcept = default;

  /// @name Channel store
  /// No floating-point work, so no guard: each is one compare and one index.
  /// @{

  /// Channel @p ch of the input spectrum, as ::gch().
  int32_t gch(int32_t ch) const noexcept { return store_.read(ch); }
  /// Channel @p ch of the input spectrum, as ::getspc().
  int32_t getspc(int32_t ch) const noexcept { return store_.read(ch); }
  /// Channel @p ch of the calculated spectrum, as ::getCalcspc().
  int32_t getCalcspc(int32_t ch) const noexcept { return store_.read_calculated(ch); }
  /// Writes @p value into channel @p ch of the input spectrum and returns 0, as ::sendspc().
  int32_t sendspc(int32_t ch, int32_t value) noexcept {
    store_.write(ch, value);
    return 0;
  }
  /// Writes counts[i] into channel first + i for every i (channels outside 0..8191 dropped).
  void send_spectrum(std::span<const int32_t> counts, int32_t first = 0) noexcept;
  /// @}

  /// @name Smoothing
  /// @{

  /// Smooths the input spectrum into the calculated spectrum, as ::smooth().
  int32_t smooth(int32_t type, int32_t width, int32_t last) noexcept;
  /// @}

  /// @name Zero-area-filter peak search
  /// @{

  /// Filter response and significance threshold at one channel, as ::comp().
  int32_t comp(int32_t channel, double factor) noexcept;
  /// Scans a channel range into @p table and returns the number of entries stored, as ::peak();
  /// each array of the table needs peak_table_capacity() entries.
  int32_t peak(const PeakSearchParams& params, const PeakTable& table) noexcept;
  /// As peak(params, table), and with no parameter block (@p params null) nothing happens: the
  /// result is the count the last scan left, as ::peak() answers a null block.
  int32_t peak(const PeakSearchParams* params, const PeakTable& table) noexcept;
  /// One step of the peak scan, as ::peak_find(); only entry peak_search_state().peak_count of
  /// @p table can be written (size it with peak_find_capacity()).
  int32_t peak_find(int32_t channel, const PeakTable& table) noexcept;

  /// Derivative peak search, as ::naipeak(); writes at most peaks.size() channels (size it with
  /// naipeak_capacity()) and returns how many it wrote.
  int32_t naipeak(int32_t window, int32_t min_run, int32_t start, int32_t stop,
                  std::span<int32_t> peaks) noexcept;
  /// @}

  /// @name Peak shape and regions
  /// @{

  /// Gaussian width, height and area from four values, as ::comp_fwhm().
  static WidthFit comp_fwhm(double centroid, int32_t channel, double count1, double count2,
                            double count3, double count4) noexcept;
  /// The peak near @p channel and its region of interest, as ::aroi().
  RegionOfInterest aroi(int32_t window, int32_t channel, int32_t last) const noexcept;
  /// Centroid of a peak from the counts of six channels, as ::peakfch().
  static double peakfch(int32_t type, int32_t ch, int32_t y_m2, int32_t y_m1, int32_t y_0,
                        int32_t y_p1, int32_t y_p2, int32_t y_p3) noexcept;
  /// @}

  /// @name Least-squares fitting
  /// fitdim uses min(x.size(), y.size()) points; fitLOG uses the values run[i] at abscissas
  /// first + i (at most 4000 of them).
  /// @{

  /// Least-squares polynomial of degree @p degree through the points, as ::fitdim().
  int32_t fitdim(std::span<const double> x, std::span<const double> y, int32_t degree) noexcept;
  /// Coefficient @p index of the last fit, as ::fitans(); 0.0 for an index outside 0..16.
  double fitans(int32_t index) const noexcept;
  /// Coefficient @p index of the last fit with the status ::fitans() returns: -1 for an index
  /// outside 0..16.
  FitCoefficient fit_coefficient(int32_t index) const noexcept;
  /// Straight line through the base-10 logarithms of @p run, as ::fitLOG(); values past the
  /// first log_fit_point_count() are ignored.
  int32_t fitLOG(std::span<const double> run, int32_t first) noexcept;
  /// @}

  /// @name Read-only views of the state, for hosts that inspect it and for tests
  /// @{

  /// Both spectra.
  const ChannelStore& channel_store() const noexcept { return store_; }
  /// The smoothing window held for later smooth() calls.
  const SmoothWindow& smooth_window() const noexcept { return smooth_window_; }
  /// The state comp(), peak() and peak_find() share.
  const PeakSearchState& peak_search_state() const noexcept { return peak_search_; }
  /// The matrix of the last fit, which fitans() reads.
  const FitMatrix& fit_matrix() const noexcept { return fit_; }
  /// The abscissas of the last fitLOG() call.
  const LogFitX& log_fit_x() const noexcept { return log_fit_x_; }
  /// The base-10 logarithms of the last fitLOG() call.
  const LogFitY& log_fit_y() const noexcept { return log_fit_y_; }
  /// @}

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
