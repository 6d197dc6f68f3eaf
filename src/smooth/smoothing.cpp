#include "smooth/smoothing.hpp"

#include <algorithm>

#include "common/int32_arith.hpp"

namespace morvex {
namespace {

void select_window(SmoothWindow& window, int32_t type, int32_t width) noexcept {
  int32_t terms = 0;
  switch (width) {
    case 5: terms = 3; break;
    case 7: terms = 4; break;
    case 9: terms = 5; break;
    default: break;
  }
  if (type == 0 || type == 1) {
    if (terms != 0) {
      window.terms = terms;
      window.row = (terms - 3) + (type == 1 ? 3 : 0);
    }
  } else if (type == 2) {
    window.terms = 3;  // the row stays: a later call of another type may use it
  }
}

// Channels 0..width and last-width..last take the input counts unchanged: width + 1 at each end,
// more than a five-channel window needs, for every type. Only channels inside the spectrum are
// written; both copies write spc[c] to calcspc[c], so their order does not matter.
void copy_edges(ChannelStore& store, int64_t width, int64_t last) noexcept {
  const int64_t top = SPC_CHANNELS - 1;
  for (int64_t c = 0, end = std::min(width, top); c <= end; ++c) {
    store.write_calculated(c, store.read(c));
  }
  for (int64_t c = std::max<int64_t>(last - width, 0), end = std::min(last, top); c <= end; ++c) {
    store.write_calculated(c, store.read(c));
  }
}

// The fixed kernel 1, 1, 3, 2, 2 on n-2..n+2: the upper neighbours weigh twice, so a peak moves a
// third of a channel down. That asymmetry is the rule, not a slip.
int32_t fixed_kernel(const ChannelStore& store, int64_t n) noexcept {
  int32_t acc = wrap_mul(3, store.read(n));
  for (int64_t i = 1; i <= 2; ++i) {
    acc = wrap_add(wrap_add(acc, wrap_mul(2, store.read(n + i))), store.read(n - i));
  }
  return trunc_to_int32(static_cast<double>(acc) / 9.0 + 0.5);
}

// The running sum is truncated toward zero after every distance, not only at the end; with the
// fractional weights each truncation drops the fraction accumulated so far.
int32_t weighted(const ChannelStore& store, const SmoothWindow& window, int64_t n) noexcept {
  const auto& w = SMOOTH_WEIGHTS[static_cast<std::size_t>(window.row)];
  int32_t acc = 0;
  if (window.terms >= 1) {
    acc = trunc_to_int32(static_cast<double>(store.read(n)) * static_cast<double>(w[0]));
  }
  for (int32_t i = 1; i < window.terms; ++i) {
    const double weight = static_cast<double>(w[static_cast<std::size_t>(i)]);
    const double upper = static_cast<double>(store.read(n + i)) * weight;
    const double lower = static_cast<double>(store.read(n - i)) * weight;
    acc = trunc_to_int32((static_cast<double>(acc) + upper) + lower);
  }
  const double norm = static_cast<double>(SMOOTH_NORMS[static_cast<std::size_t>(window.row)]);
  return trunc_to_int32(static_cast<double>(acc) / norm);
}

}  // namespace

int32_t smooth(ChannelStore& store, SmoothWindow& window, int32_t type, int32_t width,
               int32_t last) noexcept {
  if (width < 2) return -1;
  copy_edges(store, width, last);
  select_window(window, type, width);

  // Channels width+1 .. last-width-1; each writes only its own channel, so limiting the range to
  // the spectrum changes nothing but the time a call with absurd bounds takes.
  const int64_t begin = std::max<int64_t>(int64_t{width} + 1, 0);
  const int64_t end = std::min<int64_t>(int64_t{last} - width - 1, SPC_CHANNELS - 1);
  if (type == 2) {
    for (int64_t n = begin; n <= end; ++n) store.write_calculated(n, fixed_kernel(store, n));
  } else {
    for (int64_t n = begin; n <= end; ++n) store.write_calculated(n, weighted(store, window, n));
  }
  return 0;
}

}  // namespace morvex
