// The hand kernels' vector parts for SSE2, the x86-64 baseline: four 32-bit lanes per register.
// Only the peak search's (count_range, filter_bits): the baseline path's limit for the scan.
#include <emmintrin.h>

#include <algorithm>
#include <cstddef>

#include "hand_lanes.hpp"
#include "peaks/zero_area_filter.hpp"

namespace morvex::bench::sse2 {
namespace {

constexpr int32_t LANES = 4;

inline __m128i load(const int32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store(int32_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
// A product by a coefficient the compiler knows: shifts and additions, lane by lane modulo 2^32.
using Lanes32 = uint32_t __attribute__((vector_size(16)));
template <int32_t K>
inline __m128i times(__m128i a) {
  return reinterpret_cast<__m128i>(reinterpret_cast<Lanes32>(a) * static_cast<uint32_t>(K));
}
inline uint32_t mask_of(__m128 x) {
  return static_cast<uint32_t>(_mm_movemask_ps(x));
}

// Response and variance of four channels, the taps unrolled with their coefficients as constants.
template <int32_t Type, int32_t J = 1>
inline void taps(const int32_t* c, __m128i& r, __m128i& v) {
  if constexpr (J < FILTER_COEF_COUNTS[Type]) {
    const __m128i pair = _mm_add_epi32(load(c + J), load(c - J));
    r = _mm_add_epi32(r, times<FILTER_COEFFICIENTS[Type][J]>(pair));
    v = _mm_add_epi32(v, times<FILTER_VARIANCE_WEIGHTS[Type][J]>(pair));
    taps<Type, J + 1>(c, r, v);
  }
}

// The test of four channels at `at`: bit t of the significant and of the undecided nibble.
template <int32_t Type>
inline void four(const int32_t* centre, int32_t at, __m128 f2, __m128 up, __m128 down,
                 int32_t* responses, uint32_t& significant, uint32_t& undecided) {
  const int32_t* c = centre + at;
  __m128i r = times<FILTER_COEFFICIENTS[Type][0]>(load(c));
  __m128i v = times<FILTER_VARIANCE_WEIGHTS[Type][0]>(load(c));
  taps<Type>(c, r, v);
  store(responses + at, r);
  const __m128 rf = _mm_cvtepi32_ps(r);
  const __m128 a2 = _mm_mul_ps(rf, rf);
  const __m128 b = _mm_mul_ps(_mm_cvtepi32_ps(v), f2);
  // r < 0 and v >= 0: the sign bit of r set and that of v clear.
  const uint32_t possible = mask_of(_mm_castsi128_ps(_mm_andnot_si128(v, r)));
  const uint32_t above = mask_of(_mm_cmpgt_ps(a2, _mm_mul_ps(b, up)));
  const uint32_t below = mask_of(_mm_cmplt_ps(a2, _mm_mul_ps(b, down)));
  significant = possible & above;
  undecided = possible & ~above & ~below & 0xFu;
}

template <int32_t Type>
void filter_bits_of(const int32_t* centre, int32_t count, float ff, int32_t* responses,
                    uint64_t* significant, uint64_t* undecided) {
  const __m128 f2 = _mm_set1_ps(ff);
  const __m128 up = _mm_set1_ps(1.0f + 0x1p-18f);
  const __m128 down = _mm_set1_ps(1.0f - 0x1p-18f);
  // Sixteen channels at a time, their bits gathered before they are set; the rest in groups of
  // four, the last of them ending at count.
  int32_t t = 0;
  for (; t + 16 <= count; t += 16) {
    uint32_t s = 0;
    uint32_t u = 0;
    for (int32_t g = 0; g < 4; ++g) {
      uint32_t sg = 0;
      uint32_t ug = 0;
      four<Type>(centre, t + 4 * g, f2, up, down, responses, sg, ug);
      s |= sg << (4 * g);
      u |= ug << (4 * g);
    }
    set_bits(significant, t, s, 16);
    set_bits(undecided, t, u, 16);
  }
  for (; t < count; t += LANES) {
    const int32_t at = std::min(t, count - LANES);
    uint32_t s = 0;
    uint32_t u = 0;
    four<Type>(centre, at, f2, up, down, responses, s, u);
    set_bits(significant, at, s, LANES);
    set_bits(undecided, at, u, LANES);
  }
}

inline __m128i select(__m128i mask, __m128i if_set, __m128i if_clear) {
  return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
}

}  // namespace

void count_range(const int32_t* p, int64_t n, int32_t& lowest, int32_t& highest) noexcept {
  __m128i low = load(p);
  __m128i high = low;
  for (int64_t t = 0; t < n; t += LANES) {
    const __m128i v = load(p + std::min<int64_t>(t, n - LANES));
    low = select(_mm_cmpgt_epi32(low, v), v, low);
    high = select(_mm_cmpgt_epi32(v, high), v, high);
  }
  int32_t lo[LANES];
  int32_t hi[LANES];
  store(lo, low);
  store(hi, high);
  lowest = *std::min_element(lo, lo + LANES);
  highest = *std::max_element(hi, hi + LANES);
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

}  // namespace morvex::bench::sse2
