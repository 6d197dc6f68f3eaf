// The peak searches' hot loops written for whole vector registers, once per instruction set
// (the same text, peak_lanes.inc, compiled for SSE2, AVX2 and AVX-512). Each gives exactly the bits
// of the channel-by-channel form, and returns false, having written nothing that matters, when
// its condition does not hold; the caller then takes the general form.
#ifndef MORVEXCALC_PEAKS_PEAK_LANES_HPP
#define MORVEXCALC_PEAKS_PEAK_LANES_HPP

#include <cstdint>

#include "common/simd_dispatch.hpp"

namespace morvex {

// Channels first + t, t < count, as bits: bit t % 64 of word t / 64.
inline constexpr int32_t bit_words(int32_t count) noexcept {
  return (count + 63) / 64;
}

// The significance test in single precision for a factor f = 0 or 2^-20 <= f <= 2^20: with the
// response r and the variance v both exact 32-bit integers, A = fl(r r) and B = fl(v fl(f^2))
// carry at most 7 single-precision roundings (2^-24 each) against r^2 and v f^2, and the exact
// threshold p = fl(fl(sqrt(v)) f) has p^2 within 4.01 x 2^-53 of v f^2; v f^2 is 0 or lies
// in 2^-40 .. 2^71, far inside the single-precision range. So A > B (1 + 2^-18) proves -r > p
// (significant) and A < B (1 - 2^-18) proves -r < p; a channel between the two is undecided and
// left to the exact test. r >= 0 and v < 0 are never significant.
inline constexpr float LANE_TEST_MARGIN = 0x1p-18f;
inline bool lane_test_applies(double factor) noexcept {
  return factor == 0.0 || (factor >= 0x1p-20 && factor <= 0x1p20);
}

// The derivative over channels centre[0 .. count-1] with half width h (1..64), every window inside
// the spectrum: out[t] its truncation, and bit t of positive[] whether it lies above 0. Needs
// count >= one register and every term within 2^24 in magnitude.
//
// window_peak: the first channel of the largest count among window[0..19]: its offset, or -1 when
// that count is not positive, or -2 when it exceeds 2^24 (the caller's exact form then decides).
//
// filter_lanes: the zero-area filter of type 0..5 over channels centre[0 .. count-1], windows
// inside the spectrum: responses[t], and bit t of significant[] or of undecided[] as the test
// above says, with ff = fl(f^2). Needs count >= one register and every count read within
// INT32_MAX / (the type's variance weight sum) in magnitude.
// SSE2 is part of x86-64: the baseline path has lanes of its own there (its scan takes the
// filter's; the derivative search keeps its channel-by-channel form on this path).
#if defined(__x86_64__) && defined(__SSE2__)
#define MORVEXCALC_HAVE_SSE2_LANES 1
namespace sse2 {
bool derivative_lanes(const int32_t* centre, int32_t count, int32_t h, int32_t* out,
                      uint64_t* positive) noexcept;
int32_t window_peak(const int32_t* window) noexcept;
bool filter_lanes(int32_t type, const int32_t* centre, int32_t count, float ff, int32_t* responses,
                  uint64_t* significant, uint64_t* undecided) noexcept;
}  // namespace sse2
#endif

#if defined(MORVEXCALC_HAVE_AVX2_PATH)
namespace avx2 {
bool derivative_lanes(const int32_t* centre, int32_t count, int32_t h, int32_t* out,
                      uint64_t* positive) noexcept;
int32_t window_peak(const int32_t* window) noexcept;
bool filter_lanes(int32_t type, const int32_t* centre, int32_t count, float ff, int32_t* responses,
                  uint64_t* significant, uint64_t* undecided) noexcept;
}  // namespace avx2

namespace avx512 {
bool derivative_lanes(const int32_t* centre, int32_t count, int32_t h, int32_t* out,
                      uint64_t* positive) noexcept;
int32_t window_peak(const int32_t* window) noexcept;
bool filter_lanes(int32_t type, const int32_t* centre, int32_t count, float ff, int32_t* responses,
                  uint64_t* significant, uint64_t* undecided) noexcept;
}  // namespace avx512
#endif

}  // namespace morvex

#endif
