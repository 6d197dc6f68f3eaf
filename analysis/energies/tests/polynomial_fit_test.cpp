// The host-side statistics around fitdim(): refusals, residuals, standard errors, chi-square.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "morvexcalc_analysis/polynomial_fit.hpp"

namespace {

using morvex::analysis::fit_polynomial;
using morvex::analysis::FitError;

struct Refusal {
  const char* what;
  std::vector<double> x, y;
  int degree;
};

TEST(PolynomialFit, RefusesWhatCannotBeFitted) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Refusal> cases = {
      {"two equal x for a line", {5, 5}, {1, 2}, 1},
      {"three points, two distinct x, degree 2", {1, 1, 2}, {1, 2, 3}, 2},
      {"no points at all", {}, {}, 0},
      {"NaN x", {1, nan, 3}, {1, 2, 3}, 1},
      {"infinite y", {1, 2, 3}, {1, inf, 3}, 1},
      {"degree 16", {1, 2}, {1, 2}, 16},
      {"negative degree", {1, 2}, {1, 2}, -1},
      {"x and y of different lengths", {1, 2, 3}, {1, 2}, 1},
  };
  auto lib = std::make_unique<morvex::Library>();
  for (const Refusal& c : cases)
    EXPECT_THROW(fit_polynomial(*lib, c.x, c.y, c.degree), FitError) << c.what;
}

TEST(PolynomialFit, ExactPointsGiveZeroResidualsAndNoFreedom) {
  auto lib = std::make_unique<morvex::Library>();
  const std::vector<double> x = {100, 900};
  const std::vector<double> y = {30, 330};
  const auto fit = fit_polynomial(*lib, x, y, 1);
  EXPECT_NEAR(fit.coefficients[0], -7.5, 1e-9);
  EXPECT_NEAR(fit.coefficients[1], 0.375, 1e-12);
  EXPECT_EQ(fit.degrees_of_freedom, 0u);
  EXPECT_TRUE(std::isnan(fit.reduced_chi2));
  EXPECT_TRUE(std::isnan(fit.standard_errors[1]));
  for (double r : fit.residuals) EXPECT_NEAR(r, 0.0, 1e-9);
}

// Textbook straight-line regression: for y = a + b x with scatter s^2 = RSS / (n - 2),
// var(b) = s^2 / Sxx and var(a) = s^2 (1/n + xbar^2 / Sxx), computed here independently.
TEST(PolynomialFit, StandardErrorsOfAStraightLineMatchTheTextbookFormulas) {
  auto lib = std::make_unique<morvex::Library>();
  const std::vector<double> x = {120, 480, 1100, 2300, 3900, 6100};
  const std::vector<double> y = {45.2, 181.1, 416.9, 870.3, 1476.0, 2309.8};
  const auto fit = fit_polynomial(*lib, x, y, 1);
  double xbar = 0;
  for (double v : x) xbar += v / 6.0;
  double sxx = 0;
  for (double v : x) sxx += (v - xbar) * (v - xbar);
  double rss = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double r = y[i] - fit.coefficients[0] - fit.coefficients[1] * x[i];
    EXPECT_NEAR(fit.residuals[i], r, 1e-9);
    rss += r * r;
  }
  const double s2 = rss / 4.0;
  EXPECT_NEAR(fit.reduced_chi2, s2, 1e-9 * s2);
  EXPECT_NEAR(fit.standard_errors[1], std::sqrt(s2 / sxx), 1e-9 * std::sqrt(s2 / sxx));
  const double sa = std::sqrt(s2 * (1.0 / 6.0 + xbar * xbar / sxx));
  EXPECT_NEAR(fit.standard_errors[0], sa, 1e-7 * sa);
  EXPECT_NEAR(fit.covariance[0][1], -xbar * s2 / sxx, 1e-7 * xbar * s2 / sxx);
}

// With known sigmas and points on the curve, the covariance is the propagated one and the
// reduced chi-square is 0 (never enlarges it); the quadratic keeps its large-channel conditioning.
TEST(PolynomialFit, KnownSigmasPropagateThroughAQuadraticAtLargeChannels) {
  auto lib = std::make_unique<morvex::Library>();
  std::vector<double> x, y, s;
  for (double ch : {500.0, 1500.0, 3000.0, 5000.0, 7800.0}) {
    x.push_back(ch);
    y.push_back(0.4 + 0.25 * ch + 2e-7 * ch * ch);
    s.push_back(0.05);
  }
  const auto fit = fit_polynomial(*lib, x, y, 2, s);
  EXPECT_NEAR(fit.coefficients[1], 0.25, 1e-9);
  EXPECT_NEAR(fit.coefficients[2], 2e-7, 1e-13);
  EXPECT_NEAR(fit.reduced_chi2, 0.0, 1e-12);
  // Twice the sigmas: twice the standard errors.
  for (double& v : s) v = 0.1;
  const auto doubled = fit_polynomial(*lib, x, y, 2, s);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GT(fit.standard_errors[i], 0.0);
    EXPECT_NEAR(doubled.standard_errors[i], 2.0 * fit.standard_errors[i],
                1e-6 * fit.standard_errors[i]);
  }
}

}  // namespace
