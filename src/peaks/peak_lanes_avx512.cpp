// The peak searches' vector kernels for AVX-512: sixteen 32-bit lanes per register, comparisons
// straight into mask registers.
#include "peaks/peak_lanes.hpp"

#if defined(MORVEXCALC_HAVE_AVX2_PATH)
// GCC 12's AVX-512 headers start their reductions from a deliberately undefined register
// (`__m512i __Y = __Y;`), which its own uninitialised-value warnings then flag.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <bit>
#include <cstddef>

#include "peaks/zero_area_filter.hpp"

#define MORVEXCALC_LANES_TARGET MORVEXCALC_TARGET_AVX512

namespace morvex::avx512 {
namespace {

using I = __m512i;
using F = __m512;
constexpr int32_t LANES = 16;

MORVEXCALC_LANES_TARGET inline I load(const int32_t* p) noexcept {
  return _mm512_loadu_si512(p);
}
MORVEXCALC_LANES_TARGET inline void store(int32_t* p, I v) noexcept {
  _mm512_storeu_si512(p, v);
}
MORVEXCALC_LANES_TARGET inline I splat(int32_t x) noexcept {
  return _mm512_set1_epi32(x);
}
MORVEXCALC_LANES_TARGET inline F splat_float(float x) noexcept {
  return _mm512_set1_ps(x);
}
MORVEXCALC_LANES_TARGET inline I add(I a, I b) noexcept {
  return _mm512_add_epi32(a, b);
}
MORVEXCALC_LANES_TARGET inline I sub(I a, I b) noexcept {
  return _mm512_sub_epi32(a, b);
}
MORVEXCALC_LANES_TARGET inline I mul(I a, I b) noexcept {
  return _mm512_mullo_epi32(a, b);
}
MORVEXCALC_LANES_TARGET inline I min(I a, I b) noexcept {
  return _mm512_min_epi32(a, b);
}
MORVEXCALC_LANES_TARGET inline I max(I a, I b) noexcept {
  return _mm512_max_epi32(a, b);
}
MORVEXCALC_LANES_TARGET inline F to_float(I a) noexcept {
  return _mm512_cvtepi32_ps(a);
}
MORVEXCALC_LANES_TARGET inline I truncate(F a) noexcept {
  return _mm512_cvttps_epi32(a);
}
MORVEXCALC_LANES_TARGET inline F add_float(F a, F b) noexcept {
  return _mm512_add_ps(a, b);
}
MORVEXCALC_LANES_TARGET inline F mul_float(F a, F b) noexcept {
  return _mm512_mul_ps(a, b);
}
MORVEXCALC_LANES_TARGET inline uint32_t greater(F a, F b) noexcept {
  return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ);
}
MORVEXCALC_LANES_TARGET inline uint32_t greater_int(I a, I b) noexcept {
  return _mm512_cmpgt_epi32_mask(a, b);
}
MORVEXCALC_LANES_TARGET inline uint32_t equal(I a, I b) noexcept {
  return _mm512_cmpeq_epi32_mask(a, b);
}
MORVEXCALC_LANES_TARGET inline int32_t reduce_min(I v) noexcept {
  return _mm512_reduce_min_epi32(v);
}
MORVEXCALC_LANES_TARGET inline int32_t reduce_max(I v) noexcept {
  return _mm512_reduce_max_epi32(v);
}

}  // namespace

#include "peaks/peak_lanes.inc"

}  // namespace morvex::avx512
#endif
