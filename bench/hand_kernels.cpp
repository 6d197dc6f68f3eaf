#include "hand_kernels.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 reductions start from a deliberately undefined register.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>

#include "common/simd_dispatch.hpp"
#include "peaks/peak_finding.hpp"
#include "peaks/zero_area_filter.hpp"
#include "smooth/smoothing.hpp"

#define HAND_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))

namespace morvex::bench {
namespace {

HAND_AVX512 inline __m512i load(const int32_t* p) {
  return _mm512_loadu_si512(p);
}
HAND_AVX512 inline __m512i splat(int32_t x) {
  return _mm512_set1_epi32(x);
}

// The smallest and largest of p[0 .. n-1], n >= 16.
HAND_AVX512 void count_range(const int32_t* p, int64_t n, int32_t& lowest, int32_t& highest) {
  __m512i low = load(p);
  __m512i high = low;
  for (int64_t t = 16; t < n; t += 16) {
    const __m512i v = load(p + std::min<int64_t>(t, n - 16));
    low = _mm512_min_epi32(low, v);
    high = _mm512_max_epi32(high, v);
  }
  lowest = _mm512_reduce_min_epi32(low);
  highest = _mm512_reduce_max_epi32(high);
}

// Sets 16 bits at position at (any alignment).
inline void set_bits(uint64_t* words, int64_t at, uint32_t bits) {
  const auto w = static_cast<std::size_t>(at / 64);
  const auto shift = static_cast<int32_t>(at % 64);
  words[w] |= static_cast<uint64_t>(bits) << shift;
  if (shift > 48) words[w + 1] |= static_cast<uint64_t>(bits) >> (64 - shift);
}

// ---- smoothing, least-squares rows ----------------------------------------------------------

// acc / norm truncated toward zero, for |acc| < 2^31: acc times 1/norm rounded up by 2^-40
// lands on the exact quotient when it is whole, and can never cross the next whole number when
// it is not (the fraction is at least 1/norm away from it).
template <int32_t Row>
HAND_AVX512 void smooth_row(const int32_t* in, int32_t* out, int32_t begin, int32_t end) {
  constexpr auto& w = SMOOTH_WEIGHTS[Row];
  const __m512d scale =
      _mm512_set1_pd((1.0 / static_cast<double>(SMOOTH_NORMS[Row])) * (1.0 + 0x1p-40));
  for (int32_t n = begin; n <= end; n += 16) {
    const int32_t at = std::min(n, end - 15);
    __m512i acc = _mm512_mullo_epi32(load(in + at), splat(static_cast<int32_t>(w[0])));
    for (int32_t i = 1; i < Row + 3; ++i) {
      const __m512i pair = _mm512_add_epi32(load(in + at + i), load(in + at - i));
      acc = _mm512_add_epi32(
          acc,
          _mm512_mullo_epi32(pair, splat(static_cast<int32_t>(w[static_cast<std::size_t>(i)]))));
    }
    const __m256i low =
        _mm512_cvttpd_epi32(_mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(acc)), scale));
    const __m256i high = _mm512_cvttpd_epi32(
        _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(acc, 1)), scale));
    _mm512_storeu_si512(out + at, _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1));
  }
}

// ---- the derivative search --------------------------------------------------------------------

// The first channel of the largest count in x-10 .. x+9 (running maximum from 0 at channel 0).
HAND_AVX512 int32_t window_peak(const int32_t* spc, int32_t x) {
  const int32_t* window = spc + (x - 10);
  const __m512i a = load(window);
  const __m512i b = load(window + 4);
  const int32_t largest = _mm512_reduce_max_epi32(_mm512_max_epi32(a, b));
  if (largest <= 0) return 0;
  if (largest > (1 << 24)) {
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
  const __m512i m = splat(largest);
  const uint32_t hits =
      _mm512_cmpeq_epi32_mask(a, m) | (static_cast<uint32_t>(_mm512_cmpeq_epi32_mask(b, m)) << 4);
  return x - 10 + std::countr_zero(hits);
}

// ---- the zero-area filter ---------------------------------------------------------------------

template <int32_t Type>
HAND_AVX512 void filter_bits(const int32_t* spc, int64_t first, int64_t count, float ff,
                             int32_t* responses, uint64_t* significant, uint64_t* undecided) {
  constexpr auto& k = FILTER_COEFFICIENTS[Type];
  constexpr auto& q = FILTER_VARIANCE_WEIGHTS[Type];
  const __m512 f2 = _mm512_set1_ps(ff);
  const __m512 up = _mm512_set1_ps(1.0f + 0x1p-18f);
  const __m512 down = _mm512_set1_ps(1.0f - 0x1p-18f);
  const __m512i zero = _mm512_setzero_si512();
  for (int64_t t = 0; t < count; t += 16) {
    const int64_t at = std::min(t, count - 16);
    const int32_t* c = spc + first + at;
    __m512i r = _mm512_mullo_epi32(load(c), splat(k[0]));
    __m512i v = _mm512_mullo_epi32(load(c), splat(q[0]));
    for (int32_t j = 1; j < FILTER_COEF_COUNTS[Type]; ++j) {
      const __m512i pair = _mm512_add_epi32(load(c + j), load(c - j));
      r = _mm512_add_epi32(r, _mm512_mullo_epi32(pair, splat(k[static_cast<std::size_t>(j)])));
      v = _mm512_add_epi32(v, _mm512_mullo_epi32(pair, splat(q[static_cast<std::size_t>(j)])));
    }
    _mm512_storeu_si512(responses + at, r);
    const __m512 rf = _mm512_cvtepi32_ps(r);
    const __m512 a2 = _mm512_mul_ps(rf, rf);
    const __m512 b = _mm512_mul_ps(_mm512_cvtepi32_ps(v), f2);
    const __mmask16 possible = _mm512_cmplt_epi32_mask(r, zero) & _mm512_cmpge_epi32_mask(v, zero);
    const __mmask16 above = _mm512_cmp_ps_mask(a2, _mm512_mul_ps(b, up), _CMP_GT_OQ);
    const __mmask16 below = _mm512_cmp_ps_mask(a2, _mm512_mul_ps(b, down), _CMP_LT_OQ);
    set_bits(significant, at, possible & above);
    set_bits(undecided, at, possible & static_cast<__mmask16>(~above & ~below));
  }
}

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
bool filter_range(const ChannelStore& store, int64_t first, int64_t last, double factor,
                  int32_t* responses, uint64_t* significant) {
  constexpr int32_t reach = FILTER_COEF_COUNTS[Type] - 1;
  constexpr auto bound = static_cast<int32_t>(INT32_MAX / variance_weight_sum<Type>());
  const int64_t count = last - first + 1;
  if (count < 16 || first - reach < 0 || last + reach > SPC_CHANNELS - 1) return false;
  if (!(factor >= 0x1p-20 && factor <= 0x1p20)) return false;
  int32_t lowest = 0;
  int32_t highest = 0;
  count_range(store.spc.data() + first - reach, count + 2 * reach, lowest, highest);
  if (lowest < -bound || highest > bound) return false;
  uint64_t undecided[SPC_CHANNELS / 64 + 1] = {};
  filter_bits<Type>(store.spc.data(), first, count, static_cast<float>(factor * factor), responses,
                    significant, undecided);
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

}  // namespace

bool hand_kernels_supported() noexcept {
  return simd_path_supported(SimdPath::Avx512);
}

bool hand_smooth_type0(ChannelStore& store, int32_t width) noexcept {
  const int32_t row = (width - 5) / 2;
  if (width != 5 && width != 7 && width != 9) return false;
  int32_t lowest = 0;
  int32_t highest = 0;
  count_range(store.spc.data(), SPC_CHANNELS, lowest, highest);
  constexpr int32_t sums[3] = {47, 25, 375};  // 17 + 2 (12 + 3), 7 + 2 (6 + 3 + 2), ...
  if (lowest < -INT32_MAX / sums[row] || highest > INT32_MAX / sums[row]) return false;
  const int32_t last = SPC_CHANNELS - 1;
  std::copy_n(store.spc.begin(), width + 1, store.calcspc.begin());
  std::copy(store.spc.begin() + (last - width), store.spc.end(),
            store.calcspc.begin() + (last - width));
  const int32_t begin = width + 1;
  const int32_t end = last - width - 1;
  switch (row) {
    case 0: smooth_row<0>(store.spc.data(), store.calcspc.data(), begin, end); break;
    case 1: smooth_row<1>(store.spc.data(), store.calcspc.data(), begin, end); break;
    default: smooth_row<2>(store.spc.data(), store.calcspc.data(), begin, end); break;
  }
  return true;
}

HAND_AVX512 bool hand_naipeak(ChannelStore& store, int32_t window, int32_t min_run, int32_t start,
                              int32_t stop, std::span<int32_t> peaks, int32_t& found) noexcept {
  const int32_t h = window / 2;
  if (h < 1 || h > 10 || start < 10 || stop > SPC_CHANNELS - 10 || stop - start < 16) {
    return false;
  }
  int32_t lowest = 0;
  int32_t highest = 0;
  count_range(store.spc.data() + start - h, stop - start + 2 * h, lowest, highest);
  if ((int64_t{highest} - lowest) * h > (int64_t{1} << 24)) return false;
  const int32_t* spc = store.spc.data();
  int32_t* out = store.calcspc.data();
  std::fill(out, out + start, 0);
  std::fill(out + stop, out + SPC_CHANNELS, 0);
  const int32_t count = stop - start;
  uint64_t positive[SPC_CHANNELS / 64 + 1] = {};
  for (int32_t t = 0; t < count; t += 16) {
    const int32_t at = std::min(t, count - 16);
    const int32_t* c = spc + start + at;
    __m512 sum = _mm512_setzero_ps();
    for (int32_t k = 1; k <= h; ++k) {
      const __m512i d = _mm512_sub_epi32(load(c + k), load(c - k));
      sum = _mm512_add_ps(sum, _mm512_cvtepi32_ps(_mm512_mullo_epi32(d, splat(k))));
    }
    _mm512_storeu_si512(out + start + at, _mm512_cvttps_epi32(sum));
    set_bits(positive, at, _mm512_cmp_ps_mask(sum, _mm512_setzero_ps(), _CMP_GT_OQ));
  }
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
        peaks[static_cast<std::size_t>(found++)] = window_peak(spc, start + w * 64 + t);
      }
    }
    carried = not_pos == 0 ? carried + valid : valid - 1 - (63 - std::countl_zero(not_pos));
  }
  return true;
}

bool hand_peak(const ChannelStore& store, PeakSearchState& state, FitMatrix& fit,
               const PeakSearchParams& params, const PeakTable& table, int32_t& found) noexcept {
  const auto type = static_cast<int32_t>(params.filter_type);
  const auto first = static_cast<int64_t>(params.first_channel);
  const auto last = static_cast<int64_t>(params.last_channel);
  const auto max_peaks = static_cast<int32_t>(params.max_peaks);
  const double factor = params.factor;
  if (type < 0 || type > 5) return false;
  int32_t responses[SPC_CHANNELS];
  uint64_t significant[SPC_CHANNELS / 64 + 1] = {};
  bool filtered = false;
  switch (type) {
    case 0: filtered = filter_range<0>(store, first, last, factor, responses, significant); break;
    case 1: filtered = filter_range<1>(store, first, last, factor, responses, significant); break;
    case 2: filtered = filter_range<2>(store, first, last, factor, responses, significant); break;
    case 3: filtered = filter_range<3>(store, first, last, factor, responses, significant); break;
    case 4: filtered = filter_range<4>(store, first, last, factor, responses, significant); break;
    default: filtered = filter_range<5>(store, first, last, factor, responses, significant); break;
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
