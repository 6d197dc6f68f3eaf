// The smoothing's vector kernels for AVX2: four doubles per register.
#include "smooth/smooth_lanes.hpp"

#if defined(MORVEXCALC_HAVE_AVX2_PATH)
#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "smooth/smoothing.hpp"

namespace morvex::avx2 {
namespace {

// Four counts as doubles (exact).
MORVEXCALC_TARGET_AVX2 inline __m256d counts_at(const int32_t* p) noexcept {
  return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

MORVEXCALC_TARGET_AVX2 inline __m256d truncated(__m256d x) noexcept {
  return _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// Groups of channels start at begin, begin + 4, ... and, last, at end - 3: that group overlaps
// the one before it and writes the same counts again.
template <int32_t Row>
MORVEXCALC_TARGET_AVX2 void near_gaussian_row(const int32_t* in, int32_t* out, int64_t begin,
                                              int64_t end) noexcept {
  constexpr auto& w = SMOOTH_WEIGHTS[Row];
  for (int64_t n = begin; n <= end; n += SMOOTH_LANES) {
    const int64_t at = std::min(n, end + 1 - SMOOTH_LANES);
    __m256d acc =
        truncated(_mm256_mul_pd(counts_at(in + at), _mm256_set1_pd(static_cast<double>(w[0]))));
    for (int32_t i = 1; i < Row; ++i) {
      const __m256d weight = _mm256_set1_pd(static_cast<double>(w[static_cast<std::size_t>(i)]));
      const __m256d upper = _mm256_mul_pd(counts_at(in + at + i), weight);
      const __m256d lower = _mm256_mul_pd(counts_at(in + at - i), weight);
      acc = truncated(_mm256_add_pd(_mm256_add_pd(acc, upper), lower));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm256_cvttpd_epi32(acc));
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

}  // namespace morvex::avx2
#endif
