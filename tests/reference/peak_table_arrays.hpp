// One peak table's storage, seen either as the library's PeakTable or as the literal form's
// PeakArrays. Every entry starts at -7, so an entry nobody wrote shows.
#ifndef MORVEXCALC_TESTS_REFERENCE_PEAK_TABLE_ARRAYS_HPP
#define MORVEXCALC_TESTS_REFERENCE_PEAK_TABLE_ARRAYS_HPP

#include <cstddef>

#include "morvexcalc/peak_table_storage.hpp"
#include "reference/literal_rules.hpp"

namespace morvex::reference {

struct PeakTableArrays : PeakTableStorage {
  explicit PeakTableArrays(std::size_t entries)
      : PeakTableStorage(entries, {-7.0, -7.0, -7.0, -7.0, -7.0, -7, -7}) {}

  PeakTable lib() { return table(); }
  PeakArrays ref() {
    return {column(CENTROIDS).data(),  column(NET_AREAS).data(), column(BACKGROUNDS).data(),
            column(NET_SIGMAS).data(), column(FWHMS).data(),     column(LEFT_EDGES).data(),
            column(RIGHT_EDGES).data()};
  }
};

}  // namespace morvex::reference

#endif
