#include "peaks/zero_area_filter.hpp"

#include <cmath>
#include <cstdint>

#include "common/int32_arith.hpp"
#include "common/simd_dispatch.hpp"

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

namespace {

// The sum of a row's variance weights over the whole window (q[0] + 2 x the rest).
template <int32_t Type>
constexpr int64_t variance_weight_sum() noexcept {
  int64_t sum = FILTER_VARIANCE_WEIGHTS[Type][0];
  for (int32_t j = 1; j < FILTER_COEF_COUNTS[Type]; ++j) {
    sum += 2 * int64_t{FILTER_VARIANCE_WEIGHTS[Type][static_cast<std::size_t>(j)]};
  }
  return sum;
}

// One filter type with its coefficients as constants, written so that the compiler runs it over
// several channels per instruction: 32-bit products and sums wrap through uint32_t exactly as the
// scalar form's helpers do. With NarrowCounts, every count read is at most
// INT32_MAX / variance_weight_sum() in magnitude, so no variance product wraps and their 32-bit
// sum is the exact sum: converting it once gives the same double as adding the converted products
// one by one, for one conversion per channel instead of one per tap.
template <int32_t Type, bool NarrowCounts>
[[gnu::always_inline]] inline void zero_area_block_of_type(const int32_t* centre, int32_t count,
                                                           double factor, int32_t* responses,
                                                           uint8_t* significant) noexcept {
  constexpr auto& k = FILTER_COEFFICIENTS[Type];
  constexpr auto& q = FILTER_VARIANCE_WEIGHTS[Type];
  constexpr int32_t n = FILTER_COEF_COUNTS[Type];
  for (int32_t t = 0; t < count; ++t) {
    const auto c = static_cast<uint32_t>(centre[t]);
    uint32_t response = c * static_cast<uint32_t>(k[0]);
    uint32_t narrow_variance = c * static_cast<uint32_t>(q[0]);
    double variance = static_cast<double>(static_cast<int32_t>(narrow_variance));
    for (int32_t j = 1; j < n; ++j) {
      const auto upper = static_cast<uint32_t>(centre[t + j]);
      const auto lower = static_cast<uint32_t>(centre[t - j]);
      const auto kj = static_cast<uint32_t>(k[static_cast<std::size_t>(j)]);
      const auto qj = static_cast<uint32_t>(q[static_cast<std::size_t>(j)]);
      // Modulo 2^32 a product distributes over the sum: one multiplication serves both taps.
      response += (upper + lower) * kj;
      if constexpr (NarrowCounts) {
        narrow_variance += (upper + lower) * qj;
      } else {
        variance += static_cast<double>(static_cast<int32_t>(upper * qj)) +
                    static_cast<double>(static_cast<int32_t>(lower * qj));
      }
    }
    if constexpr (NarrowCounts) {
      variance = static_cast<double>(static_cast<int32_t>(narrow_variance));
    }
    const double threshold = 0.0 - std::sqrt(variance) * factor;
    const auto r = static_cast<int32_t>(response);
    responses[t] = r;
    significant[t] = static_cast<double>(r) < threshold ? 1 : 0;
  }
}

template <int32_t Type>
[[gnu::always_inline]] inline void zero_area_block_checked(const int32_t* centre, int32_t count,
                                                           double factor, int32_t* responses,
                                                           uint8_t* significant) noexcept {
  constexpr int32_t reach = FILTER_COEF_COUNTS[Type] - 1;
  constexpr auto bound = static_cast<int32_t>(INT32_MAX / variance_weight_sum<Type>());
  int32_t lowest = 0;
  int32_t highest = 0;
  for (int32_t t = -reach; t < count + reach; ++t) {
    lowest = centre[t] < lowest ? centre[t] : lowest;
    highest = centre[t] > highest ? centre[t] : highest;
  }
  if (lowest >= -bound && highest <= bound) {
    zero_area_block_of_type<Type, true>(centre, count, factor, responses, significant);
  } else {
    zero_area_block_of_type<Type, false>(centre, count, factor, responses, significant);
  }
}

[[gnu::always_inline]] inline void zero_area_block_body(const int32_t* centre, int32_t type,
                                                        int32_t count, double factor,
                                                        int32_t* responses,
                                                        uint8_t* significant) noexcept {
  switch (type) {
    case 0: zero_area_block_checked<0>(centre, count, factor, responses, significant); break;
    case 1: zero_area_block_checked<1>(centre, count, factor, responses, significant); break;
    case 2: zero_area_block_checked<2>(centre, count, factor, responses, significant); break;
    case 3: zero_area_block_checked<3>(centre, count, factor, responses, significant); break;
    case 4: zero_area_block_checked<4>(centre, count, factor, responses, significant); break;
    default: zero_area_block_checked<5>(centre, count, factor, responses, significant); break;
  }
}

void zero_area_block_baseline(const int32_t* centre, int32_t type, int32_t count, double factor,
                              int32_t* responses, uint8_t* significant) noexcept {
  zero_area_block_body(centre, type, count, factor, responses, significant);
}

#if defined(MORVEXCALC_HAVE_AVX2_PATH)
MORVEXCALC_TARGET_AVX2 void zero_area_block_avx2(const int32_t* centre, int32_t type, int32_t count,
                                                 double factor, int32_t* responses,
                                                 uint8_t* significant) noexcept {
  zero_area_block_body(centre, type, count, factor, responses, significant);
}
#endif

}  // namespace

void zero_area_block(const ChannelStore& store, int32_t filter_type, int64_t first, int32_t count,
                     double factor, int32_t* responses, uint8_t* significant) noexcept {
  const int32_t* centre = store.spc.data() + first;
#if defined(MORVEXCALC_HAVE_AVX2_PATH)
  if (active_simd_path() == SimdPath::Avx2) {
    zero_area_block_avx2(centre, filter_type, count, factor, responses, significant);
    return;
  }
#endif
  zero_area_block_baseline(centre, filter_type, count, factor, responses, significant);
}

}  // namespace morvex
