// The vector parts of the hand kernels (hand_kernels.hpp), written out once for AVX2
// (hand_kernels_avx2.cpp, eight 32-bit lanes) and once for AVX-512 (hand_kernels_avx512.cpp,
// sixteen), each with its own intrinsics, and the peak search's for SSE2 (four). hand_kernels.cpp
// checks every condition first and does the scalar parts around them, so these only compute.
#ifndef MORVEXCALC_BENCH_HAND_LANES_HPP
#define MORVEXCALC_BENCH_HAND_LANES_HPP

#include <cstddef>
#include <cstdint>

namespace morvex::bench {

// Channels a + t as bit t % 64 of word t / 64; the callers size and clear the words.
//
// count_range: the smallest and largest of p[0 .. n-1], n >= 16.
// smooth_least_squares: smoothing rows 0..2 over in[begin .. end] into out, every count read
//   within INT32_MAX / (the row's absolute weight sum), end - begin >= 15.
// smooth_near_gaussian: rows 3..5 the same way, every count read within 2^30.
// smooth_fixed: the fixed kernel the same way, any counts.
// derivative_bits: the derivative of half width h over centre[0 .. count-1] (count >= 16, every
//   term within 2^24): out[t] truncated, bit t of positive[] when above 0.
// window_peak: the first channel of the largest count in x-10 .. x+9 when that count is positive
//   and at most 2^24; -1 when it is not positive, -2 when it is larger.
// filter_bits: the zero-area filter of type 0..5 over centre[0 .. count-1] (count >= 16, every
//   count read within INT32_MAX / the variance weight sum), with ff = fl(f^2): responses[t], and
//   bit t of significant[] or of undecided[] (the single-precision test with margin 2^-18).
#define MORVEXCALC_HAND_LANES_DECLARATIONS                                                   \
  void count_range(const int32_t* p, int64_t n, int32_t& lowest, int32_t& highest) noexcept; \
  void smooth_least_squares(int32_t row, const int32_t* in, int32_t* out, int32_t begin,     \
                            int32_t end) noexcept;                                           \
  void smooth_near_gaussian(int32_t row, const int32_t* in, int32_t* out, int32_t begin,     \
                            int32_t end) noexcept;                                           \
  void smooth_fixed(const int32_t* in, int32_t* out, int32_t begin, int32_t end) noexcept;   \
  void derivative_bits(const int32_t* centre, int32_t count, int32_t h, int32_t* out,        \
                       uint64_t* positive) noexcept;                                         \
  int32_t window_peak(const int32_t* spc, int32_t x) noexcept;                               \
  void filter_bits(int32_t type, const int32_t* centre, int32_t count, float ff,             \
                   int32_t* responses, uint64_t* significant, uint64_t* undecided) noexcept;

namespace avx2 {
MORVEXCALC_HAND_LANES_DECLARATIONS
}  // namespace avx2

// SSE2 (hand_kernels_sse2.cpp, four lanes): the peak search's parts only.
namespace sse2 {
void count_range(const int32_t* p, int64_t n, int32_t& lowest, int32_t& highest) noexcept;
void filter_bits(int32_t type, const int32_t* centre, int32_t count, float ff, int32_t* responses,
                 uint64_t* significant, uint64_t* undecided) noexcept;
}  // namespace sse2

namespace avx512 {
MORVEXCALC_HAND_LANES_DECLARATIONS
}  // namespace avx512

#undef MORVEXCALC_HAND_LANES_DECLARATIONS

// Truncating division of any 32-bit integer n by the least-squares normalisers 35, 21 and 231
// (rows 0..2) as a product: q = the high 32 bits of n M, plus n when M < 0, shifted right by s
// (arithmetic), plus 1 when n < 0 (Hacker's Delight, 10-1; checked for every 32-bit n).
struct DivisionMagic {
  int32_t multiplier;
  int32_t shift;
};
inline constexpr DivisionMagic NORM_DIVISION[3] = {
    {-368140053, 5}, {818089009, 2}, {-1915071997, 7}};

constexpr int32_t divide_by_magic(int32_t n, DivisionMagic m) noexcept {
  auto q = static_cast<int32_t>((int64_t{n} * m.multiplier) >> 32);
  if (m.multiplier < 0)
    q = static_cast<int32_t>(static_cast<uint32_t>(q) + static_cast<uint32_t>(n));
  return (q >> m.shift) + static_cast<int32_t>(static_cast<uint32_t>(n) >> 31);
}
static_assert(divide_by_magic(INT32_MIN, NORM_DIVISION[0]) == INT32_MIN / 35 &&
              divide_by_magic(INT32_MAX, NORM_DIVISION[0]) == INT32_MAX / 35 &&
              divide_by_magic(-34, NORM_DIVISION[0]) == 0 &&
              divide_by_magic(-35, NORM_DIVISION[0]) == -1 &&
              divide_by_magic(INT32_MIN, NORM_DIVISION[1]) == INT32_MIN / 21 &&
              divide_by_magic(INT32_MAX, NORM_DIVISION[1]) == INT32_MAX / 21 &&
              divide_by_magic(-22, NORM_DIVISION[1]) == -1 &&
              divide_by_magic(INT32_MIN, NORM_DIVISION[2]) == INT32_MIN / 231 &&
              divide_by_magic(INT32_MAX, NORM_DIVISION[2]) == INT32_MAX / 231 &&
              divide_by_magic(-462, NORM_DIVISION[2]) == -2);

// Sets `lanes` bits at position `at` (any alignment).
inline void set_bits(uint64_t* words, int64_t at, uint32_t bits, int32_t lanes) noexcept {
  const auto w = static_cast<std::size_t>(at / 64);
  const auto shift = static_cast<int32_t>(at % 64);
  words[w] |= static_cast<uint64_t>(bits) << shift;
  if (shift > 64 - lanes) words[w + 1] |= static_cast<uint64_t>(bits) >> (64 - shift);
}

}  // namespace morvex::bench

#endif
