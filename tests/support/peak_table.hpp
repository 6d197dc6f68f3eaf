// The seven caller-owned arrays of a peak table, each followed by guard entries, all filled with
// sentinels so that a test sees every entry the library wrote and any write past the end.
#ifndef MORVEXCALC_TESTS_PEAK_TABLE_HPP
#define MORVEXCALC_TESTS_PEAK_TABLE_HPP

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvexcalc/peak_search.hpp"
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

  // `entries` is the size the caller promises the library (max_peaks + 1 for a scan).
  explicit PeakTableBuffers(std::size_t entries)
      : entries_(entries),
        centroids_(entries + GUARD, DOUBLE_SENTINEL),
        net_areas_(entries + GUARD, DOUBLE_SENTINEL),
        backgrounds_(entries + GUARD, DOUBLE_SENTINEL),
        net_sigmas_(entries + GUARD, DOUBLE_SENTINEL),
        fwhms_(entries + GUARD, DOUBLE_SENTINEL),
        left_edges_(entries + GUARD, INT_SENTINEL),
        right_edges_(entries + GUARD, INT_SENTINEL) {}

  int32_t peak(Engine& engine, const ScanParams& params) {
    return engine.peak(params.data(), centroids_.data(), net_areas_.data(), backgrounds_.data(),
                       net_sigmas_.data(), fwhms_.data(), left_edges_.data(), right_edges_.data());
  }

  int32_t peak_find(Engine& engine, int32_t channel) {
    return engine.peak_find(channel, centroids_.data(), net_areas_.data(), backgrounds_.data(),
                            net_sigmas_.data(), fwhms_.data(), left_edges_.data(),
                            right_edges_.data());
  }

  PeakEntry entry(std::size_t k) const {
    return {centroids_.at(k), net_areas_.at(k),  backgrounds_.at(k), net_sigmas_.at(k),
            fwhms_.at(k),     left_edges_.at(k), right_edges_.at(k)};
  }

  // Every entry from `first` on, the guard entries included, still holds its sentinel.
  ::testing::AssertionResult untouched_from(std::size_t first) const {
    for (std::size_t k = first; k < entries_ + GUARD; ++k) {
      const bool doubles_kept =
          std::bit_cast<uint64_t>(centroids_[k]) == std::bit_cast<uint64_t>(DOUBLE_SENTINEL) &&
          std::bit_cast<uint64_t>(net_areas_[k]) == std::bit_cast<uint64_t>(DOUBLE_SENTINEL) &&
          std::bit_cast<uint64_t>(backgrounds_[k]) == std::bit_cast<uint64_t>(DOUBLE_SENTINEL) &&
          std::bit_cast<uint64_t>(net_sigmas_[k]) == std::bit_cast<uint64_t>(DOUBLE_SENTINEL) &&
          std::bit_cast<uint64_t>(fwhms_[k]) == std::bit_cast<uint64_t>(DOUBLE_SENTINEL);
      const bool ints_kept = left_edges_[k] == INT_SENTINEL && right_edges_[k] == INT_SENTINEL;
      if (!doubles_kept || !ints_kept) {
        return ::testing::AssertionFailure()
               << "entry " << k << " was written (promised size " << entries_ << ")";
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  std::size_t entries_;
  std::vector<double> centroids_;
  std::vector<double> net_areas_;
  std::vector<double> backgrounds_;
  std::vector<double> net_sigmas_;
  std::vector<double> fwhms_;
  std::vector<int32_t> left_edges_;
  std::vector<int32_t> right_edges_;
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
