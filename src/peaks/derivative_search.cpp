#include <algorithm>

#include "common/int32_arith.hpp"
#include "common/simd_dispatch.hpp"
#include "peaks/peak_finding.hpp"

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
// by term over the whole block: each channel's sum still takes its terms in the rule's order,
// with the rule's rounding after each, so every lane holds exactly what derivative_at() gives.
// The sum of a float and a 32-bit integer is exact in double before its one rounding to float.
[[gnu::always_inline]] inline void derivative_block_body(const int32_t* spc, int64_t first,
                                                         int32_t count, int32_t h,
                                                         float* sums) noexcept {
  for (int32_t t = 0; t < count; ++t) sums[t] = 0.0f;
  const int32_t* centre = spc + first;
  for (int32_t k = 1; k <= h; ++k) {
    const auto weight = static_cast<uint32_t>(k);
    for (int32_t t = 0; t < count; ++t) {
      const uint32_t difference =
          static_cast<uint32_t>(centre[t + k]) - static_cast<uint32_t>(centre[t - k]);
      const auto term = static_cast<int32_t>(weight * difference);
      sums[t] = static_cast<float>(static_cast<double>(sums[t]) + static_cast<double>(term));
    }
  }
}

void derivative_block_baseline(const int32_t* spc, int64_t first, int32_t count, int32_t h,
                               float* sums) noexcept {
  derivative_block_body(spc, first, count, h, sums);
}

#if defined(MORVEXCALC_HAVE_AVX2_PATH)
MORVEXCALC_TARGET_AVX2 void derivative_block_avx2(const int32_t* spc, int64_t first, int32_t count,
                                                  int32_t h, float* sums) noexcept {
  derivative_block_body(spc, first, count, h, sums);
}
#endif

// D(x) for a block of channels, by blocks where the windows allow it, else channel by channel.
void derivatives(const ChannelStore& store, int64_t first, int32_t count, int32_t h,
                 float* sums) noexcept {
  const bool inside =
      h <= BLOCK_MAX_HALF_WIDTH && first - h >= 0 && first + count - 1 + h <= SPC_CHANNELS - 1;
  if (h <= 0 || !inside) {
    for (int32_t t = 0; t < count; ++t) sums[t] = derivative_at(store, first + t, h);
    return;
  }
#if defined(MORVEXCALC_HAVE_AVX2_PATH)
  if (active_simd_path() == SimdPath::Avx2) {
    derivative_block_avx2(store.spc.data(), first, count, h, sums);
    return;
  }
#endif
  derivative_block_baseline(store.spc.data(), first, count, h, sums);
}

}  // namespace

// Only channels of the spectrum are examined: start and stop are limited to 0..8192, so calcspc
// is written for exactly the examined channels and the peak count stays within the bound the
// limited range gives.
int32_t naipeak(ChannelStore& store, int32_t window, int32_t min_run, int32_t start, int32_t stop,
                std::span<int32_t> peaks) noexcept {
  store.calcspc.fill(0);
  const int32_t h = trunc_div(window, 2);
  const int64_t begin = std::max<int64_t>(start, 0);
  const int64_t end = std::min<int64_t>(stop, SPC_CHANNELS);
  bool rising = false;
  int64_t run = 0;
  int32_t found = 0;
  float sums[DERIVATIVE_BLOCK];
  for (int64_t block = begin; block < end; block += DERIVATIVE_BLOCK) {
    const auto count = static_cast<int32_t>(std::min<int64_t>(DERIVATIVE_BLOCK, end - block));
    derivatives(store, block, count, h, sums);
    for (int32_t t = 0; t < count; ++t) {
      store.calcspc[static_cast<std::size_t>(block + t)] =
          trunc_to_int32(static_cast<double>(sums[t]));
    }
    for (int32_t t = 0; t < count; ++t) {
      const float d = sums[t];
      if (d > 0.0f) {
        ++run;
        rising = true;
      } else if (rising) {
        if (run > min_run && static_cast<std::size_t>(found) < peaks.size()) {
          peaks[static_cast<std::size_t>(found)] = peak_channel_near(store, block + t);
          ++found;
        }
        run = 0;
        rising = false;
      }
    }
  }
  return found;
}

}  // namespace morvex
