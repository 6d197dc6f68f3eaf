// Least-squares fitting: polynomials by normal equations, and a line through base-10 logarithms.
#ifndef MORVEXCALC_FIT_LEAST_SQUARES_HPP
#define MORVEXCALC_FIT_LEAST_SQUARES_HPP

#include <cstdint>
#include <span>

#include "morvexcalc/fit_matrix.hpp"

namespace morvex {

// Fits a polynomial of `degree` (0..15) through the points (x[t], y[t]), t < min of the sizes,
// replacing the whole matrix. A degree outside 0..15 is refused: -1 and the matrix unchanged.
int32_t fitdim(FitMatrix& fit, std::span<const double> x, std::span<const double> y,
               int32_t degree) noexcept;

// Coefficient of x^index of the last fit: 0.0 for indices above its degree, and for an index
// outside 0..16, which has no cell.
double fitans(const FitMatrix& fit, int32_t index) noexcept;

// The same coefficient with its status: an index outside 0..16 is refused with -1.
FitCoefficient fit_coefficient(const FitMatrix& fit, int32_t index) noexcept;

// Straight line through log10(max(run[i], 1.0)) against first + i, for at most 4000 values
// (log_fit_point_count()).
// Keeps the prepared points in log_x and log_y and leaves the line in the matrix.
int32_t fitLOG(FitMatrix& fit, LogFitX& log_x, LogFitY& log_y, std::span<const double> run,
               int32_t first) noexcept;

}  // namespace morvex

#endif
