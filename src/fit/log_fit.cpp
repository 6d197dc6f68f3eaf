#include <algorithm>
#include <cmath>

#include "common/int32_arith.hpp"
#include "fit/least_squares.hpp"

namespace morvex {

int32_t fitLOG(FitMatrix& fit, LogFitX& log_x, LogFitY& log_y, std::span<const double> run,
               int32_t first) noexcept {
  // At most 4000 points, although the arrays hold 4096; the rest is ignored without notice.
  const std::size_t n = std::min<std::size_t>(run.size(), LOGFIT_MAX_POINTS);
  for (std::size_t i = 0; i < n; ++i) {
    log_x[i] = static_cast<double>(wrap_add(first, static_cast<int32_t>(i)));
    double w = run[i];
    // Strictly below 1.0: zero, negatives and fractions all give a logarithm of 0.
    if (w < 1.0) w = 1.0;
    log_y[i] = std::log10(w);
  }
  const std::span<const double> xs(log_x.data(), n);
  const std::span<const double> ys(log_y.data(), n);
  fitdim(fit, xs, ys, 1);
  return 0;
}

}  // namespace morvex
