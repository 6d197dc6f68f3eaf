// Storage for the seven arrays of one peak table, seen either as the library's PeakTable or as
// the literal form's PeakArrays. Every entry starts at -7, so an entry nobody wrote shows.
#ifndef MORVEXCALC_TESTS_REFERENCE_PEAK_TABLE_ARRAYS_HPP
#define MORVEXCALC_TESTS_REFERENCE_PEAK_TABLE_ARRAYS_HPP

#include <cstdint>
#include <span>
#include <vector>

#include "morvexcalc/peak_search.hpp"
#include "reference/literal_rules.hpp"

namespace morvex::reference {

struct PeakTableArrays {
  explicit PeakTableArrays(std::size_t entries)
      : doubles(5 * entries, -7.0), edges(2 * entries, -7), size(entries) {}

  std::vector<double> doubles;  // centroids, net areas, backgrounds, net sigmas, fwhms
  std::vector<int32_t> edges;   // left edges, right edges
  std::size_t size;

  std::span<double> doubles_of(std::size_t array) {
    return std::span<double>(doubles).subspan(array * size, size);
  }
  std::span<int32_t> edges_of(std::size_t array) {
    return std::span<int32_t>(edges).subspan(array * size, size);
  }
  PeakTable lib() {
    return {doubles_of(0), doubles_of(1), doubles_of(2), doubles_of(3),
            doubles_of(4), edges_of(0),   edges_of(1)};
  }
  PeakArrays ref() {
    return {doubles_of(0).data(), doubles_of(1).data(), doubles_of(2).data(), doubles_of(3).data(),
            doubles_of(4).data(), edges_of(0).data(),   edges_of(1).data()};
  }
};

}  // namespace morvex::reference

#endif
