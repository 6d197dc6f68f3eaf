// The zero-area filter: its response and Poisson significance threshold at one channel.
#ifndef MORVEXCALC_PEAKS_ZERO_AREA_FILTER_HPP
#define MORVEXCALC_PEAKS_ZERO_AREA_FILTER_HPP

#include <array>
#include <cstdint>

#include "morvexcalc/channel_store.hpp"
#include "morvexcalc/peak_search.hpp"

namespace morvex {

inline constexpr int32_t FILTER_TYPES = 6;
inline constexpr int32_t FILTER_MAX_COEFFICIENTS = 7;

// Row t is filter type t. Element 0 weighs the centre channel, element j both channels at
// distance j. Every row has zero area (element 0 + 2 x the rest = 0), so a constant or sloping
// background gives no response and a peak a negative one. Rows 3..5 are the unnormalised 7-, 9-
// and 13-point quadratic Savitzky-Golay second-derivative weights.
inline constexpr std::array<std::array<int32_t, FILTER_MAX_COEFFICIENTS>, FILTER_TYPES>
    FILTER_COEFFICIENTS{{
        {-10, -1, 5, 1, 0, 0, 0},
        {-10, -3, 4, 3, 1, 0, 0},
        {-8, -5, -1, 4, 3, 2, 1},
        {-4, -3, 0, 5, 0, 0, 0},
        {-20, -17, -8, 7, 28, 0, 0},
        {-14, -13, -10, -5, 2, 11, 22},
    }};

// The square of each coefficient: the response's variance is sum(count x weight^2) for Poisson
// counts.
inline constexpr auto FILTER_VARIANCE_WEIGHTS = [] {
  std::array<std::array<int32_t, FILTER_MAX_COEFFICIENTS>, FILTER_TYPES> squares{};
  for (std::size_t t = 0; t < squares.size(); ++t) {
    for (std::size_t j = 0; j < squares[t].size(); ++j) {
      squares[t][j] = FILTER_COEFFICIENTS[t][j] * FILTER_COEFFICIENTS[t][j];
    }
  }
  return squares;
}();

// Elements of a row that the scan uses, by filter type.
inline constexpr std::array<int32_t, FILTER_TYPES> FILTER_COEF_COUNTS{4, 5, 7, 4, 5, 7};

// The sum of a row's variance weights over the whole window (q[0] + 2 x the rest). With every
// count read at most INT32_MAX / this in magnitude, the variance never leaves 32 bits.
template <int32_t Type>
constexpr int64_t variance_weight_sum() noexcept {
  int64_t sum = FILTER_VARIANCE_WEIGHTS[Type][0];
  for (int32_t j = 1; j < FILTER_COEF_COUNTS[Type]; ++j) {
    sum += 2 * int64_t{FILTER_VARIANCE_WEIGHTS[Type][static_cast<std::size_t>(j)]};
  }
  return sum;
}

// Reads the channels around `channel`, the filter type and the coefficient count; writes
// response, variance and threshold. Returns 0.
int32_t comp(const ChannelStore& store, PeakSearchState& state, int64_t channel,
             double factor) noexcept;

// The filter over a block of channels at once, for the scan: responses[t], and bit t % 64 of
// significant[t / 64] set when the response lies strictly below the threshold, for channel
// first + t, t < count <= FILTER_BLOCK (no other bit is set). Every channel's window must lie
// inside the spectrum and filter_type must be 0..5. The results are those comp gives channel by
// channel: the response is a 32-bit sum, and the variance, a sum of at most 13 whole numbers
// each below 2^31 in magnitude, is exact in double in any order, so the block may add it up
// lane by lane.
inline constexpr int32_t FILTER_BLOCK = 512;
void zero_area_block(const ChannelStore& store, int32_t filter_type, int64_t first, int32_t count,
                     double factor, int32_t* responses, uint64_t* significant) noexcept;

// The significance test the scan applies after comp: strictly below the threshold.
constexpr bool is_significant(const PeakSearchState& state) noexcept {
  return static_cast<double>(state.response) < state.threshold;
}

}  // namespace morvex

#endif
