#include "hand_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>

#include "hand_lanes.hpp"
#include "peaks/peak_finding.hpp"
#include "peaks/zero_area_filter.hpp"
#include "smooth/smoothing.hpp"

namespace morvex::bench {
namespace {

// One instruction set's vector parts.
struct Lanes {
  decltype(&avx2::count_range) count_range;
  decltype(&avx2::smooth_least_squares) smooth_least_squares;
  decltype(&avx2::smooth_near_gaussian) smooth_near_gaussian;
  decltype(&avx2::smooth_fixed) smooth_fixed;
  decltype(&avx2::derivative_bits) derivative_bits;
  decltype(&avx2::window_peak) window_peak;
  decltype(&avx2::filter_bits) filter_bits;
};

constexpr Lanes AVX2_LANES{avx2::count_range,          avx2::smooth_least_squares,
                           avx2::smooth_near_gaussian, avx2::smooth_fixed,
                           avx2::derivative_bits,      avx2::window_peak,
                           avx2::filter_bits};
constexpr Lanes AVX512_LANES{avx512::count_range,          avx512::smooth_least_squares,
                             avx512::smooth_near_gaussian, avx512::smooth_fixed,
                             avx512::derivative_bits,      avx512::window_peak,
                             avx512::filter_bits};
// The baseline's: the peak search only.
constexpr Lanes SSE2_LANES{sse2::count_range, nullptr, nullptr,          nullptr,
                           nullptr,           nullptr, sse2::filter_bits};

const Lanes* lanes_of(SimdPath path) noexcept {
  if (!hand_kernels_supported(path)) return nullptr;
  switch (path) {
    case SimdPath::Avx512: return &AVX512_LANES;
    case SimdPath::Avx2: return &AVX2_LANES;
    default: return &SSE2_LANES;
  }
}

// The sum of a least-squares row's absolute weights over its window.
constexpr int32_t absolute_weight_sum(int32_t row) noexcept {
  const auto& w = SMOOTH_WEIGHTS[static_cast<std::size_t>(row)];
  int32_t sum = static_cast<int32_t>(w[0] < 0 ? -w[0] : w[0]);
  for (int32_t i = 1; i < row + 3; ++i) {
    const float x = w[static_cast<std::size_t>(i)];
    sum += 2 * static_cast<int32_t>(x < 0 ? -x : x);
  }
  return sum;
}
static_assert(absolute_weight_sum(0) == 47 && absolute_weight_sum(1) == 29 &&
              absolute_weight_sum(2) == 315);

// The rule's own test at one channel.
template <int32_t Type>
bool exact_significant(const int32_t* centre, double factor) {
  int32_t r = centre[0] * FILTER_COEFFICIENTS[Type][0];
  double v = static_cast<double>(centre[0] * FILTER_VARIANCE_WEIGHTS[Type][0]);
  for (int32_t j = 1; j < FILTER_COEF_COUNTS[Type]; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    r += (centre[j] + centre[-j]) * FILTER_COEFFICIENTS[Type][jj];
    v = static_cast<double>(centre[j] * FILTER_VARIANCE_WEIGHTS[Type][jj]) + v;
    v = static_cast<double>(centre[-j] * FILTER_VARIANCE_WEIGHTS[Type][jj]) + v;
  }
  return static_cast<double>(r) < 0.0 - std::sqrt(v) * factor;
}

template <int32_t Type>
bool filter_range(const Lanes& lanes, const ChannelStore& store, int64_t first, int64_t last,
                  double factor, int32_t* responses, uint64_t* significant) {
  constexpr int32_t reach = FILTER_COEF_COUNTS[Type] - 1;
  constexpr auto bound = static_cast<int32_t>(INT32_MAX / variance_weight_sum<Type>());
  const int64_t count = last - first + 1;
  if (count < 16 || first - reach < 0 || last + reach > SPC_CHANNELS - 1) return false;
  if (!(factor >= 0x1p-20 && factor <= 0x1p20)) return false;
  int32_t lowest = 0;
  int32_t highest = 0;
  lanes.count_range(store.spc.data() + first - reach, count + 2 * reach, lowest, highest);
  if (lowest < -bound || highest > bound) return false;
  uint64_t undecided[SPC_CHANNELS / 64 + 1] = {};
  lanes.filter_bits(Type, store.spc.data() + first, static_cast<int32_t>(count),
                    static_cast<float>(factor * factor), responses, significant, undecided);
  for (std::size_t w = 0; w * 64 < static_cast<std::size_t>(count); ++w) {
    for (uint64_t bits = undecided[w]; bits != 0; bits &= bits - 1) {
      const int64_t t = static_cast<int64_t>(w * 64) + std::countr_zero(bits);
      if (exact_significant<Type>(store.spc.data() + first + t, factor)) {
        significant[w] |= uint64_t{1} << (t % 64);
      }
    }
  }
  return true;
}

// The largest count in x-10 .. x+9 held in single precision, for a window with a count above
// 2^24: the first channel where the running maximum (from 0) grows.
int32_t wide_window_peak(const int32_t* spc, int32_t x) {
  float maximum = 0.0f;
  int32_t position = 0;
  for (int32_t y = x - 10; y <= x + 9; ++y) {
    if (static_cast<double>(spc[y]) > static_cast<double>(maximum)) {
      maximum = static_cast<float>(spc[y]);
      position = y;
    }
  }
  return position;
}

}  // namespace

bool hand_kernels_supported(SimdPath path) noexcept {
  return simd_path_supported(path);
}

bool hand_kernels_cover_all(SimdPath path) noexcept {
  return path != SimdPath::Baseline && hand_kernels_supported(path);
}

bool hand_smooth(SimdPath path, ChannelStore& store, int32_t type, int32_t width) noexcept {
  const Lanes* lanes = hand_kernels_cover_all(path) ? lanes_of(path) : nullptr;
  if (lanes == nullptr) return false;
  if (type == 2 ? width != 5 : (type != 0 && type != 1) || (width != 5 && width != 7 && width != 9))
    return false;
  const int32_t row = (width - 5) / 2 + (type == 1 ? 3 : 0);
  if (type != 2) {  // the fixed kernel's 32-bit sum wraps: any count will do
    int32_t lowest = 0;
    int32_t highest = 0;
    lanes->count_range(store.spc.data(), SPC_CHANNELS, lowest, highest);
    const int32_t bound = type == 0 ? INT32_MAX / absolute_weight_sum(row) : (1 << 30);
    if (lowest < -bound || highest > bound) return false;
  }
  const int32_t last = SPC_CHANNELS - 1;
  std::copy_n(store.spc.begin(), width + 1, store.calcspc.begin());
  std::copy(store.spc.begin() + (last - width), store.spc.end(),
            store.calcspc.begin() + (last - width));
  const int32_t* in = store.spc.data();
  int32_t* out = store.calcspc.data();
  const int32_t begin = width + 1;
  const int32_t end = last - width - 1;
  switch (type) {
    case 0: lanes->smooth_least_squares(row, in, out, begin, end); break;
    case 1: lanes->smooth_near_gaussian(row, in, out, begin, end); break;
    default: lanes->smooth_fixed(in, out, begin, end); break;
  }
  return true;
}

bool hand_naipeak(SimdPath path, ChannelStore& store, int32_t window, int32_t min_run,
                  int32_t start, int32_t stop, std::span<int32_t> peaks, int32_t& found) noexcept {
  const Lanes* lanes = hand_kernels_cover_all(path) ? lanes_of(path) : nullptr;
  const int32_t h = window / 2;
  if (lanes == nullptr || h < 1 || h > 10 || start < 10 || stop > SPC_CHANNELS - 10 ||
      stop - start < 16) {
    return false;
  }
  int32_t lowest = 0;
  int32_t highest = 0;
  lanes->count_range(store.spc.data() + start - h, stop - start + 2 * h, lowest, highest);
  if ((int64_t{highest} - lowest) * h > (int64_t{1} << 24)) return false;
  const int32_t* spc = store.spc.data();
  int32_t* out = store.calcspc.data();
  std::fill(out, out + start, 0);
  std::fill(out + stop, out + SPC_CHANNELS, 0);
  const int32_t count = stop - start;
  uint64_t positive[SPC_CHANNELS / 64 + 1] = {};
  lanes->derivative_bits(spc + start, count, h, out + start, positive);
  // Runs of positive derivatives: a channel that is not positive, after one that is, ends a run;
  // one longer than min_run reports the peak near that channel. A word at a time: the ends are
  // the not-positive bits whose lower neighbour is positive, and a run's length is the distance
  // to the highest not-positive bit below its end (or the run carried in from below).
  found = 0;
  int64_t carried = 0;  // the positive run reaching into this word from below
  for (int32_t w = 0; w * 64 < count; ++w) {
    const int32_t valid = std::min(64, count - w * 64);
    const uint64_t mask = valid == 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1;
    const uint64_t pos = positive[static_cast<std::size_t>(w)];
    const uint64_t not_pos = ~pos & mask;
    for (uint64_t ends = not_pos & ((pos << 1) | (carried > 0 ? 1u : 0u)); ends != 0;
         ends &= ends - 1) {
      const int32_t t = std::countr_zero(ends);
      const uint64_t below = not_pos & ((uint64_t{1} << t) - 1);
      const int64_t length = below != 0 ? t - (63 - std::countl_zero(below)) - 1 : t + carried;
      if (length > min_run && static_cast<std::size_t>(found) < peaks.size()) {
        const int32_t x = start + w * 64 + t;
        const int32_t at = lanes->window_peak(spc, x);
        peaks[static_cast<std::size_t>(found++)] = at >= 0    ? at
                                                   : at == -1 ? 0
                                                              : wide_window_peak(spc, x);
      }
    }
    carried = not_pos == 0 ? carried + valid : valid - 1 - (63 - std::countl_zero(not_pos));
  }
  return true;
}

bool hand_peak(SimdPath path, const ChannelStore& store, PeakSearchState& state, FitMatrix& fit,
               const PeakSearchParams& params, const PeakTable& table, int32_t& found) noexcept {
  const Lanes* lanes = lanes_of(path);
  const auto type = static_cast<int32_t>(params.filter_type);
  const auto first = static_cast<int64_t>(params.first_channel);
  const auto last = static_cast<int64_t>(params.last_channel);
  const auto max_peaks = static_cast<int32_t>(params.max_peaks);
  const double factor = params.factor;
  if (lanes == nullptr || type < 0 || type > 5) return false;
  int32_t responses[SPC_CHANNELS];
  uint64_t significant[SPC_CHANNELS / 64 + 1] = {};
  bool filtered = false;
  switch (type) {
    case 0:
      filtered = filter_range<0>(*lanes, store, first, last, factor, responses, significant);
      break;
    case 1:
      filtered = filter_range<1>(*lanes, store, first, last, factor, responses, significant);
      break;
    case 2:
      filtered = filter_range<2>(*lanes, store, first, last, factor, responses, significant);
      break;
    case 3:
      filtered = filter_range<3>(*lanes, store, first, last, factor, responses, significant);
      break;
    case 4:
      filtered = filter_range<4>(*lanes, store, first, last, factor, responses, significant);
      break;
    default:
      filtered = filter_range<5>(*lanes, store, first, last, factor, responses, significant);
      break;
  }
  if (!filtered) return false;
  state.filter_type = type;
  state.coef_count = FILTER_COEF_COUNTS[static_cast<std::size_t>(type)];
  state.peak_count = state.prev_channel = state.prev_response = 0;
  state.candidate_pending = state.analysis_armed = 0;
  // The next significant channel at or after i (last + 1 when none).
  const auto next = [&](int64_t i) {
    int64_t t = i - first;
    const int64_t count = last - first + 1;
    while (t < count) {
      const uint64_t bits =
          significant[static_cast<std::size_t>(t / 64)] & (~uint64_t{0} << (t % 64));
      if (bits != 0) return std::min(first + (t / 64) * 64 + std::countr_zero(bits), last + 1);
      t = (t / 64 + 1) * 64;
    }
    return last + 1;
  };
  int64_t i = first;
  int64_t evaluated = first;
  for (;;) {
    if (i <= last && state.peak_count < max_peaks) i = next(i);
    evaluated = i;
    if (i > last || state.peak_count >= max_peaks) break;
    state.response = responses[i - first];
    if (int64_t{state.prev_channel} + 1 != i) {
      peak_find(store, state, fit, i, table);
    } else if (state.response <= state.prev_response) {
      state.candidate_pending = 0;
      peak_find(store, state, fit, i, table);
    } else {
      state.candidate_pending = 1;
      peak_find(store, state, fit, i, table);
      i += 2;
      state.candidate_pending = 0;
      if (i - 1 > last || state.peak_count >= max_peaks) break;
      continue;
    }
    ++i;
  }
  comp(store, state, evaluated, factor);
  peak_find(store, state, fit, i, table);
  found = state.peak_count;
  return true;
}

}  // namespace morvex::bench
