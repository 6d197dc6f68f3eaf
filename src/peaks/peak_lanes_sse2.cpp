// The peak searches' vector kernels for SSE2, the x86-64 baseline: four 32-bit lanes per
// register. SSE2 has no 32-bit lane product, minimum or maximum; each is built from the
// instructions it has, lane for lane the same result (a product modulo 2^32 from two 32 x 32 ->
// 64-bit products, a minimum or maximum from a comparison and a selection).
#include "peaks/peak_lanes.hpp"

#if defined(MORVEXCALC_HAVE_SSE2_LANES)
#include <emmintrin.h>

#include <bit>
#include <cstddef>

#include "peaks/zero_area_filter.hpp"

#define MORVEXCALC_LANES_TARGET

namespace morvex::sse2 {
namespace {

using I = __m128i;
using F = __m128;
constexpr int32_t LANES = 4;

inline I load(const int32_t* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const I*>(p));
}
inline void store(int32_t* p, I v) noexcept {
  _mm_storeu_si128(reinterpret_cast<I*>(p), v);
}
inline I splat(int32_t x) noexcept {
  return _mm_set1_epi32(x);
}
inline F splat_float(float x) noexcept {
  return _mm_set1_ps(x);
}
inline I add(I a, I b) noexcept {
  return _mm_add_epi32(a, b);
}
inline I sub(I a, I b) noexcept {
  return _mm_sub_epi32(a, b);
}
// Lane by lane modulo 2^32, written as a vector product so that the compiler, which knows the
// filter's coefficients here, builds each product by a constant from shifts and additions
// (and any other product from SSE2's two 32 x 32 -> 64-bit products).
using Lanes32 = uint32_t __attribute__((vector_size(16)));
inline I mul(I a, I b) noexcept {
  return reinterpret_cast<I>(reinterpret_cast<Lanes32>(a) * reinterpret_cast<Lanes32>(b));
}
inline I select(I mask, I if_set, I if_clear) noexcept {
  return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
}
inline I min(I a, I b) noexcept {
  return select(_mm_cmpgt_epi32(a, b), b, a);
}
inline I max(I a, I b) noexcept {
  return select(_mm_cmpgt_epi32(a, b), a, b);
}
inline F to_float(I a) noexcept {
  return _mm_cvtepi32_ps(a);
}
inline I truncate(F a) noexcept {
  return _mm_cvttps_epi32(a);
}
inline F add_float(F a, F b) noexcept {
  return _mm_add_ps(a, b);
}
inline F mul_float(F a, F b) noexcept {
  return _mm_mul_ps(a, b);
}
// Only ever given numbers (converted integers and their products), never a NaN.
inline uint32_t greater(F a, F b) noexcept {
  return static_cast<uint32_t>(_mm_movemask_ps(_mm_cmpgt_ps(a, b)));
}
inline uint32_t greater_int(I a, I b) noexcept {
  return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(a, b))));
}
inline uint32_t equal(I a, I b) noexcept {
  return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b))));
}
// Folds the four lanes pairwise: pairs of 64 bits, then neighbours.
inline int32_t reduce_min(I v) noexcept {
  I m = min(v, _mm_shuffle_epi32(v, 0x4E));
  m = min(m, _mm_shuffle_epi32(m, 0xB1));
  return _mm_cvtsi128_si32(m);
}
inline int32_t reduce_max(I v) noexcept {
  I m = max(v, _mm_shuffle_epi32(v, 0x4E));
  m = max(m, _mm_shuffle_epi32(m, 0xB1));
  return _mm_cvtsi128_si32(m);
}

}  // namespace

#include "peaks/peak_lanes.inc"

}  // namespace morvex::sse2
#endif
