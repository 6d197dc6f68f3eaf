// The smoothing's vector kernels for AVX-512: eight doubles per register.
#include "smooth/smooth_lanes.hpp"

#if defined(MORVEXCALC_HAVE_AVX2_PATH)
// GCC 12's AVX-512 headers start their conversions from a deliberately undefined register
// (`__m512d __Y = __Y;`), which its own uninitialised-value warnings then flag.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "smooth/smoothing.hpp"

#define MORVEXCALC_LANES_TARGET MORVEXCALC_TARGET_AVX512

namespace morvex::avx512 {
namespace {

using D = __m512d;

// Eight counts as doubles (exact).
MORVEXCALC_LANES_TARGET inline D counts_at(const int32_t* p) noexcept {
  return _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Without optimisation GCC's header makes _mm512_roundscale_pd a macro that passes an all-ones
// mask through char, which -Wsign-conversion reports at the call; the mask is the header's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
MORVEXCALC_LANES_TARGET inline D truncated(D x) noexcept {
  return _mm512_roundscale_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}
#pragma GCC diagnostic pop
MORVEXCALC_LANES_TARGET inline D splat(double x) noexcept {
  return _mm512_set1_pd(x);
}
MORVEXCALC_LANES_TARGET inline D mul(D a, D b) noexcept {
  return _mm512_mul_pd(a, b);
}
MORVEXCALC_LANES_TARGET inline D add(D a, D b) noexcept {
  return _mm512_add_pd(a, b);
}
MORVEXCALC_LANES_TARGET inline void store_counts(int32_t* p, D x) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvttpd_epi32(x));
}

#include "smooth/smooth_lanes.inc"

}  // namespace morvex::avx512
#endif
