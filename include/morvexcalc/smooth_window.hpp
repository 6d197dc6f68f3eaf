/**
 * @file morvexcalc/smooth_window.hpp
 * @brief The smoothing window that persists from one smoothing call to the next.
 */
#ifndef MORVEXCALC_SMOOTH_WINDOW_HPP
#define MORVEXCALC_SMOOTH_WINDOW_HPP

#include <cstdint>

namespace morvex {

/// The window smooth() selected last, used again by calls that select none.
struct SmoothWindow {
  int32_t terms = 0;  ///< weights used, centre included: 3, 4 or 5 (0 until a window is selected)
  int32_t row = 0;    ///< row of the weight table and entry of the normaliser table, 0..5
};

}  // namespace morvex

#endif
