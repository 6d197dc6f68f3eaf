#include "peaks/zero_area_filter.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "common/int32_arith.hpp"
#include "common/simd_dispatch.hpp"
#include "peaks/peak_lanes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The significance test at one channel, exactly as defined: r < 0 - sqrt(v) f, with its own
// roundings.
template <int32_t Type>
uint8_t exact_verdict(const int32_t* centre, double factor) noexcept {
  constexpr auto& k = FILTER_COEFFICIENTS[Type];
  constexpr auto& q = FILTER_VARIANCE_WEIGHTS[Type];
  uint32_t response = static_cast<uint32_t>(centre[0]) * static_cast<uint32_t>(k[0]);
  double variance = static_cast<double>(wrap_mul(centre[0], q[0]));
  for (int32_t j = 1; j < FILTER_COEF_COUNTS[Type]; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    response += (static_cast<uint32_t>(centre[j]) + static_cast<uint32_t>(centre[-j])) *
                static_cast<uint32_t>(k[jj]);
    variance += static_cast<double>(wrap_mul(centre[j], q[jj])) +
                static_cast<double>(wrap_mul(centre[-j], q[jj]));
  }
  const double threshold = 0.0 - std::sqrt(variance) * factor;
  return static_cast<double>(static_cast<int32_t>(response)) < threshold ? 1 : 0;
}

// The factors for which square_test_verdict() holds: 0, or 2^-400 <= f <= 2^400.
inline bool square_test_applies(double factor) noexcept {
  return factor == 0.0 || (factor >= 0x1p-400 && factor <= 0x1p400);
}

// The same test without the square root. With s = fl(sqrt(v)) and p = fl(s f), the threshold
// is -p and the channel is significant when a = -r exceeds p. For r >= 0 it never is (p >= 0 or
// NaN), nor for v < 0 (NaN threshold). Otherwise p^2 = v f^2 (1 + e) with |e| <= 4.01 u
// (u = 2^-53, two roundings, squared), and A = fl(a a), B = fl(fl(v f) f) carry at most 1 u and
// 2 u: with v a whole number (v >= 1, or 0) and f in range, v f^2 neither overflows nor
// underflows. So A > B (1 + 2^-40) proves a > p, and A < B (1 - 2^-40) proves a < p; only a
// channel between the two (in practice a^2 = v f^2 exactly, such as r = -300, v = 10000, f = 3)
// is left to the exact test, marked 2.
inline uint8_t square_test_verdict(int32_t r, double v, double f) noexcept {
  const double a = -static_cast<double>(r);
  const double aa = a * a;
  const double b = v * f * f;
  const bool surely_above = aa > b * (1.0 + 0x1p-40);
  const bool surely_below = aa < b * (1.0 - 0x1p-40);
  // Bitwise, not short-circuit: no branch, so the loop around it stays vectorised.
  const bool possible = (r < 0) & (v >= 0.0);
  const bool undecided = possible & !surely_above & !surely_below;
  return static_cast<uint8_t>(static_cast<uint8_t>(possible & surely_above) |
                              static_cast<uint8_t>(undecided << 1));
}

// One filter type with its coefficients as constants, written so that the compiler runs it over
// several channels per instruction: 32-bit products and sums wrap through uint32_t exactly as the
// scalar form's helpers do. With NarrowCounts, every count read is at most
// INT32_MAX / variance_weight_sum() in magnitude, so no variance product wraps and their 32-bit
// sum is the exact sum: converting it once gives the same double as adding the converted products
// one by one, for one conversion per channel instead of one per tap.
//
// With SquareTest (for a factor f that is 0 or lies in 2^-400 .. 2^400) the verdict comes without
// a square root for all but a few channels; see square_test_verdict(). Those few are marked 2
// and settled by exact_verdict() afterwards.
template <int32_t Type, bool NarrowCounts, bool SquareTest>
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
    const auto r = static_cast<int32_t>(response);
    responses[t] = r;
    if constexpr (SquareTest) {
      significant[t] = square_test_verdict(r, variance, factor);
    } else {
      const double threshold = 0.0 - std::sqrt(variance) * factor;
      significant[t] = static_cast<double>(r) < threshold ? 1 : 0;
    }
  }
  if constexpr (SquareTest) {
    for (int32_t t = 0; t < count; ++t) {
      if (significant[t] == 2) significant[t] = exact_verdict<Type>(centre + t, factor);
    }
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
  const bool narrow = lowest >= -bound && highest <= bound;
  if (square_test_applies(factor)) {
    if (narrow) {
      zero_area_block_of_type<Type, true, true>(centre, count, factor, responses, significant);
    } else {
      zero_area_block_of_type<Type, false, true>(centre, count, factor, responses, significant);
    }
  } else if (narrow) {
    zero_area_block_of_type<Type, true, false>(centre, count, factor, responses, significant);
  } else {
    zero_area_block_of_type<Type, false, false>(centre, count, factor, responses, significant);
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

MORVEXCALC_TARGET_AVX512 void zero_area_block_avx512(const int32_t* centre, int32_t type,
                                                     int32_t count, double factor,
                                                     int32_t* responses,
                                                     uint8_t* significant) noexcept {
  zero_area_block_body(centre, type, count, factor, responses, significant);
}
#endif

uint8_t exact_verdict_of(int32_t type, const int32_t* centre, double factor) noexcept {
  switch (type) {
    case 0: return exact_verdict<0>(centre, factor);
    case 1: return exact_verdict<1>(centre, factor);
    case 2: return exact_verdict<2>(centre, factor);
    case 3: return exact_verdict<3>(centre, factor);
    case 4: return exact_verdict<4>(centre, factor);
    default: return exact_verdict<5>(centre, factor);
  }
}

// The byte verdicts (0 or 1) of count channels as bits.
void pack_flags(const uint8_t* flags, int32_t count, uint64_t* words) noexcept {
  for (int32_t w = 0; w < bit_words(count); ++w) words[w] = 0;
  // Unsigned positions: a block is never longer than FILTER_BLOCK, and the compiler can see
  // that no position is negative.
  const uint32_t n = count > 0 ? static_cast<uint32_t>(count) : 0U;
  uint32_t t = 0;
#if defined(__SSE2__)
  const __m128i one = _mm_set1_epi8(1);
  for (; t + 16 <= n; t += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags + t));
    const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, one)));
    words[t / 64] |= static_cast<uint64_t>(bits) << (t % 64);
  }
#endif
  for (; t < n; ++t) words[t / 64] |= static_cast<uint64_t>(flags[t] == 1) << (t % 64);
}

#if defined(MORVEXCALC_HAVE_AVX2_PATH) || defined(MORVEXCALC_HAVE_SSE2_LANES)
// The lanes of a path: SSE2 for the baseline, AVX2 and AVX-512 for theirs.
bool lanes_of_path(SimdPath path, const int32_t* centre, int32_t type, int32_t count, float ff,
                   int32_t* responses, uint64_t* significant, uint64_t* undecided) noexcept {
  switch (path) {
#if defined(MORVEXCALC_HAVE_AVX2_PATH)
    case SimdPath::Avx512:
      return avx512::filter_lanes(type, centre, count, ff, responses, significant, undecided);
    case SimdPath::Avx2:
      return avx2::filter_lanes(type, centre, count, ff, responses, significant, undecided);
#endif
#if defined(MORVEXCALC_HAVE_SSE2_LANES)
    case SimdPath::Baseline:
      return sse2::filter_lanes(type, centre, count, ff, responses, significant, undecided);
#endif
    default:
      (void)centre, (void)type, (void)count, (void)ff, (void)responses, (void)significant,
          (void)undecided;
      return false;
  }
}
#endif

// The filter on whole registers with the single-precision test (peak_lanes.hpp), the few
// undecided channels settled by the exact test. Returns false when it does not apply.
bool zero_area_lanes(const int32_t* centre, int32_t type, int32_t count, double factor,
                     int32_t* responses, uint64_t* significant) noexcept {
#if defined(MORVEXCALC_HAVE_AVX2_PATH) || defined(MORVEXCALC_HAVE_SSE2_LANES)
  if (!lane_test_applies(factor)) return false;
  const auto ff = static_cast<float>(factor * factor);
  uint64_t undecided[bit_words(FILTER_BLOCK)];
  if (!lanes_of_path(active_simd_path(), centre, type, count, ff, responses, significant,
                     undecided))
    return false;
  for (int32_t w = 0; w < bit_words(count); ++w) {
    for (uint64_t bits = undecided[w]; bits != 0; bits &= bits - 1) {
      const int32_t t = w * 64 + std::countr_zero(bits);
      significant[w] |= static_cast<uint64_t>(exact_verdict_of(type, centre + t, factor))
                        << (t % 64);
    }
  }
  return true;
#else
  (void)centre, (void)type, (void)count, (void)factor, (void)responses, (void)significant;
  return false;
#endif
}

}  // namespace

void zero_area_block(const ChannelStore& store, int32_t filter_type, int64_t first, int32_t count,
                     double factor, int32_t* responses, uint64_t* significant) noexcept {
  const int32_t* centre = store.spc.data() + first;
  if (zero_area_lanes(centre, filter_type, count, factor, responses, significant)) return;
  uint8_t flags[FILTER_BLOCK];
  switch (active_simd_path()) {
#if defined(MORVEXCALC_HAVE_AVX2_PATH)
    case SimdPath::Avx512:
      zero_area_block_avx512(centre, filter_type, count, factor, responses, flags);
      break;
    case SimdPath::Avx2:
      zero_area_block_avx2(centre, filter_type, count, factor, responses, flags);
      break;
#endif
    default: zero_area_block_baseline(centre, filter_type, count, factor, responses, flags); break;
  }
  pack_flags(flags, count, significant);
}

}  // namespace morvex
