#include "peaks/zero_area_filter.hpp"

#include <cmath>

#include "common/int32_arith.hpp"

namespace morvex {

int32_t comp(const ChannelStore& store, PeakSearchState& state, int64_t channel,
             double factor) noexcept {
  int32_t response = 0;
  double variance = 0.0;
  // A type outside the tables (left by a rejected scan) weighs every channel 0.
  if (state.filter_type >= 0 && state.filter_type < FILTER_TYPES) {
    const auto t = static_cast<std::size_t>(state.filter_type);
    const auto& k = FILTER_COEFFICIENTS[t];
    const auto& q = FILTER_VARIANCE_WEIGHTS[t];
    const int32_t n =
        state.coef_count < FILTER_MAX_COEFFICIENTS ? state.coef_count : FILTER_MAX_COEFFICIENTS;
    const int32_t centre = store.read(channel);
    response = wrap_mul(centre, k[0]);
    variance = static_cast<double>(wrap_mul(centre, q[0]));
    for (int32_t j = 1; j < n; ++j) {
      const auto jj = static_cast<std::size_t>(j);
      const int32_t upper = store.read(channel + j);
      const int32_t lower = store.read(channel - j);
      response = wrap_add(response, wrap_mul(upper, k[jj]));
      response = wrap_add(response, wrap_mul(lower, k[jj]));
      variance = static_cast<double>(wrap_mul(upper, q[jj])) + variance;
      variance = static_cast<double>(wrap_mul(lower, q[jj])) + variance;
    }
  }
  state.response = response;
  state.variance = variance;
  state.threshold = 0.0 - std::sqrt(variance) * factor;
  return 0;
}

}  // namespace morvex
