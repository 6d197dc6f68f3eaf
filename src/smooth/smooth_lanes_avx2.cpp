// The smoothing's vector kernels for AVX2: four doubles per register.
#include "smooth/smooth_lanes.hpp"

#if defined(MORVEXCALC_HAVE_AVX2_PATH)
#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "smooth/smoothing.hpp"

#define MORVEXCALC_LANES_TARGET MORVEXCALC_TARGET_AVX2

namespace morvex::avx2 {
namespace {

using D = __m256d;

// Four counts as doubles (exact).
MORVEXCALC_LANES_TARGET inline D counts_at(const int32_t* p) noexcept {
  return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
MORVEXCALC_LANES_TARGET inline D truncated(D x) noexcept {
  return _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}
MORVEXCALC_LANES_TARGET inline D splat(double x) noexcept {
  return _mm256_set1_pd(x);
}
MORVEXCALC_LANES_TARGET inline D mul(D a, D b) noexcept {
  return _mm256_mul_pd(a, b);
}
MORVEXCALC_LANES_TARGET inline D add(D a, D b) noexcept {
  return _mm256_add_pd(a, b);
}
MORVEXCALC_LANES_TARGET inline void store_counts(int32_t* p, D x) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvttpd_epi32(x));
}

#include "smooth/smooth_lanes.inc"

}  // namespace morvex::avx2
#endif
