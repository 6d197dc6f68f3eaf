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

namespace morvex::avx512 {
namespace {

// Eight counts as doubles (exact).
MORVEXCALC_TARGET_AVX512 inline __m512d counts_at(const int32_t* p) noexcept {
  return _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Without optimisation GCC's header makes _mm512_roundscale_pd a macro that passes an all-ones
// mask through char, which -Wsign-conversion reports at the call; the mask is the header's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
MORVEXCALC_TARGET_AVX512 inline __m512d truncated(__m512d x) noexcept {
  return _mm512_roundscale_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}
#pragma GCC diagnostic pop

// Groups of channels start at begin, begin + 8, ... and, last, at end - 7: that group overlaps
// the one before it and writes the same counts again.
template <int32_t Row>
MORVEXCALC_TARGET_AVX512 void near_gaussian_row(const int32_t* in, int32_t* out, int64_t begin,
                                                int64_t end) noexcept {
  constexpr auto& w = SMOOTH_WEIGHTS[Row];
  for (int64_t n = begin; n <= end; n += SMOOTH_LANES) {
    const int64_t at = std::min(n, end + 1 - SMOOTH_LANES);
    __m512d acc =
        truncated(_mm512_mul_pd(counts_at(in + at), _mm512_set1_pd(static_cast<double>(w[0]))));
    for (int32_t i = 1; i < Row; ++i) {
      const __m512d weight = _mm512_set1_pd(static_cast<double>(w[static_cast<std::size_t>(i)]));
      const __m512d upper = _mm512_mul_pd(counts_at(in + at + i), weight);
      const __m512d lower = _mm512_mul_pd(counts_at(in + at - i), weight);
      acc = truncated(_mm512_add_pd(_mm512_add_pd(acc, upper), lower));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), _mm512_cvttpd_epi32(acc));
  }
}

}  // namespace

void near_gaussian_lanes(int32_t row, const int32_t* in, int32_t* out, int64_t begin,
                         int64_t end) noexcept {
  switch (row) {
    case 3: near_gaussian_row<3>(in, out, begin, end); break;
    case 4: near_gaussian_row<4>(in, out, begin, end); break;
    default: near_gaussian_row<5>(in, out, begin, end); break;
  }
}

}  // namespace morvex::avx512
#endif
