// The hand kernels' vector parts for AVX-512: sixteen 32-bit lanes, or eight doubles, per register.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 reductions start from a deliberately undefined register.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>

#include "hand_lanes.hpp"
#include "peaks/zero_area_filter.hpp"
#include "smooth/smoothing.hpp"

#define HAND_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))

namespace morvex::bench::avx512 {
namespace {

constexpr int32_t LANES = 16;

HAND_AVX512 inline __m512i load(const int32_t* p) {
  return _mm512_loadu_si512(p);
}
HAND_AVX512 inline __m512i splat(int32_t x) {
  return _mm512_set1_epi32(x);
}
// Eight counts as doubles (exact).
HAND_AVX512 inline __m512d load_double(const int32_t* p) {
  return _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
HAND_AVX512 inline __m512d truncate(__m512d x) {
  return _mm512_roundscale_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// The high 32 bits of each lane's signed 64-bit product with m (in every lane).
HAND_AVX512 inline __m512i multiply_high(__m512i n, __m512i m) {
  const __m512i even = _mm512_srli_epi64(_mm512_mul_epi32(n, m), 32);
  const __m512i odd = _mm512_mul_epi32(_mm512_srli_epi64(n, 32), m);
  return _mm512_mask_blend_epi32(0xAAAA, even, odd);
}

// acc / norm truncated toward zero, exactly, as a product (NORM_DIVISION).
template <int32_t Row>
HAND_AVX512 void least_squares_row(const int32_t* in, int32_t* out, int32_t begin, int32_t end) {
  constexpr auto& w = SMOOTH_WEIGHTS[Row];
  constexpr DivisionMagic magic = NORM_DIVISION[Row];
  const __m512i multiplier = splat(magic.multiplier);
  for (int32_t n = begin; n <= end; n += LANES) {
    const int32_t at = std::min(n, end - (LANES - 1));
    __m512i acc = _mm512_mullo_epi32(load(in + at), splat(static_cast<int32_t>(w[0])));
    for (int32_t i = 1; i < Row + 3; ++i) {
      const __m512i pair = _mm512_add_epi32(load(in + at + i), load(in + at - i));
      acc = _mm512_add_epi32(
          acc,
          _mm512_mullo_epi32(pair, splat(static_cast<int32_t>(w[static_cast<std::size_t>(i)]))));
    }
    __m512i q = multiply_high(acc, multiplier);
    if constexpr (magic.multiplier < 0) q = _mm512_add_epi32(q, acc);
    q = _mm512_srai_epi32(q, magic.shift);
    _mm512_storeu_si512(out + at, _mm512_add_epi32(q, _mm512_srli_epi32(acc, 31)));
  }
}

// The running sum in double, truncated after every distance: with counts within 2^30 and the
// weights adding up to about 1 it stays inside 32 bits, so truncating the double in place is the
// conversion to an integer and back. (A zero may come out negative; added to anything it gives
// what a positive zero gives, and the last conversion makes it 0.)
template <int32_t Row>
HAND_AVX512 void near_gaussian_row(const int32_t* in, int32_t* out, int32_t begin, int32_t end) {
  constexpr auto& w = SMOOTH_WEIGHTS[Row];
  constexpr int32_t half = LANES / 2;
  for (int32_t n = begin; n <= end; n += half) {
    const int32_t at = std::min(n, end - (half - 1));
    __m512d acc = truncate(_mm512_mul_pd(load_double(in + at), _mm512_set1_pd(w[0])));
    for (int32_t i = 1; i < Row; ++i) {
      const __m512d weight = _mm512_set1_pd(w[static_cast<std::size_t>(i)]);
      const __m512d upper = _mm512_mul_pd(load_double(in + at + i), weight);
      const __m512d lower = _mm512_mul_pd(load_double(in + at - i), weight);
      acc = truncate(_mm512_add_pd(_mm512_add_pd(acc, upper), lower));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), _mm512_cvttpd_epi32(acc));
  }
}

}  // namespace

HAND_AVX512 void count_range(const int32_t* p, int64_t n, int32_t& lowest,
                             int32_t& highest) noexcept {
  // Two registers each, so that consecutive groups do not wait on each other; the last group
  // ends at n and may overlap the one before.
  __m512i low[2] = {load(p), load(p)};
  __m512i high[2] = {low[0], low[0]};
  int64_t t = 0;
  for (; t + 2 * LANES <= n; t += 2 * LANES) {
    for (int32_t k = 0; k < 2; ++k) {
      const __m512i v = load(p + t + k * LANES);
      low[k] = _mm512_min_epi32(low[k], v);
      high[k] = _mm512_max_epi32(high[k], v);
    }
  }
  for (; t < n; t += LANES) {
    const __m512i v = load(p + std::min<int64_t>(t, n - LANES));
    low[0] = _mm512_min_epi32(low[0], v);
    high[0] = _mm512_max_epi32(high[0], v);
  }
  lowest = _mm512_reduce_min_epi32(_mm512_min_epi32(low[0], low[1]));
  highest = _mm512_reduce_max_epi32(_mm512_max_epi32(high[0], high[1]));
}

void smooth_least_squares(int32_t row, const int32_t* in, int32_t* out, int32_t begin,
                          int32_t end) noexcept {
  switch (row) {
    case 0: least_squares_row<0>(in, out, begin, end); break;
    case 1: least_squares_row<1>(in, out, begin, end); break;
    default: least_squares_row<2>(in, out, begin, end); break;
  }
}

void smooth_near_gaussian(int32_t row, const int32_t* in, int32_t* out, int32_t begin,
                          int32_t end) noexcept {
  switch (row) {
    case 3: near_gaussian_row<3>(in, out, begin, end); break;
    case 4: near_gaussian_row<4>(in, out, begin, end); break;
    default: near_gaussian_row<5>(in, out, begin, end); break;
  }
}

// 3 c + 2 (u1 + u2) + l1 + l2 modulo 2^32, then acc / 9 + 1/2 truncated, with a product by
// fl(1/9) for the quotient: the exact acc / 9 + 1/2 = (2 acc + 9) / 18 is never closer than 1/18
// to a whole number, and both the product and the rule's division land within 2^-23 of it for
// |acc| < 2^31, so both truncate to the same whole number.
HAND_AVX512 void smooth_fixed(const int32_t* in, int32_t* out, int32_t begin,
                              int32_t end) noexcept {
  const __m512d ninth = _mm512_set1_pd(1.0 / 9.0);
  const __m512d half = _mm512_set1_pd(0.5);
  for (int32_t n = begin; n <= end; n += LANES) {
    const int32_t at = std::min(n, end - (LANES - 1));
    const __m512i c = load(in + at);
    const __m512i upper = _mm512_add_epi32(load(in + at + 1), load(in + at + 2));
    const __m512i lower = _mm512_add_epi32(load(in + at - 1), load(in + at - 2));
    const __m512i acc = _mm512_add_epi32(
        _mm512_add_epi32(_mm512_add_epi32(_mm512_slli_epi32(c, 1), c), _mm512_slli_epi32(upper, 1)),
        lower);
    const __m256i low = _mm512_cvttpd_epi32(
        _mm512_add_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(acc)), ninth), half));
    const __m256i high = _mm512_cvttpd_epi32(_mm512_add_pd(
        _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(acc, 1)), ninth), half));
    _mm512_storeu_si512(out + at, _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1));
  }
}

HAND_AVX512 void derivative_bits(const int32_t* centre, int32_t count, int32_t h, int32_t* out,
                                 uint64_t* positive) noexcept {
  for (int32_t t = 0; t < count; t += LANES) {
    const int32_t at = std::min(t, count - LANES);
    const int32_t* c = centre + at;
    __m512 sum = _mm512_setzero_ps();
    for (int32_t k = 1; k <= h; ++k) {
      const __m512i d = _mm512_sub_epi32(load(c + k), load(c - k));
      sum = _mm512_add_ps(sum, _mm512_cvtepi32_ps(_mm512_mullo_epi32(d, splat(k))));
    }
    _mm512_storeu_si512(out + at, _mm512_cvttps_epi32(sum));
    set_bits(positive, at, _mm512_cmp_ps_mask(sum, _mm512_setzero_ps(), _CMP_GT_OQ), LANES);
  }
}

HAND_AVX512 int32_t window_peak(const int32_t* spc, int32_t x) noexcept {
  const int32_t* window = spc + (x - 10);
  const __m512i a = load(window);
  const __m512i b = load(window + 4);
  const int32_t largest = _mm512_reduce_max_epi32(_mm512_max_epi32(a, b));
  if (largest <= 0) return -1;
  if (largest > (1 << 24)) return -2;
  const __m512i m = splat(largest);
  const uint32_t hits =
      _mm512_cmpeq_epi32_mask(a, m) | (static_cast<uint32_t>(_mm512_cmpeq_epi32_mask(b, m)) << 4);
  return x - 10 + std::countr_zero(hits);
}

namespace {

template <int32_t Type>
HAND_AVX512 void filter_bits_of(const int32_t* centre, int32_t count, float ff, int32_t* responses,
                                uint64_t* significant, uint64_t* undecided) {
  constexpr auto& k = FILTER_COEFFICIENTS[Type];
  constexpr auto& q = FILTER_VARIANCE_WEIGHTS[Type];
  const __m512 f2 = _mm512_set1_ps(ff);
  const __m512 up = _mm512_set1_ps(1.0f + 0x1p-18f);
  const __m512 down = _mm512_set1_ps(1.0f - 0x1p-18f);
  const __m512i zero = _mm512_setzero_si512();
  for (int32_t t = 0; t < count; t += LANES) {
    const int32_t at = std::min(t, count - LANES);
    const int32_t* c = centre + at;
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
    set_bits(significant, at, possible & above, LANES);
    set_bits(undecided, at, possible & static_cast<__mmask16>(~above & ~below), LANES);
  }
}

}  // namespace

void filter_bits(int32_t type, const int32_t* centre, int32_t count, float ff, int32_t* responses,
                 uint64_t* significant, uint64_t* undecided) noexcept {
  switch (type) {
    case 0: filter_bits_of<0>(centre, count, ff, responses, significant, undecided); break;
    case 1: filter_bits_of<1>(centre, count, ff, responses, significant, undecided); break;
    case 2: filter_bits_of<2>(centre, count, ff, responses, significant, undecided); break;
    case 3: filter_bits_of<3>(centre, count, ff, responses, significant, undecided); break;
    case 4: filter_bits_of<4>(centre, count, ff, responses, significant, undecided); break;
    default: filter_bits_of<5>(centre, count, ff, responses, significant, undecided); break;
  }
}

}  // namespace morvex::bench::avx512
