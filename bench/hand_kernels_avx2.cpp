// The hand kernels' vector parts for AVX2: eight 32-bit lanes, or four doubles, per register.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>

#include "hand_lanes.hpp"
#include "peaks/zero_area_filter.hpp"
#include "smooth/smoothing.hpp"

#define HAND_AVX2 __attribute__((target("avx2")))

namespace morvex::bench::avx2 {
namespace {

constexpr int32_t LANES = 8;

HAND_AVX2 inline __m256i load(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
HAND_AVX2 inline void store(int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
HAND_AVX2 inline __m256i splat(int32_t x) {
  return _mm256_set1_epi32(x);
}
HAND_AVX2 inline __m256i mul(__m256i a, __m256i b) {
  return _mm256_mullo_epi32(a, b);
}
HAND_AVX2 inline __m256i add(__m256i a, __m256i b) {
  return _mm256_add_epi32(a, b);
}
// Four counts as doubles (exact).
HAND_AVX2 inline __m256d load_double(const int32_t* p) {
  return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
HAND_AVX2 inline __m256d truncate(__m256d x) {
  return _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}
HAND_AVX2 inline uint32_t mask_of(__m256 x) {
  return static_cast<uint32_t>(_mm256_movemask_ps(x));
}
HAND_AVX2 inline uint32_t mask_of(__m256i x) {
  return mask_of(_mm256_castsi256_ps(x));
}
// The lower and the upper four of eight 32-bit integers as doubles (exact), and two sets of four
// doubles truncated back into eight integers.
HAND_AVX2 inline __m256d low_double(__m256i x) {
  return _mm256_cvtepi32_pd(_mm256_castsi256_si128(x));
}
HAND_AVX2 inline __m256d high_double(__m256i x) {
  return _mm256_cvtepi32_pd(_mm256_extracti128_si256(x, 1));
}
HAND_AVX2 inline __m256i truncate_both(__m256d low, __m256d high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm256_cvttpd_epi32(low)),
                                 _mm256_cvttpd_epi32(high), 1);
}
HAND_AVX2 inline int32_t reduce_min(__m256i v) {
  __m128i m = _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0xB1));
  return _mm_cvtsi128_si32(m);
}
HAND_AVX2 inline int32_t reduce_max(__m256i v) {
  __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0xB1));
  return _mm_cvtsi128_si32(m);
}

// The high 32 bits of each lane's signed 64-bit product with m (in every lane).
HAND_AVX2 inline __m256i multiply_high(__m256i n, __m256i m) {
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(n, m), 32);
  const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(n, 32), m);
  return _mm256_blend_epi32(even, odd, 0xAA);
}

// Eight 32-bit lanes as a vector of the compiler's own: a product by a constant compiles to the
// cheapest shifts and additions.
using Lanes8 = int32_t __attribute__((vector_size(32)));

template <int32_t Row, int32_t I>
HAND_AVX2 inline Lanes8 least_squares_terms(const int32_t* c, Lanes8 acc) {
  if constexpr (I < Row + 3) {
    constexpr auto weight = static_cast<int32_t>(SMOOTH_WEIGHTS[Row][I]);
    // Modulo 2^32: wrapped through unsigned lanes, as the rule's 32-bit sums wrap.
    using U = uint32_t __attribute__((vector_size(32)));
    const auto pair = reinterpret_cast<U>(load(c + I)) + reinterpret_cast<U>(load(c - I));
    acc = reinterpret_cast<Lanes8>(reinterpret_cast<U>(acc) + pair * static_cast<uint32_t>(weight));
    return least_squares_terms<Row, I + 1>(c, acc);
  } else {
    return acc;
  }
}

// acc / norm truncated toward zero, exactly, as a product (NORM_DIVISION).
template <int32_t Row>
HAND_AVX2 void least_squares_row(const int32_t* in, int32_t* out, int32_t begin, int32_t end) {
  constexpr DivisionMagic magic = NORM_DIVISION[Row];
  const __m256i multiplier = splat(magic.multiplier);
  for (int32_t n = begin; n <= end; n += LANES) {
    const int32_t at = std::min(n, end - (LANES - 1));
    using U = uint32_t __attribute__((vector_size(32)));
    const auto centre = reinterpret_cast<U>(load(in + at)) *
                        static_cast<uint32_t>(static_cast<int32_t>(SMOOTH_WEIGHTS[Row][0]));
    const auto acc = reinterpret_cast<__m256i>(
        least_squares_terms<Row, 1>(in + at, reinterpret_cast<Lanes8>(centre)));
    __m256i q = multiply_high(acc, multiplier);
    if constexpr (magic.multiplier < 0) q = add(q, acc);
    q = _mm256_srai_epi32(q, magic.shift);
    store(out + at, add(q, _mm256_srli_epi32(acc, 31)));
  }
}

// The running sum in double, truncated in place after every distance (see the AVX-512 kernel).
template <int32_t Row>
HAND_AVX2 void near_gaussian_row(const int32_t* in, int32_t* out, int32_t begin, int32_t end) {
  constexpr auto& w = SMOOTH_WEIGHTS[Row];
  constexpr int32_t quarter = 4;
  for (int32_t n = begin; n <= end; n += quarter) {
    const int32_t at = std::min(n, end - (quarter - 1));
    __m256d acc = truncate(_mm256_mul_pd(load_double(in + at), _mm256_set1_pd(w[0])));
    for (int32_t i = 1; i < Row; ++i) {
      const __m256d weight = _mm256_set1_pd(w[static_cast<std::size_t>(i)]);
      const __m256d upper = _mm256_mul_pd(load_double(in + at + i), weight);
      const __m256d lower = _mm256_mul_pd(load_double(in + at - i), weight);
      acc = truncate(_mm256_add_pd(_mm256_add_pd(acc, upper), lower));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm256_cvttpd_epi32(acc));
  }
}

template <int32_t Type>
HAND_AVX2 void filter_bits_of(const int32_t* centre, int32_t count, float ff, int32_t* responses,
                              uint64_t* significant, uint64_t* undecided) {
  constexpr auto& k = FILTER_COEFFICIENTS[Type];
  constexpr auto& q = FILTER_VARIANCE_WEIGHTS[Type];
  const __m256 f2 = _mm256_set1_ps(ff);
  const __m256 up = _mm256_set1_ps(1.0f + 0x1p-18f);
  const __m256 down = _mm256_set1_ps(1.0f - 0x1p-18f);
  for (int32_t t = 0; t < count; t += LANES) {
    const int32_t at = std::min(t, count - LANES);
    const int32_t* c = centre + at;
    __m256i r = mul(load(c), splat(k[0]));
    __m256i v = mul(load(c), splat(q[0]));
    for (int32_t j = 1; j < FILTER_COEF_COUNTS[Type]; ++j) {
      const __m256i pair = add(load(c + j), load(c - j));
      r = add(r, mul(pair, splat(k[static_cast<std::size_t>(j)])));
      v = add(v, mul(pair, splat(q[static_cast<std::size_t>(j)])));
    }
    store(responses + at, r);
    const __m256 rf = _mm256_cvtepi32_ps(r);
    const __m256 a2 = _mm256_mul_ps(rf, rf);
    const __m256 b = _mm256_mul_ps(_mm256_cvtepi32_ps(v), f2);
    // r < 0 and v >= 0: the sign bit of r set and that of v clear.
    const uint32_t possible = mask_of(_mm256_andnot_si256(v, r));
    const uint32_t above = mask_of(_mm256_cmp_ps(a2, _mm256_mul_ps(b, up), _CMP_GT_OQ));
    const uint32_t below = mask_of(_mm256_cmp_ps(a2, _mm256_mul_ps(b, down), _CMP_LT_OQ));
    set_bits(significant, at, possible & above, LANES);
    set_bits(undecided, at, possible & ~above & ~below & 0xFFu, LANES);
  }
}

}  // namespace

HAND_AVX2 void count_range(const int32_t* p, int64_t n, int32_t& lowest,
                           int32_t& highest) noexcept {
  // Two registers each, so that consecutive groups do not wait on each other; the last group
  // ends at n and may overlap the one before.
  __m256i low[2] = {load(p), load(p)};
  __m256i high[2] = {low[0], low[0]};
  int64_t t = 0;
  for (; t + 2 * LANES <= n; t += 2 * LANES) {
    for (int32_t k = 0; k < 2; ++k) {
      const __m256i v = load(p + t + k * LANES);
      low[k] = _mm256_min_epi32(low[k], v);
      high[k] = _mm256_max_epi32(high[k], v);
    }
  }
  for (; t < n; t += LANES) {
    const __m256i v = load(p + std::min<int64_t>(t, n - LANES));
    low[0] = _mm256_min_epi32(low[0], v);
    high[0] = _mm256_max_epi32(high[0], v);
  }
  lowest = reduce_min(_mm256_min_epi32(low[0], low[1]));
  highest = reduce_max(_mm256_max_epi32(high[0], high[1]));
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

// The fixed kernel as in the AVX-512 kernel: the 32-bit sum, then a product by fl(1/9) plus 1/2
// truncated, which equals the rule's division for every 32-bit sum.
HAND_AVX2 void smooth_fixed(const int32_t* in, int32_t* out, int32_t begin, int32_t end) noexcept {
  const __m256d ninth = _mm256_set1_pd(1.0 / 9.0);
  const __m256d half = _mm256_set1_pd(0.5);
  for (int32_t n = begin; n <= end; n += LANES) {
    const int32_t at = std::min(n, end - (LANES - 1));
    const __m256i c = load(in + at);
    const __m256i upper = add(load(in + at + 1), load(in + at + 2));
    const __m256i lower = add(load(in + at - 1), load(in + at - 2));
    const __m256i acc =
        add(add(add(_mm256_slli_epi32(c, 1), c), _mm256_slli_epi32(upper, 1)), lower);
    store(out + at, truncate_both(_mm256_add_pd(_mm256_mul_pd(low_double(acc), ninth), half),
                                  _mm256_add_pd(_mm256_mul_pd(high_double(acc), ninth), half)));
  }
}

HAND_AVX2 void derivative_bits(const int32_t* centre, int32_t count, int32_t h, int32_t* out,
                               uint64_t* positive) noexcept {
  const __m256 zero = _mm256_setzero_ps();
  for (int32_t t = 0; t < count; t += LANES) {
    const int32_t at = std::min(t, count - LANES);
    const int32_t* c = centre + at;
    __m256 sum = zero;
    for (int32_t k = 1; k <= h; ++k) {
      const __m256i d = _mm256_sub_epi32(load(c + k), load(c - k));
      sum = _mm256_add_ps(sum, _mm256_cvtepi32_ps(mul(d, splat(k))));
    }
    store(out + at, _mm256_cvttps_epi32(sum));
    set_bits(positive, at, mask_of(_mm256_cmp_ps(sum, zero, _CMP_GT_OQ)), LANES);
  }
}

HAND_AVX2 int32_t window_peak(const int32_t* spc, int32_t x) noexcept {
  const int32_t* window = spc + (x - 10);
  const __m256i a = load(window);
  const __m256i b = load(window + 8);
  const __m256i c = load(window + 12);
  const int32_t largest = reduce_max(_mm256_max_epi32(_mm256_max_epi32(a, b), c));
  if (largest <= 0) return -1;
  if (largest > (1 << 24)) return -2;
  const __m256i m = splat(largest);
  const uint32_t hits = mask_of(_mm256_cmpeq_epi32(a, m)) |
                        (mask_of(_mm256_cmpeq_epi32(b, m)) << 8) |
                        (mask_of(_mm256_cmpeq_epi32(c, m)) << 12);
  return x - 10 + std::countr_zero(hits);
}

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

}  // namespace morvex::bench::avx2
