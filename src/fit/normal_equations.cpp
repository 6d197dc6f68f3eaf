#include "fit/least_squares.hpp"

#include <algorithm>
#include <array>

namespace morvex {

namespace {

using Cells = std::array<std::array<double, FIT_MATRIX_SIZE>, FIT_MATRIX_SIZE>;

// S_p = sum x^p (p = 0..2d) lives in [p+1][1] for p < m and in [m][p-m+2] above;
// T_p = sum y x^p (p = 0..d) in [m+1][p+1]. Powers by repeated multiplication. FixedDegree, when
// not 0, is the degree known at compile time: the same operations, in the same order, unrolled.
template <int FixedDegree>
void accumulate(Cells& c, std::span<const double> x, std::span<const double> y, std::size_t points,
                int runtime_degree) noexcept {
  const int degree = FixedDegree != 0 ? FixedDegree : runtime_degree;
  const int m = degree + 1;
  for (std::size_t t = 0; t < points; ++t) {
    double u = 1.0;
    double v = y[t];
    for (int p = 0; p <= degree; ++p) {
      c[static_cast<std::size_t>(p + 1)][1] += u;
      c[static_cast<std::size_t>(m + 1)][static_cast<std::size_t>(p + 1)] += v;
      u = u * x[t];
      v = v * x[t];
    }
    for (int p = degree + 1; p <= 2 * degree; ++p) {
      c[static_cast<std::size_t>(m)][static_cast<std::size_t>(p - m + 2)] += u;
      u = u * x[t];
    }
  }
}

}  // namespace

// The matrix is written cells[k][r]: k the column (group), r the equation; index 0 is unused.
// The arithmetic, including its order, is part of the result: one cell accumulates each power
// sum, the rest of the normal matrix is copied along anti-diagonals, and the elimination takes
// the pivots on the diagonal in order with no search, exchange, scaling or test. A zero pivot
// therefore yields NaN or infinite coefficients rather than a refusal.
int32_t fitdim(FitMatrix& fit, std::span<const double> x, std::span<const double> y,
               int32_t degree) noexcept {
  if (degree < 0 || degree > FIT_MAX_DEGREE) return -1;
  auto& c = fit.cells;
  // One clear of the whole matrix: a fill per group costs a string-store start-up 18 times.
  fit.cells = {};
  const int m = degree + 1;
  fit.solution_column = m + 1;

  const std::size_t points = std::min(x.size(), y.size());
  if (degree == 1) {
    accumulate<1>(c, x, y, points, 1);  // the straight line of every peak analysis and fitLOG
  } else {
    accumulate<0>(c, x, y, points, degree);
  }

  // Anti-diagonal fill: afterwards [k][r] = S_(k+r-2) for k, r in 1..m.
  for (int r = 2; r <= m; ++r) {
    for (int k = 1; k <= m - 1; ++k) {
      c[static_cast<std::size_t>(k)][static_cast<std::size_t>(r)] =
          c[static_cast<std::size_t>(k + 1)][static_cast<std::size_t>(r - 1)];
    }
  }

  // Gauss-Jordan elimination.
  for (int j = 1; j <= m; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    const double pivot = c[jj][jj];
    for (int k = 1; k <= m + 1; ++k) c[static_cast<std::size_t>(k)][jj] /= pivot;
    for (int i = 1; i <= m; ++i) {
      if (i == j) continue;
      const auto ii = static_cast<std::size_t>(i);
      const double f = c[jj][ii];
      for (int k = j + 1; k <= m + 1; ++k) {
        const auto kk = static_cast<std::size_t>(k);
        c[kk][ii] = c[kk][ii] - f * c[kk][jj];
      }
    }
  }
  return 0;
}

double fitans(const FitMatrix& fit, int32_t index) noexcept {
  if (index < 0 || index > FIT_MAX_INDEX) return 0.0;
  const auto column = static_cast<std::size_t>(fit.solution_column);
  if (column >= fit.cells.size()) return 0.0;
  return fit.cells[column][static_cast<std::size_t>(index + 1)];
}

FitCoefficient fit_coefficient(const FitMatrix& fit, int32_t index) noexcept {
  const bool refused = index < 0 || index > FIT_MAX_INDEX;
  return {refused ? -1 : 0, fitans(fit, index)};
}

}  // namespace morvex
