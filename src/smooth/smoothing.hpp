// Moving-window smoothing of the input spectrum into the calculated spectrum.
#ifndef MORVEXCALC_SMOOTH_SMOOTHING_HPP
#define MORVEXCALC_SMOOTH_SMOOTHING_HPP

#include <array>
#include <cstdint>

#include "morvexcalc/channel_store.hpp"
#include "morvexcalc/smooth_window.hpp"

namespace morvex {

// Entry i of a row weighs the two channels at distance i from the centre (entry 0: the centre).
// Rows 0..2: Savitzky-Golay quadratic smoothing for 5, 7 and 9 points, normalisers 35, 21, 231.
// Rows 3..5: near-Gaussian weights with normaliser 1; their window sums are 1 only to about
// three decimals and are used as they are. The weights are single-precision by definition: the
// arithmetic uses the float nearest to each decimal (0.403f is 0.40299999713897705...).
inline constexpr std::array<std::array<float, 8>, 6> SMOOTH_WEIGHTS{{
    {17.0f, 12.0f, -3.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {7.0f, 6.0f, 3.0f, -2.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {59.0f, 54.0f, 39.0f, 14.0f, -21.0f, 0.0f, 0.0f, 0.0f},
    {0.403f, 0.244f, 0.0545f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.283f, 0.221f, 0.106f, 0.031f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.204f, 0.18f, 0.124f, 0.0665f, 0.028f, 0.0f, 0.0f, 0.0f},
}};
inline constexpr std::array<float, 8> SMOOTH_NORMS{35.0f, 21.0f, 231.0f, 1.0f,
                                                   1.0f,  1.0f,  0.0f,   0.0f};

// Reads spc, writes calcspc channels 0..last (those inside the spectrum), and reads and updates
// the persisted window. Returns -1 for width < 2 (nothing changes), else 0.
int32_t smooth(ChannelStore& store, SmoothWindow& window, int32_t type, int32_t width,
               int32_t last) noexcept;

}  // namespace morvex

#endif
