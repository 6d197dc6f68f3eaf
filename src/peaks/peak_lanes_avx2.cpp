// The peak searches' vector kernels for AVX2: eight 32-bit lanes per register.
#include "peaks/peak_lanes.hpp"

#if defined(MORVEXCALC_HAVE_AVX2_PATH)
#include <immintrin.h>

#include <bit>
#include <cstddef>

#include "peaks/zero_area_filter.hpp"

#define MORVEXCALC_LANES_TARGET MORVEXCALC_TARGET_AVX2

namespace morvex::avx2 {
namespace {

using I = __m256i;
using F = __m256;
constexpr int32_t LANES = 8;

MORVEXCALC_LANES_TARGET inline I load(const int32_t* p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const I*>(p));
}
MORVEXCALC_LANES_TARGET inline void store(int32_t* p, I v) noexcept {
  _mm256_storeu_si256(reinterpret_cast<I*>(p), v);
}
MORVEXCALC_LANES_TARGET inline I splat(int32_t x) noexcept {
  return _mm256_set1_epi32(x);
}
MORVEXCALC_LANES_TARGET inline F splat_float(float x) noexcept {
  return _mm256_set1_ps(x);
}
MORVEXCALC_LANES_TARGET inline I add(I a, I b) noexcept {
  return _mm256_add_epi32(a, b);
}
MORVEXCALC_LANES_TARGET inline I sub(I a, I b) noexcept {
  return _mm256_sub_epi32(a, b);
}
MORVEXCALC_LANES_TARGET inline I mul(I a, I b) noexcept {
  return _mm256_mullo_epi32(a, b);
}
MORVEXCALC_LANES_TARGET inline I min(I a, I b) noexcept {
  return _mm256_min_epi32(a, b);
}
MORVEXCALC_LANES_TARGET inline I max(I a, I b) noexcept {
  return _mm256_max_epi32(a, b);
}
MORVEXCALC_LANES_TARGET inline F to_float(I a) noexcept {
  return _mm256_cvtepi32_ps(a);
}
MORVEXCALC_LANES_TARGET inline I truncate(F a) noexcept {
  return _mm256_cvttps_epi32(a);
}
MORVEXCALC_LANES_TARGET inline F add_float(F a, F b) noexcept {
  return _mm256_add_ps(a, b);
}
MORVEXCALC_LANES_TARGET inline F mul_float(F a, F b) noexcept {
  return _mm256_mul_ps(a, b);
}
MORVEXCALC_LANES_TARGET inline uint32_t greater(F a, F b) noexcept {
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_GT_OQ)));
}
MORVEXCALC_LANES_TARGET inline uint32_t greater_int(I a, I b) noexcept {
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(a, b))));
}
MORVEXCALC_LANES_TARGET inline uint32_t equal(I a, I b) noexcept {
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b))));
}
// Folds the eight lanes pairwise: halves, then pairs of 64 bits, then neighbours.
MORVEXCALC_LANES_TARGET inline int32_t reduce_min(I v) noexcept {
  I m = min(v, _mm256_permute2x128_si256(v, v, 1));
  m = min(m, _mm256_shuffle_epi32(m, 0x4E));
  m = min(m, _mm256_shuffle_epi32(m, 0xB1));
  return _mm_cvtsi128_si32(_mm256_castsi256_si128(m));
}
MORVEXCALC_LANES_TARGET inline int32_t reduce_max(I v) noexcept {
  I m = max(v, _mm256_permute2x128_si256(v, v, 1));
  m = max(m, _mm256_shuffle_epi32(m, 0x4E));
  m = max(m, _mm256_shuffle_epi32(m, 0xB1));
  return _mm_cvtsi128_si32(_mm256_castsi256_si128(m));
}

}  // namespace

#include "peaks/peak_lanes.inc"

}  // namespace morvex::avx2
#endif
