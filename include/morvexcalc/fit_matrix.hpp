/**
 * @file morvexcalc/fit_matrix.hpp
 * @brief The least-squares fits' state: the normal-equation matrix and the log fit's prepared
 * points.
 */
#ifndef MORVEXCALC_FIT_MATRIX_HPP
#define MORVEXCALC_FIT_MATRIX_HPP

#include <array>
#include <cstddef>
#include <cstdint>

namespace morvex {

/// Rows and columns of the fit matrix; index 0 of either is never used.
inline constexpr int32_t FIT_MATRIX_SIZE = 18;
/// Highest polynomial degree fitdim() accepts: the solution group degree + 2 must be <= 17.
inline constexpr int32_t FIT_MAX_DEGREE = 15;
/// Highest coefficient index fitans() answers.
inline constexpr int32_t FIT_MAX_INDEX = 16;
/// Values fitLOG() uses at most; the rest is ignored.
inline constexpr int32_t LOGFIT_MAX_POINTS = 4000;
/// Entries of the log fit's point arrays, LogFitX and LogFitY.
inline constexpr int32_t LOGFIT_ARRAY_SIZE = 4096;

/// The normal-equation matrix of the polynomial and log fits, with the last fit's solution.
///
/// `cells[k][r]`: k selects one of 18 groups (a column of the augmented system), r one equation.
/// Index 0 of either dimension is never used. After a fit with m coefficients the coefficient of
/// x^i is `cells[m + 1][i + 1]`, and @ref solution_column (the FitSolutionColumn) holds m + 1.
struct FitMatrix {
  std::array<std::array<double, FIT_MATRIX_SIZE>, FIT_MATRIX_SIZE> cells{};  ///< groups x rows
  int32_t solution_column = 0;  ///< the group that holds the last fit's coefficients
};

/// A coefficient of the last fit together with its status, as ::fitans() answers.
struct FitCoefficient {
  int32_t status;  ///< 0, or -1 for an index outside 0..FIT_MAX_INDEX
  double value;    ///< the coefficient; 0.0 for a refused index and above the fit's degree
};

/// Points a fit reads for a count of @p number: none for 0 or less.
constexpr std::size_t fit_point_count(int32_t number) noexcept {
  return number > 0 ? static_cast<std::size_t>(number) : 0;
}

/// Values the log fit reads for a count of @p number: at most LOGFIT_MAX_POINTS, none for 0 or
/// less; values past the limit are ignored without notice.
constexpr std::size_t log_fit_point_count(int32_t number) noexcept {
  return fit_point_count(number < LOGFIT_MAX_POINTS ? number : LOGFIT_MAX_POINTS);
}

/// The log fit's abscissas, kept from its last call.
using LogFitX = std::array<double, LOGFIT_ARRAY_SIZE>;
/// The log fit's base-10 logarithms, kept from its last call.
using LogFitY = std::array<double, LOGFIT_ARRAY_SIZE>;

}  // namespace morvex

#endif
