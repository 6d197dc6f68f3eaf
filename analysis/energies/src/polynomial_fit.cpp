#include "morvexcalc_analysis/polynomial_fit.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace morvex::analysis {

namespace {

using Matrix = std::vector<std::vector<double>>;

// Inverse by Gauss-Jordan with partial pivoting; empty when singular.
Matrix inverse(Matrix a) {
  const size_t n = a.size();
  Matrix inv(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    for (size_t r = col + 1; r < n; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    if (!(std::fabs(a[pivot][col]) > 0.0)) return {};
    std::swap(a[pivot], a[col]);
    std::swap(inv[pivot], inv[col]);
    const double p = a[col][col];
    for (size_t k = 0; k < n; ++k) {
      a[col][k] /= p;
      inv[col][k] /= p;
    }
    for (size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      const double f = a[r][col];
      if (f == 0.0) continue;
      for (size_t k = 0; k < n; ++k) {
        a[r][k] -= f * a[col][k];
        inv[r][k] -= f * inv[col][k];
      }
    }
  }
  return inv;
}

double binomial(size_t n, size_t k) {
  double b = 1.0;
  for (size_t i = 1; i <= k; ++i) b = b * static_cast<double>(n - k + i) / static_cast<double>(i);
  return b;
}

}  // namespace

double polynomial_value(std::span<const double> coefficients, double x) noexcept {
  double value = 0.0;
  for (size_t i = coefficients.size(); i-- > 0;) value = value * x + coefficients[i];
  return value;
}

PolynomialFit fit_polynomial(morvex::Library& lib, std::span<const double> x,
                             std::span<const double> y, int degree,
                             std::span<const double> y_sigma) {
  if (degree < 0 || degree > 15)
    throw FitError("degree " + std::to_string(degree) + " is outside 0..15");
  if (x.size() != y.size() || (!y_sigma.empty() && y_sigma.size() != x.size()))
    throw FitError("x, y and their uncertainties differ in number");
  for (size_t t = 0; t < x.size(); ++t) {
    if (!std::isfinite(x[t]) || !std::isfinite(y[t]))
      throw FitError("point " + std::to_string(t + 1) + " is not finite");
    if (!y_sigma.empty() && !(y_sigma[t] > 0.0 && std::isfinite(y_sigma[t])))
      throw FitError("point " + std::to_string(t + 1) + " has no positive finite uncertainty");
  }
  const auto m = static_cast<size_t>(degree) + 1;
  std::vector<double> distinct(x.begin(), x.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.size() < m)
    throw FitError("degree " + std::to_string(degree) + " needs at least " + std::to_string(m) +
                   " distinct x values, the points hold " + std::to_string(distinct.size()));

  lib.fitdim(x, y, degree);
  PolynomialFit fit;
  for (size_t i = 0; i < m; ++i) fit.coefficients.push_back(lib.fitans(static_cast<int32_t>(i)));
  const size_t n = x.size();
  double weighted = 0.0;
  double plain = 0.0;
  for (size_t t = 0; t < n; ++t) {
    const double r = y[t] - polynomial_value(fit.coefficients, x[t]);
    fit.residuals.push_back(r);
    plain += r * r;
    if (!y_sigma.empty()) weighted += (r / y_sigma[t]) * (r / y_sigma[t]);
  }
  fit.degrees_of_freedom = n - m;
  const double dof = static_cast<double>(fit.degrees_of_freedom);
  if (fit.degrees_of_freedom > 0) fit.reduced_chi2 = (y_sigma.empty() ? plain : weighted) / dof;

  // The covariance in the scaled variable u = (x - centre) / scale keeps the normal matrix well
  // conditioned; a = T b carries it back to the coefficients of x.
  const double centre = (distinct.front() + distinct.back()) / 2.0;
  const double scale = std::max((distinct.back() - distinct.front()) / 2.0, 1e-300);
  Matrix normal(m, std::vector<double>(m, 0.0));
  Matrix middle(m, std::vector<double>(m, 0.0));
  std::vector<double> powers(m);
  for (size_t t = 0; t < n; ++t) {
    const double u = (x[t] - centre) / scale;
    powers[0] = 1.0;
    for (size_t i = 1; i < m; ++i) powers[i] = powers[i - 1] * u;
    const double variance = y_sigma.empty() ? 1.0 : y_sigma[t] * y_sigma[t];
    for (size_t i = 0; i < m; ++i)
      for (size_t j = 0; j < m; ++j) {
        normal[i][j] += powers[i] * powers[j];
        middle[i][j] += powers[i] * powers[j] * variance;
      }
  }
  const Matrix inv = inverse(normal);
  Matrix cov_u(m, std::vector<double>(m, std::numeric_limits<double>::quiet_NaN()));
  if (!inv.empty()) {
    double factor = 1.0;
    if (y_sigma.empty())
      factor = fit.degrees_of_freedom > 0 ? fit.reduced_chi2 : std::nan("");
    else if (fit.degrees_of_freedom > 0)
      factor = std::max(1.0, fit.reduced_chi2);
    for (size_t i = 0; i < m; ++i)
      for (size_t j = 0; j < m; ++j) {
        double sum = 0.0;
        if (y_sigma.empty()) {
          sum = inv[i][j];
        } else {
          for (size_t k = 0; k < m; ++k)
            for (size_t l = 0; l < m; ++l) sum += inv[i][k] * middle[k][l] * inv[l][j];
        }
        cov_u[i][j] = sum * factor;
      }
  }
  // b_j u^j = b_j ((x - c) / s)^j contributes b_j C(j, i) (-c)^(j - i) / s^j to a_i.
  Matrix transform(m, std::vector<double>(m, 0.0));
  for (size_t j = 0; j < m; ++j)
    for (size_t i = 0; i <= j; ++i)
      transform[i][j] = binomial(j, i) * std::pow(-centre, static_cast<double>(j - i)) /
                        std::pow(scale, static_cast<double>(j));
  fit.covariance.assign(m, std::vector<double>(m, 0.0));
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < m; ++j) {
      double sum = 0.0;
      for (size_t k = 0; k < m; ++k)
        for (size_t l = 0; l < m; ++l) sum += transform[i][k] * cov_u[k][l] * transform[j][l];
      fit.covariance[i][j] = sum;
    }
  for (size_t i = 0; i < m; ++i) fit.standard_errors.push_back(std::sqrt(fit.covariance[i][i]));
  return fit;
}

}  // namespace morvex::analysis
