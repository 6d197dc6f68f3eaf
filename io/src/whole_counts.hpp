// The conversion of a block of counts to the library's whole counts, on each vector width the
// processor runs. fit_to_library() takes the widest; tests run every one on the same counts.
#ifndef MORVEXCALC_IO_WHOLE_COUNTS_HPP
#define MORVEXCALC_IO_WHOLE_COUNTS_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvex::io::detail {

// Converts count[0..n) to whole, each truncated toward zero (0 for one outside the signed 32-bit
// range or NaN); true when every count was whole and in range, so that the conversion is the
// count itself. n is a multiple of 8.
using WholeCounts = bool (*)(const double* count, int32_t* whole, size_t n) noexcept;

struct WholeCountsPath {
  const char* name;
  WholeCounts convert;
};

// The paths this processor and its operating system run, the narrowest first.
const std::vector<WholeCountsPath>& whole_counts_paths();

}  // namespace morvex::io::detail

#endif
