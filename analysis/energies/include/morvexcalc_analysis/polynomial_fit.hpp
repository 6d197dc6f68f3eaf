// Polynomial least squares through the library's fitdim(), with what a host needs beside the
// coefficients: residuals, the coefficients' covariance and standard errors, and the reduced
// chi-square. The coefficients are the library's own; everything else is computed here from
// the points, so fitdim() itself stays as it is.
#ifndef MORVEXCALC_ANALYSIS_POLYNOMIAL_FIT_HPP
#define MORVEXCALC_ANALYSIS_POLYNOMIAL_FIT_HPP

#include <cstddef>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "morvexcalc.hpp"

namespace morvex::analysis {

// Points that no polynomial of the degree can be fitted to.
class FitError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct PolynomialFit {
  std::vector<double> coefficients;             // x^0 first, as fitdim() leaves them
  std::vector<std::vector<double>> covariance;  // of the coefficients
  std::vector<double> standard_errors;          // square roots of the covariance's diagonal
  std::vector<double> residuals;                // y - p(x), per point in order
  size_t degrees_of_freedom = 0;                // points - coefficients
  double reduced_chi2 = std::numeric_limits<double>::quiet_NaN();  // NaN without freedom
};

// Fits y = a0 + a1 x + ... + ad x^d with lib.fitdim() (ordinary, unweighted least squares).
//
// Refused with FitError: a degree outside 0..15, x and y (and y_sigma when given) of different
// lengths, a value that is not finite, a y_sigma that is not positive, and fewer distinct x
// values than coefficients (the normal equations are singular then).
//
// Without y_sigma the points are taken to scatter alike: the covariance is s^2 (X'X)^-1 with
// s^2 = sum(r^2) / (n - m), and reduced_chi2 is that s^2; with n = m both are NaN. With y_sigma
// (the standard deviation of each y) the covariance is that of the unweighted estimate,
// (X'X)^-1 X' diag(sigma^2) X (X'X)^-1, enlarged by reduced_chi2 = sum((r / sigma)^2) / (n - m)
// where that exceeds 1 (scatter beyond what the sigmas explain).
PolynomialFit fit_polynomial(morvex::Library& lib, std::span<const double> x,
                             std::span<const double> y, int degree,
                             std::span<const double> y_sigma = {});

// a0 + a1 x + ... by Horner's rule; 0 for no coefficients.
double polynomial_value(std::span<const double> coefficients, double x) noexcept;

}  // namespace morvex::analysis

#endif
