#include "smooth/smoothing.hpp"

#include <algorithm>

#include "common/int32_arith.hpp"
#include "common/simd_dispatch.hpp"
#include "smooth/smooth_lanes.hpp"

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
// third of a channel down. That asymmetry is intended, not a slip.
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

// ---- The same smoothing over a run of channels at once ------------------------------------------
//
// These forms give the bits of fixed_kernel() and weighted() for every channel of [begin, end]
// whose window lies inside the spectrum, and are written so that the compiler handles several
// channels per instruction. in points at spc[0], out at calcspc[0].

// The fixed kernel: 32-bit sums that wrap (through uint32_t, as wrap_add does), then acc / 9 + 0.5
// truncated, with a product by fl(1/9) for the division. The exact acc / 9 + 1/2 = (2 acc + 9) / 18
// has an odd numerator, so it is never closer than 1/18 to a whole number; for |acc| < 2^31 the
// rule's quotient and this product each lie within 2^-24 of acc / 9 (two roundings of at most
// 2^-53 relative, of a value below 2^28), and adding 0.5 rounds once more by at most 2^-25. Both
// sums are within 2^-23 of the exact one, so both truncate to the same whole number, which fits
// 32 bits.
[[gnu::always_inline]] inline void fixed_kernel_run(const int32_t* in, int32_t* out, int64_t begin,
                                                    int64_t end) noexcept {
  constexpr double ninth = 1.0 / 9.0;
  for (int64_t n = begin; n <= end; ++n) {
    const uint32_t acc = 3u * static_cast<uint32_t>(in[n]) + 2u * static_cast<uint32_t>(in[n + 1]) +
                         static_cast<uint32_t>(in[n - 1]) + 2u * static_cast<uint32_t>(in[n + 2]) +
                         static_cast<uint32_t>(in[n - 2]);
    out[n] = static_cast<int32_t>(static_cast<double>(static_cast<int32_t>(acc)) * ninth + 0.5);
  }
}

// The least-squares rows with their own window (row r, r + 3 terms) and every count read at most
// INT32_MAX / (sum of the row's absolute weights) in magnitude: the double running sum is then a
// whole number that never leaves 32 bits, so its truncations change nothing and 32-bit integer
// arithmetic gives it exactly. The final double division truncated toward zero equals the
// integer division: a quotient that is not whole lies at least 1/231 from the nearest whole
// number, far beyond the rounding of a double.
template <int32_t Row>
[[gnu::always_inline]] inline void least_squares_run(const int32_t* in, int32_t* out, int64_t begin,
                                                     int64_t end) noexcept {
  constexpr int32_t terms = Row + 3;
  constexpr auto& w = SMOOTH_WEIGHTS[Row];
  constexpr auto norm = static_cast<int32_t>(SMOOTH_NORMS[Row]);
  for (int64_t n = begin; n <= end; ++n) {
    int32_t acc = in[n] * static_cast<int32_t>(w[0]);
    for (int32_t i = 1; i < terms; ++i) {
      acc += (in[n + i] + in[n - i]) * static_cast<int32_t>(w[static_cast<std::size_t>(i)]);
    }
    out[n] = acc / norm;
  }
}

// The near-Gaussian rows with their own window and every count read at most 2^30 in magnitude:
// the products and partial sums (the weights add up to about 1) stay inside 32 bits, so each
// truncation of the running sum is a plain conversion, and the order of additions is kept. The
// normaliser is 1, and a division by 1 changes nothing.
template <int32_t Row>
[[gnu::always_inline]] inline void near_gaussian_run(const int32_t* in, int32_t* out, int64_t begin,
                                                     int64_t end) noexcept {
  constexpr int32_t terms = Row;  // rows 3, 4, 5 use 3, 4, 5 terms
  constexpr auto& w = SMOOTH_WEIGHTS[Row];
  for (int64_t n = begin; n <= end; ++n) {
    int32_t acc = static_cast<int32_t>(static_cast<double>(in[n]) * static_cast<double>(w[0]));
    for (int32_t i = 1; i < terms; ++i) {
      const auto weight = static_cast<double>(w[static_cast<std::size_t>(i)]);
      acc = static_cast<int32_t>(
          (static_cast<double>(acc) + static_cast<double>(in[n + i]) * weight) +
          static_cast<double>(in[n - i]) * weight);
    }
    out[n] = acc;
  }
}

constexpr int32_t absolute_weight_sum(int32_t row) noexcept {
  const auto& w = SMOOTH_WEIGHTS[static_cast<std::size_t>(row)];
  float sum = w[0] < 0 ? -w[0] : w[0];
  for (int32_t i = 1; i < row + 3; ++i) {
    const float x = w[static_cast<std::size_t>(i)];
    sum += 2.0f * (x < 0 ? -x : x);
  }
  return static_cast<int32_t>(sum);
}

// Which run form applies: 0 the fixed kernel, 1..3 least-squares rows 0..2, 4..6 near-Gaussian
// rows 3..5.
enum class RunForm : int32_t {
  Fixed = 0,
  LeastSquares0,
  LeastSquares1,
  LeastSquares2,
  Gauss3,
  Gauss4,
  Gauss5
};

// Whether every count of in[from..to] lies within -bound..bound.
[[gnu::always_inline]] inline bool counts_within(const int32_t* in, int64_t from, int64_t to,
                                                 int32_t bound) noexcept {
  int32_t lowest = 0;
  int32_t highest = 0;
  for (int64_t x = from; x <= to; ++x) {
    lowest = in[x] < lowest ? in[x] : lowest;
    highest = in[x] > highest ? in[x] : highest;
  }
  return lowest >= -bound && highest <= bound;
}

// Runs `form` over [begin, end] and returns true, or returns false having written nothing when
// the counts read are too large for it (bound 0: no limit).
[[gnu::always_inline]] inline bool smooth_run_body(RunForm form, int32_t bound, int32_t reach,
                                                   const int32_t* in, int32_t* out, int64_t begin,
                                                   int64_t end) noexcept {
  if (bound != 0 && !counts_within(in, begin - reach, end + reach, bound)) return false;
  switch (form) {
    case RunForm::Fixed: fixed_kernel_run(in, out, begin, end); break;
    case RunForm::LeastSquares0: least_squares_run<0>(in, out, begin, end); break;
    case RunForm::LeastSquares1: least_squares_run<1>(in, out, begin, end); break;
    case RunForm::LeastSquares2: least_squares_run<2>(in, out, begin, end); break;
    case RunForm::Gauss3: near_gaussian_run<3>(in, out, begin, end); break;
    case RunForm::Gauss4: near_gaussian_run<4>(in, out, begin, end); break;
    case RunForm::Gauss5: near_gaussian_run<5>(in, out, begin, end); break;
  }
  return true;
}

bool smooth_run_baseline(RunForm form, int32_t bound, int32_t reach, const int32_t* in,
                         int32_t* out, int64_t begin, int64_t end) noexcept {
  return smooth_run_body(form, bound, reach, in, out, begin, end);
}

#if defined(MORVEXCALC_HAVE_AVX2_PATH)
// The wide paths take the near-Gaussian rows on whole registers (smooth_lanes.hpp) where the run
// fills one, and everything else as the baseline does.
constexpr bool near_gaussian(RunForm form) noexcept {
  return form >= RunForm::Gauss3;
}
constexpr int32_t near_gaussian_row(RunForm form) noexcept {
  return static_cast<int32_t>(form) - 1;
}

MORVEXCALC_TARGET_AVX2 bool smooth_run_avx2(RunForm form, int32_t bound, int32_t reach,
                                            const int32_t* in, int32_t* out, int64_t begin,
                                            int64_t end) noexcept {
  if (near_gaussian(form) && end + 1 - begin >= avx2::SMOOTH_LANES) {
    if (!counts_within(in, begin - reach, end + reach, bound)) return false;
    avx2::near_gaussian_lanes(near_gaussian_row(form), in, out, begin, end);
    return true;
  }
  return smooth_run_body(form, bound, reach, in, out, begin, end);
}

MORVEXCALC_TARGET_AVX512 bool smooth_run_avx512(RunForm form, int32_t bound, int32_t reach,
                                                const int32_t* in, int32_t* out, int64_t begin,
                                                int64_t end) noexcept {
  if (near_gaussian(form) && end + 1 - begin >= avx512::SMOOTH_LANES) {
    if (!counts_within(in, begin - reach, end + reach, bound)) return false;
    avx512::near_gaussian_lanes(near_gaussian_row(form), in, out, begin, end);
    return true;
  }
  return smooth_run_body(form, bound, reach, in, out, begin, end);
}
#endif

// Smooths what it can of [begin, end] with a run form and returns the first channel it left to
// the channel-by-channel form (end + 1 when it did them all).
int64_t smooth_runs(ChannelStore& store, const SmoothWindow& window, int32_t type, int64_t begin,
                    int64_t end) noexcept {
  const int32_t terms = type == 2 ? 3 : window.terms;
  const int32_t row = window.row;
  RunForm form = RunForm::Fixed;
  int32_t bound = 0;  // the fixed kernel's 32-bit sum wraps: any count will do
  if (type != 2) {
    if (terms != (row < 3 ? row + 3 : row))
      return begin;  // a persisted mixture: channel by channel
    form = static_cast<RunForm>(row + 1);
    bound = row < 3 ? INT32_MAX / absolute_weight_sum(row) : (1 << 30);
  }
  const int32_t reach = terms - 1;
  const int64_t run_end = std::min<int64_t>(end, SPC_CHANNELS - 1 - reach);
  if (begin - reach < 0 || run_end < begin) return begin;
  const int32_t* in = store.spc.data();
  int32_t* out = store.calcspc.data();
  bool done = false;
  switch (active_simd_path()) {
#if defined(MORVEXCALC_HAVE_AVX2_PATH)
    case SimdPath::Avx512:
      done = smooth_run_avx512(form, bound, reach, in, out, begin, run_end);
      break;
    case SimdPath::Avx2: done = smooth_run_avx2(form, bound, reach, in, out, begin, run_end); break;
#endif
    default: done = smooth_run_baseline(form, bound, reach, in, out, begin, run_end); break;
  }
  return done ? run_end + 1 : begin;
}

}  // namespace

int32_t smooth(ChannelStore& store, SmoothWindow& window, int32_t type, int32_t width,
               int32_t last) noexcept {
  if (width < 2) return -1;
  copy_edges(store, width, last);
  select_window(window, type, width);

  // Channels width+1 .. last-width-1; each writes only its own channel, so limiting the range to
  // the spectrum changes nothing but the time a call with absurd bounds takes.
  int64_t begin = std::max<int64_t>(int64_t{width} + 1, 0);
  const int64_t end = std::min<int64_t>(int64_t{last} - width - 1, SPC_CHANNELS - 1);
  if (begin <= end) begin = smooth_runs(store, window, type, begin, end);
  if (type == 2) {
    for (int64_t n = begin; n <= end; ++n) store.write_calculated(n, fixed_kernel(store, n));
  } else {
    for (int64_t n = begin; n <= end; ++n) store.write_calculated(n, weighted(store, window, n));
  }
  return 0;
}

}  // namespace morvex
