#include "morvexcalc_analysis/photopeak_width.hpp"

#include <algorithm>
#include <limits>

namespace morvex::analysis {

double photopeak_width_limit(std::vector<double>& widths, bool squared) {
  if (widths.size() < PHOTOPEAK_MIN_PEAKS) return std::numeric_limits<double>::infinity();
  const auto quartile = widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 4);
  std::nth_element(widths.begin(), quartile, widths.end());
  const double factor =
      squared ? PHOTOPEAK_BROAD_FACTOR * PHOTOPEAK_BROAD_FACTOR : PHOTOPEAK_BROAD_FACTOR;
  return factor * *quartile;
}

}  // namespace morvex::analysis
