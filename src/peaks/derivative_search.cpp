#include <algorithm>

#include "common/int32_arith.hpp"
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
  for (int64_t x = begin; x < end; ++x) {
    const float d = derivative_at(store, x, h);
    store.write_calculated(x, trunc_to_int32(static_cast<double>(d)));
    if (d > 0.0f) {
      ++run;
      rising = true;
    } else if (rising) {
      if (run > min_run && static_cast<std::size_t>(found) < peaks.size()) {
        peaks[static_cast<std::size_t>(found)] = peak_channel_near(store, x);
        ++found;
      }
      run = 0;
      rising = false;
    }
  }
  return found;
}

}  // namespace morvex
