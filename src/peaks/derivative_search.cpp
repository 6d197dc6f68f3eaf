#include <algorithm>
#include <bit>

#include "common/int32_arith.hpp"
#include "common/simd_dispatch.hpp"
#include "peaks/peak_finding.hpp"
#include "peaks/peak_lanes.hpp"

namespace morvex {
namespace {

// D(x) = sum_k k (spc[x+k] - spc[x-k]), k = 1..h, each term a 32-bit integer and the running sum
// single precision, rounded once after each term is added (the term itself enters exactly).
// Beyond k = max(x, 8191 - x) both channels lie outside the spectrum and every term is 0, which
// leaves a float sum as it is, so the loop stops there whatever h is.
float derivative_at(const ChannelStore& store, int64_t x, int32_t h) noexcept {
  const int64_t reach = std::max(x, int64_t{SPC_CHANNELS} - 1 - x);
  const int64_t terms = std::min<int64_t>(h, reach);
  float sum = 0.0f;
  for (int64_t k = 1; k <= terms; ++k) {
    const int32_t difference = wrap_sub(store.read(x + k), store.read(x - k));
    const int32_t term = wrap_mul(static_cast<int32_t>(k), difference);
    sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(term));
  }
  return sum;
}

// The largest count in x-10 .. x+9, the first on a tie. The running maximum starts at 0 with
// channel 0, and is held in single precision while each count is compared exactly.
int32_t peak_channel_near(const ChannelStore& store, int64_t x) noexcept {
  // Inside the spectrum, with no count above 2^24 (each is then a float, so the stored maximum
  // is exact): the first channel of the largest count if that is positive, else channel 0.
  if (x - 10 >= 0 && x + 9 <= SPC_CHANNELS - 1) {
    const int32_t* window = store.spc.data() + (x - 10);
#if defined(MORVEXCALC_HAVE_AVX2_PATH)
    const SimdPath path = active_simd_path();
    if (path != SimdPath::Baseline) {
      const int32_t offset =
          path == SimdPath::Avx512 ? avx512::window_peak(window) : avx2::window_peak(window);
      if (offset >= 0) return wrap_to_int32(x - 10 + offset);
      if (offset == -1) return 0;
    }
#endif
    int32_t largest = 0;
    for (int32_t i = 0; i < 20; ++i) largest = std::max(largest, window[i]);
    if (largest <= (1 << 24)) {
      if (largest <= 0) return 0;
      int32_t i = 0;
      while (window[i] != largest) ++i;
      return wrap_to_int32(x - 10 + i);
    }
  }
  float maximum = 0.0f;
  int64_t position = 0;
  for (int64_t y = x - 10; y <= x + 9; ++y) {
    const int32_t count = store.read(y);
    if (static_cast<double>(count) > static_cast<double>(maximum)) {
      maximum = static_cast<float>(count);
      position = y;
    }
  }
  return wrap_to_int32(position);
}

// ---- Blocks of channels at once -------------------------------------------------------------

constexpr int32_t DERIVATIVE_BLOCK = 256;
// Longer windows go channel by channel: their blocks would read far outside the block's span.
constexpr int32_t BLOCK_MAX_HALF_WIDTH = 64;

// D(x) for x = first .. first + count - 1, all of whose windows lie inside the spectrum, term
// by term over the whole block: each channel's sum still takes its terms in order of distance,
// rounded to single precision after each, so every lane holds exactly what derivative_at() gives.
// The sum of a float and a 32-bit integer is exact in double before its one rounding to float.
//
// With SmallTerms every term lies within 2^24 in magnitude, so it is itself a float: a float
// addition then rounds the same exact sum once, and the block runs in single precision.
template <bool SmallTerms>
[[gnu::always_inline]] inline void derivative_block_of(const int32_t* centre, int32_t count,
                                                       int32_t h, float* sums) noexcept {
  for (int32_t t = 0; t < count; ++t) sums[t] = 0.0f;
  for (int32_t k = 1; k <= h; ++k) {
    const auto weight = static_cast<uint32_t>(k);
    for (int32_t t = 0; t < count; ++t) {
      const uint32_t difference =
          static_cast<uint32_t>(centre[t + k]) - static_cast<uint32_t>(centre[t - k]);
      const auto term = static_cast<int32_t>(weight * difference);
      if constexpr (SmallTerms) {
        sums[t] = sums[t] + static_cast<float>(term);
      } else {
        sums[t] = static_cast<float>(static_cast<double>(sums[t]) + static_cast<double>(term));
      }
    }
  }
}

// Returns whether the terms were small; every sum is then at most 64 x 2^24 in magnitude.
[[gnu::always_inline]] inline bool derivative_block_body(const int32_t* spc, int64_t first,
                                                         int32_t count, int32_t h,
                                                         float* sums) noexcept {
  const int32_t* centre = spc + first;
  const int32_t* read = centre - h;
  const int32_t reads = count + 2 * h;
  int32_t lowest = read[0];
  int32_t highest = read[0];
  for (int32_t i = 0; i < reads; ++i) {
    lowest = read[i] < lowest ? read[i] : lowest;
    highest = read[i] > highest ? read[i] : highest;
  }
  // |k (u - l)| <= h (highest - lowest), formed without overflow.
  const bool small = (int64_t{highest} - lowest) * h <= (int64_t{1} << 24);
  if (small) {
    derivative_block_of<true>(centre, count, h, sums);
  } else {
    derivative_block_of<false>(centre, count, h, sums);
  }
  return small;
}

bool derivative_block_baseline(const int32_t* spc, int64_t first, int32_t count, int32_t h,
                               float* sums) noexcept {
  return derivative_block_body(spc, first, count, h, sums);
}

#if defined(MORVEXCALC_HAVE_AVX2_PATH)
MORVEXCALC_TARGET_AVX2 bool derivative_block_avx2(const int32_t* spc, int64_t first, int32_t count,
                                                  int32_t h, float* sums) noexcept {
  return derivative_block_body(spc, first, count, h, sums);
}

MORVEXCALC_TARGET_AVX512 bool derivative_block_avx512(const int32_t* spc, int64_t first,
                                                      int32_t count, int32_t h,
                                                      float* sums) noexcept {
  return derivative_block_body(spc, first, count, h, sums);
}
#endif

// D(x) for a block of channels, by blocks where the windows allow it, else channel by channel.
// Returns whether every sum is known to lie well inside the 32-bit range.
bool derivatives(const ChannelStore& store, int64_t first, int32_t count, int32_t h,
                 float* sums) noexcept {
  const bool inside =
      h <= BLOCK_MAX_HALF_WIDTH && first - h >= 0 && first + count - 1 + h <= SPC_CHANNELS - 1;
  if (h <= 0 || !inside) {
    for (int32_t t = 0; t < count; ++t) sums[t] = derivative_at(store, first + t, h);
    return h <= 0;
  }
  switch (active_simd_path()) {
#if defined(MORVEXCALC_HAVE_AVX2_PATH)
    case SimdPath::Avx512: return derivative_block_avx512(store.spc.data(), first, count, h, sums);
    case SimdPath::Avx2: return derivative_block_avx2(store.spc.data(), first, count, h, sums);
#endif
    default: return derivative_block_baseline(store.spc.data(), first, count, h, sums);
  }
}

// D(x) for x = first .. first + count - 1 (count <= DERIVATIVE_BLOCK) truncated into out, and
// bit t of positive[] set when D(first + t) > 0.
void derivatives_with_signs(const ChannelStore& store, int64_t first, int32_t count, int32_t h,
                            int32_t* out, uint64_t* positive) noexcept {
#if defined(MORVEXCALC_HAVE_AVX2_PATH)
  const SimdPath path = active_simd_path();
  const bool inside = h >= 1 && h <= BLOCK_MAX_HALF_WIDTH && first - h >= 0 &&
                      first + count - 1 + h <= SPC_CHANNELS - 1;
  if (inside && path != SimdPath::Baseline) {
    const int32_t* centre = store.spc.data() + first;
    const bool done = path == SimdPath::Avx512
                          ? avx512::derivative_lanes(centre, count, h, out, positive)
                          : avx2::derivative_lanes(centre, count, h, out, positive);
    if (done) return;
  }
#endif
  float sums[DERIVATIVE_BLOCK];
  if (derivatives(store, first, count, h, sums)) {
    for (int32_t t = 0; t < count; ++t) out[t] = static_cast<int32_t>(sums[t]);
  } else {
    for (int32_t t = 0; t < count; ++t) out[t] = trunc_to_int32(static_cast<double>(sums[t]));
  }
  for (int32_t word = 0; word * 64 < count; ++word) {
    const int32_t valid = std::min(64, count - word * 64);
    uint64_t bits = 0;
    for (int32_t b = 0; b < valid; ++b) {
      bits |= static_cast<uint64_t>(sums[word * 64 + b] > 0.0f) << b;
    }
    positive[word] = bits;
  }
}

// The channel-by-channel scan between words: the length of the current run of positive derivatives
// (its rising flag is set exactly while this is above 0).
struct RiseScan {
  int64_t run = 0;
};

// The same scan over up to 64 channels at once, without a branch per channel. Bit t of
// `positive` says D(x0 + t) > 0. A channel whose D is not positive ends a rise when the channel
// before it (at bit 0: the previous word's last) was positive; the rise's length is the number
// of positive channels just before it. Each rise longer than min_run is reported, in order, at
// the channel that ends it.
template <typename Report>
void scan_word(RiseScan& scan, uint64_t positive, int32_t valid, int64_t x0, int32_t min_run,
               Report&& report) noexcept {
  const uint64_t valid_mask = valid == 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1;
  const uint64_t not_positive = ~positive & valid_mask;
  uint64_t ends = not_positive & ((positive << 1) | (scan.run > 0 ? 1u : 0u));
  while (ends != 0) {
    const int32_t t = std::countr_zero(ends);
    ends &= ends - 1;
    const uint64_t zeros_below = not_positive & ((uint64_t{1} << t) - 1);
    const int64_t length =
        zeros_below != 0 ? t - (64 - std::countl_zero(zeros_below)) : t + scan.run;
    if (length > min_run) report(x0 + t);
  }
  if (not_positive == 0) {
    scan.run += valid;
  } else {
    scan.run = valid - 1 - (63 - std::countl_zero(not_positive));
  }
}

}  // namespace

// Only channels of the spectrum are examined: start and stop are limited to 0..8192, so calcspc
// is written for exactly the examined channels and the peak count stays within the bound the
// limited range gives.
int32_t naipeak(ChannelStore& store, int32_t window, int32_t min_run, int32_t start, int32_t stop,
                std::span<int32_t> peaks) noexcept {
  const int32_t h = trunc_div(window, 2);
  const int64_t begin = std::max<int64_t>(start, 0);
  const int64_t end = std::min<int64_t>(stop, SPC_CHANNELS);
  // The examined channels are all written below; every other channel holds 0.
  if (begin < end) {
    std::fill(store.calcspc.begin(), store.calcspc.begin() + begin, 0);
    std::fill(store.calcspc.begin() + end, store.calcspc.end(), 0);
  } else {
    store.calcspc.fill(0);
  }
  RiseScan scan;
  int32_t found = 0;
  const auto report = [&](int64_t x) {
    if (static_cast<std::size_t>(found) < peaks.size()) {
      peaks[static_cast<std::size_t>(found)] = peak_channel_near(store, x);
      ++found;
    }
  };
  uint64_t positive[bit_words(DERIVATIVE_BLOCK)];
  for (int64_t block = begin; block < end; block += DERIVATIVE_BLOCK) {
    const auto count = static_cast<int32_t>(std::min<int64_t>(DERIVATIVE_BLOCK, end - block));
    derivatives_with_signs(store, block, count, h, store.calcspc.data() + block, positive);
    for (int32_t word = 0; word * 64 < count; ++word) {
      const int32_t valid = std::min(64, count - word * 64);
      scan_word(scan, positive[word], valid, block + word * 64, min_run, report);
    }
  }
  return found;
}

}  // namespace morvex
