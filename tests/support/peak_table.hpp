// The seven caller-owned arrays of a peak table, each followed by guard entries, all filled with
// sentinels so that a test sees every entry the library wrote and any write past the end.
// The arrays are those of a PeakTableStorage with GUARD more entries than the caller promises.
#ifndef MORVEXCALC_TESTS_PEAK_TABLE_HPP
#define MORVEXCALC_TESTS_PEAK_TABLE_HPP

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "morvexcalc/peak_search.hpp"
#include "morvexcalc/peak_table_storage.hpp"
#include "support/engines.hpp"

namespace morvex::testing {

// One entry of the table, read back from the arrays.
using morvex::PeakEntry;

// The parameter block of a scan.
using ScanParams = std::array<double, 5>;

class PeakTableBuffers {
 public:
  static constexpr std::size_t GUARD = 3;
  static constexpr double DOUBLE_SENTINEL = -7.25e300;
  static constexpr int32_t INT_SENTINEL = -1234567;
  static constexpr PeakEntry SENTINEL_ENTRY{DOUBLE_SENTINEL, DOUBLE_SENTINEL, DOUBLE_SENTINEL,
                                            DOUBLE_SENTINEL, DOUBLE_SENTINEL, INT_SENTINEL,
                                            INT_SENTINEL};

  // `entries` is the size the caller promises the library (max_peaks + 1 for a scan).
  explicit PeakTableBuffers(std::size_t entries)
      : entries_(entries), storage_(entries + GUARD, SENTINEL_ENTRY) {}

  int32_t peak(Engine& engine, const ScanParams& params) {
    return engine.peak(params.data(), d(PeakTableStorage::CENTROIDS),
                       d(PeakTableStorage::NET_AREAS), d(PeakTableStorage::BACKGROUNDS),
                       d(PeakTableStorage::NET_SIGMAS), d(PeakTableStorage::FWHMS),
                       e(PeakTableStorage::LEFT_EDGES), e(PeakTableStorage::RIGHT_EDGES));
  }

  int32_t peak_find(Engine& engine, int32_t channel) {
    return engine.peak_find(channel, d(PeakTableStorage::CENTROIDS), d(PeakTableStorage::NET_AREAS),
                            d(PeakTableStorage::BACKGROUNDS), d(PeakTableStorage::NET_SIGMAS),
                            d(PeakTableStorage::FWHMS), e(PeakTableStorage::LEFT_EDGES),
                            e(PeakTableStorage::RIGHT_EDGES));
  }

  PeakEntry entry(std::size_t k) const {
    if (k >= storage_.size()) throw std::out_of_range("peak table entry");
    return storage_.entry(k);
  }

  // Every entry from `first` on, the guard entries included, still holds its sentinel.
  ::testing::AssertionResult untouched_from(std::size_t first) const {
    for (std::size_t k = first; k < storage_.size(); ++k) {
      const PeakEntry x = storage_.entry(k);
      const bool doubles_kept =
          bits(x.centroid) == bits(DOUBLE_SENTINEL) && bits(x.net_area) == bits(DOUBLE_SENTINEL) &&
          bits(x.background) == bits(DOUBLE_SENTINEL) &&
          bits(x.net_sigma) == bits(DOUBLE_SENTINEL) && bits(x.fwhm) == bits(DOUBLE_SENTINEL);
      const bool ints_kept = x.left_edge == INT_SENTINEL && x.right_edge == INT_SENTINEL;
      if (!doubles_kept || !ints_kept) {
        return ::testing::AssertionFailure()
               << "entry " << k << " was written (promised size " << entries_ << ")";
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  static uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }
  double* d(PeakTableStorage::DoubleColumn c) { return storage_.column(c).data(); }
  int32_t* e(PeakTableStorage::EdgeColumn c) { return storage_.column(c).data(); }

  std::size_t entries_;
  PeakTableStorage storage_;
};

// Bit-for-bit equality of two entries.
inline ::testing::AssertionResult same_entry(const PeakEntry& a, const PeakEntry& b) {
  const auto eq = [](double x, double y) {
    return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
  };
  if (eq(a.centroid, b.centroid) && eq(a.net_area, b.net_area) && eq(a.background, b.background) &&
      eq(a.net_sigma, b.net_sigma) && eq(a.fwhm, b.fwhm) && a.left_edge == b.left_edge &&
      a.right_edge == b.right_edge) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "entries differ: centroid " << a.centroid << " / " << b.centroid << ", net area "
         << a.net_area << " / " << b.net_area << ", background " << a.background << " / "
         << b.background << ", sigma " << a.net_sigma << " / " << b.net_sigma << ", fwhm " << a.fwhm
         << " / " << b.fwhm << ", edges " << a.left_edge << ".." << a.right_edge << " / "
         << b.left_edge << ".." << b.right_edge;
}

}  // namespace morvex::testing

#endif
