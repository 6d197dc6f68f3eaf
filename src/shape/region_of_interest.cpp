#include <algorithm>
#include <cmath>

#include "common/int32_arith.hpp"
#include "shape/peak_shape.hpp"

namespace morvex {
namespace {

// Channel positions are 64-bit so that no argument can overflow them; counts, their sums and
// their means are 32-bit and wrap on overflow, by definition.
using Position = int64_t;

int32_t sum_of(const ChannelStore& store, Position from, Position to) noexcept {
  int32_t sum = 0;
  for (Position x = from; x <= to; ++x) sum = wrap_add(sum, store.read(x));
  return sum;
}

int32_t five_channel_sum(const ChannelStore& store, Position i) noexcept {
  return sum_of(store, i - 2, i + 2);
}

// The channel with the largest five-channel sum in lo .. hi-1; `channel` itself is the first
// incumbent and wins ties, then the lowest examined channel. lo is never negative, and above the
// spectrum every sum is 0: only the first such channel can take over, so the search ends there.
Position find_peak(const ChannelStore& store, int32_t window, int32_t channel,
                   int32_t last) noexcept {
  Position best_channel = channel;
  int32_t best_sum = five_channel_sum(store, channel);
  Position lo = Position{channel} - window;
  if (lo < 0) lo = 20;
  Position hi = Position{channel} + window;
  if (hi > last) hi = Position{last} - 20;
  const Position beyond_spectrum = Position{SPC_CHANNELS} + 2;  // sums read no channel from here
  for (Position i = lo; i < hi; ++i) {
    const int32_t sum = five_channel_sum(store, i);
    if (sum > best_sum) {
      best_sum = sum;
      best_channel = i;
    }
    if (i >= beyond_spectrum) break;
  }
  return best_channel;
}

// Walks down from peak - window while the five channels below have a lower mean than the two
// at the edge, to peak - 3 window at most, never below channel 10 (one pass at least).
Position walk_left(const ChannelStore& store, Position peak, int32_t window) noexcept {
  Position limit = peak - 3 * Position{window};
  if (limit < 6) limit = 6;
  Position e = peak - window;
  int32_t inner = trunc_div(sum_of(store, e, e + 1), 2);
  for (;;) {
    const int32_t outer = trunc_div(sum_of(store, e - 5, e - 1), 5);
    bool last_pass = true;
    if (outer < inner) {
      --e;
      last_pass = false;
    }
    if (e <= limit || e < 10) last_pass = true;
    inner = trunc_div(sum_of(store, e, e + 1), 2);
    if (last_pass) break;
  }
  return e < 2 ? 2 : e;
}

// Walks up from peak + window to peak + 4 window at most (the right walk may travel three
// windows, the left two), never above last - 10; an edge beyond last becomes last - 10.
Position walk_right(const ChannelStore& store, Position peak, int32_t window,
                    int32_t last) noexcept {
  const Position limit = peak + 4 * Position{window};
  Position e = peak + window;
  int32_t inner = trunc_div(sum_of(store, e - 1, e), 2);
  for (;;) {
    const int32_t outer = trunc_div(sum_of(store, e + 1, e + 5), 5);
    bool last_pass = true;
    if (inner > outer) {
      ++e;
      last_pass = false;
    }
    if (e >= limit || e > Position{last} - 10) last_pass = true;
    inner = trunc_div(sum_of(store, e - 1, e), 2);
    if (last_pass) break;
  }
  return e > last ? Position{last} - 10 : e;
}

}  // namespace

RegionOfInterest aroi(const ChannelStore& store, int32_t window, int32_t channel,
                      int32_t last) noexcept {
  RegionOfInterest result;
  const Position peak = find_peak(store, window, channel, last);
  Position left = walk_left(store, peak, window);
  Position right = walk_right(store, peak, window, last);

  // The background line starts from the single count at the left edge; its slope divides by the
  // region's channel count, not by right - left. A region of no channels leaves the line flat.
  const int32_t left_mean = trunc_div(sum_of(store, left - 1, left + 1), 3);
  const int32_t right_mean = trunc_div(sum_of(store, right - 1, right + 1), 3);
  const Position region_channels = right - left + 1;
  const double slope = region_channels == 0
                           ? 0.0
                           : (static_cast<double>(right_mean) - static_cast<double>(left_mean)) /
                                 static_cast<double>(region_channels);
  const int32_t left_count = store.read(left);

  // Four blocks of q channels: P-2q+1..P-q, P-q+1..P, P+1..P+q, P+q+1..P+2q.
  const int32_t q = trunc_div(window, 4);
  double blocks[4] = {0.0, 0.0, 0.0, 0.0};
  for (Position j = 0; j < q; ++j) {
    for (Position k = 0; k < 4; ++k) {
      const Position x = peak + (k - 2) * q + j + 1;
      const double net = static_cast<double>(wrap_sub(store.read(x), left_count)) -
                         static_cast<double>(x - left) * slope;
      blocks[k] += net;
    }
  }
  for (double& block : blocks) {
    if (block < 1.0) {
      block = 1.0;
      result.status = -1;
    }
  }

  // Three-point Gaussian interpolation on the first three blocks, one block per position unit.
  const double u = std::log(blocks[2] / blocks[0]);
  const double v = std::log(blocks[1] * blocks[1] / (blocks[2] * blocks[0]));
  const double offset = v != 0.0 ? (u / v) * 0.5 : 0.0;
  const double centroid = static_cast<double>(peak) + offset;
  const WidthFit fit =
      comp_fwhm(centroid, wrap_to_int32(peak), blocks[0], blocks[1], blocks[2], blocks[3]);
  result.gauss_area = fit.area;

  // Narrow to three widths (in channels) on either side of the peak channel.
  const double width_channels = static_cast<double>(q) * fit.fwhm;
  if (fit.area != 0.0) {
    const Position narrowed_left = trunc_to_int32(static_cast<double>(peak) - width_channels * 3.0);
    if (narrowed_left > left) left = narrowed_left;
    const Position narrowed_right =
        trunc_to_int32(width_channels * 3.0 + static_cast<double>(peak));
    if (narrowed_right < right) right = narrowed_right;
  }

  // Channels outside the spectrum add 0.0, which leaves the sum as it is.
  double gross = 0.0;
  for (Position x = std::max<Position>(left, 0), end = std::min<Position>(right, SPC_CHANNELS - 1);
       x <= end; ++x) {
    gross += static_cast<double>(store.read(x));
  }
  const int32_t channels = wrap_to_int32(right - left + 1);
  const double background = static_cast<double>(
      trunc_div(wrap_mul(wrap_add(store.read(left), store.read(right)), channels), 2));
  const double net_area = gross - background;
  const double variance =
      (static_cast<double>(channels) * 0.5) * background + (net_area + background);

  result.peak_channel = wrap_to_int32(peak);
  result.left = wrap_to_int32(left);
  result.right = wrap_to_int32(right);
  result.net_area = net_area;
  result.background = background;
  result.fwhm = width_channels;
  result.net_sigma = 0.0;
  if (variance > 0.0) {
    result.net_sigma = std::sqrt(variance);
  } else {
    result.fwhm = 0.0;
  }
  return result;
}

}  // namespace morvex
