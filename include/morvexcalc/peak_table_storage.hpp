/**
 * @file morvexcalc/peak_table_storage.hpp
 * @brief Storage for the seven arrays of a peak table, sized by the scan's capacity rule.
 *
 * For C++ hosts: the routines themselves never allocate, they write into the spans of a
 * PeakTable. This type owns those arrays, in two blocks, and hands out the PeakTable view, the
 * C pointers of each array and the entries read back as PeakEntry records.
 */
#ifndef MORVEXCALC_PEAK_TABLE_STORAGE_HPP
#define MORVEXCALC_PEAK_TABLE_STORAGE_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc/peak_search.hpp"

namespace morvex {

/// The seven arrays of one peak table, each of size() entries.
class PeakTableStorage {
 public:
  /// The double arrays, in the order of ::peak()'s arguments.
  enum DoubleColumn : std::size_t { CENTROIDS, NET_AREAS, BACKGROUNDS, NET_SIGMAS, FWHMS };
  /// The integer arrays, in the order of ::peak()'s arguments.
  enum EdgeColumn : std::size_t { LEFT_EDGES, RIGHT_EDGES };

  /// Room for @p entries entries, each array filled with the fields of @p fill.
  explicit PeakTableStorage(std::size_t entries, const PeakEntry& fill = {})
      : entries_(entries), doubles_(5 * entries), edges_(2 * entries) {
    const double d[5] = {fill.centroid, fill.net_area, fill.background, fill.net_sigma, fill.fwhm};
    for (std::size_t c = 0; c < 5; ++c) {
      for (double& x : column(static_cast<DoubleColumn>(c))) x = d[c];
    }
    for (int32_t& x : column(LEFT_EDGES)) x = fill.left_edge;
    for (int32_t& x : column(RIGHT_EDGES)) x = fill.right_edge;
  }

  /// Room for every entry a scan with @p params may store: peak_table_capacity(params), that is
  /// max_peaks + 1, since the analysis that reaches max_peaks may store one entry more.
  static PeakTableStorage for_scan(const PeakSearchParams& params, const PeakEntry& fill = {}) {
    return PeakTableStorage(static_cast<std::size_t>(peak_table_capacity(params)), fill);
  }

  /// Entries in each array.
  std::size_t size() const noexcept { return entries_; }

  /// The whole table, as Library::peak() and Library::peak_find() write it.
  PeakTable table() noexcept { return table(entries_); }
  /// The first @p entries entries of each array (at most size()).
  PeakTable table(std::size_t entries) noexcept {
    const std::size_t n = entries < entries_ ? entries : entries_;
    return {column(CENTROIDS).first(n),  column(NET_AREAS).first(n), column(BACKGROUNDS).first(n),
            column(NET_SIGMAS).first(n), column(FWHMS).first(n),     column(LEFT_EDGES).first(n),
            column(RIGHT_EDGES).first(n)};
  }

  /// One double array; its data() is the pointer a C call takes.
  std::span<double> column(DoubleColumn c) noexcept {
    return std::span<double>(doubles_).subspan(c * entries_, entries_);
  }
  /// One double array, read-only.
  std::span<const double> column(DoubleColumn c) const noexcept {
    return std::span<const double>(doubles_).subspan(c * entries_, entries_);
  }
  /// One integer array; its data() is the pointer a C call takes.
  std::span<int32_t> column(EdgeColumn c) noexcept {
    return std::span<int32_t>(edges_).subspan(c * entries_, entries_);
  }
  /// One integer array, read-only.
  std::span<const int32_t> column(EdgeColumn c) const noexcept {
    return std::span<const int32_t>(edges_).subspan(c * entries_, entries_);
  }

  /// Entry @p k of the seven arrays (k < size()).
  PeakEntry entry(std::size_t k) const noexcept {
    return {column(CENTROIDS)[k],  column(NET_AREAS)[k], column(BACKGROUNDS)[k],
            column(NET_SIGMAS)[k], column(FWHMS)[k],     column(LEFT_EDGES)[k],
            column(RIGHT_EDGES)[k]};
  }

 private:
  std::size_t entries_;
  std::vector<double> doubles_;
  std::vector<int32_t> edges_;
};

}  // namespace morvex

#endif
