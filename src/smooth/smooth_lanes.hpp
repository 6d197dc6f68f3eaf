// The smoothing's near-Gaussian rows written for whole vector registers of doubles, once per
// wide instruction set. Each gives exactly the counts of the channel-by-channel form.
#ifndef MORVEXCALC_SMOOTH_SMOOTH_LANES_HPP
#define MORVEXCALC_SMOOTH_SMOOTH_LANES_HPP

#include <cstdint>

#include "common/simd_dispatch.hpp"

namespace morvex {

// Near-Gaussian row `row` (3, 4 or 5, with as many terms) over channels begin .. end of `in`
// into `out` (never `in`), every window inside the spectrum, every count read within 2^30 in
// magnitude, and end + 1 - begin at least one register (4 channels with AVX2, 8 with AVX-512).
//
// The running sum is truncated as a double, in place, instead of through an integer and back.
// With the counts within 2^30 and the weights adding up to about 1 it never leaves 32 bits, so
// the two differ only in the sign of a zero: -0.3 truncates to -0.0 in place and to +0.0
// through an integer. A zero of either sign added to a non-zero product gives that product, two
// zeros add to a zero, and the final conversion makes either zero 0: every channel gets the
// same count.
#if defined(MORVEXCALC_HAVE_AVX2_PATH)
namespace avx2 {
inline constexpr int64_t SMOOTH_LANES = 4;
void near_gaussian_lanes(int32_t row, const int32_t* in, int32_t* out, int64_t begin,
                         int64_t end) noexcept;
}  // namespace avx2

namespace avx512 {
inline constexpr int64_t SMOOTH_LANES = 8;
void near_gaussian_lanes(int32_t row, const int32_t* in, int32_t* out, int64_t begin,
                         int64_t end) noexcept;
}  // namespace avx512
#endif

}  // namespace morvex

#endif
