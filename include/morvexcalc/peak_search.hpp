/**
 * @file morvexcalc/peak_search.hpp
 * @brief The records of the zero-area-filter peak search: its state, its parameters and its
 * table.
 */
#ifndef MORVEXCALC_PEAK_SEARCH_HPP
#define MORVEXCALC_PEAK_SEARCH_HPP

#include <cstddef>
#include <cstdint>
#include <span>

namespace morvex {

/// Shared by the filter response, the scan and the analysis, and carried from call to call.
///
/// Never reset as a whole: each accepted scan clears its per-scan fields.
struct PeakSearchState {
  /// 1 while prev_channel holds a candidate the next call may analyse
  int32_t candidate_pending = 0;
  int32_t analysis_armed = 0;  ///< 0 until the first call of a scan that finds a pending candidate
  int32_t peak_count = 0;      ///< peaks stored by the current scan; index of the next entry
  int32_t response = 0;        ///< filter response at the channel last evaluated
  double variance = 0.0;       ///< Poisson variance of that response
  double threshold = 0.0;      ///< significance threshold at that channel
  int32_t filter_type = 0;     ///< row of the filter tables
  int32_t coef_count = 0;      ///< elements used from the row: 4, 5 or 7
  int32_t prev_response = 0;   ///< response recorded together with prev_channel
  int32_t prev_channel = 0;    ///< channel last recorded; the candidate while one is pending
};

/// The parameter block of a scan: five doubles, in this order (the block ::peak() reads).
struct PeakSearchParams {
  double filter_type = 0.0;    ///< 0..5, truncated toward zero
  double first_channel = 0.0;  ///< first channel tested, truncated
  double last_channel = 0.0;   ///< last channel tested (inclusive), truncated
  double max_peaks = 0.0;      ///< stored peaks at which the scan stops, truncated
  double factor = 0.0;         ///< significance, in standard deviations of the response
};
static_assert(sizeof(PeakSearchParams) == 5 * sizeof(double));

/// Entries each peak-table array needs for one step of the scan in this state: only entry
/// peak_count can be written, so peak_count + 1 (none while the count is negative).
constexpr std::size_t peak_find_capacity(const PeakSearchState& state) noexcept {
  return state.peak_count < 0 ? 0 : static_cast<std::size_t>(state.peak_count) + 1;
}

/// One stored peak, as entry k of the seven arrays of a PeakTable holds it.
struct PeakEntry {
  double centroid;     ///< channels
  double net_area;     ///< counts
  double background;   ///< counts
  double net_sigma;    ///< counts; 0 when the net area is not positive
  double fwhm;         ///< channels, from the net counts
  int32_t left_edge;   ///< channel
  int32_t right_edge;  ///< channel
};

/// Seven parallel arrays, one entry per stored peak.
///
/// A scan needs max_peaks + 1 entries in each; an entry beyond an array's size is not written
/// (the scan still counts it).
struct PeakTable {
  std::span<double> centroids;     ///< channels
  std::span<double> net_areas;     ///< counts
  std::span<double> backgrounds;   ///< counts
  std::span<double> net_sigmas;    ///< counts; 0 when the net area is not positive
  std::span<double> fwhms;         ///< channels, from the net counts
  std::span<int32_t> left_edges;   ///< channel
  std::span<int32_t> right_edges;  ///< channel
};

}  // namespace morvex

#endif
