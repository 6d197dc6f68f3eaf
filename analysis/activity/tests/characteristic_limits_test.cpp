#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "morvexcalc_analysis/characteristic_limits.hpp"

namespace morvex::analysis {
namespace {

TEST(Statistics, NormalQuantileAndChiSquareTail) {
  EXPECT_NEAR(normal_quantile(0.95), 1.6448536269514722, 1e-14);
  EXPECT_NEAR(normal_quantile(0.975), 1.959963984540054, 1e-14);
  EXPECT_NEAR(normal_quantile(0.5), 0.0, 1e-15);
  EXPECT_NEAR(normal_quantile(1e-6), -4.753424308822899, 1e-12);
  EXPECT_NEAR(normal_quantile(0.999), 3.090232306167813, 1e-12);
  EXPECT_THROW(normal_quantile(0.0), std::invalid_argument);
  EXPECT_THROW(normal_quantile(1.0), std::invalid_argument);
  // Two degrees of freedom: the tail is exp(-chi2 / 2); one: erfc(sqrt(chi2 / 2)).
  for (const double x : {0.1, 1.0, 3.0, 10.0, 40.0}) {
    EXPECT_NEAR(chi2_upper_tail(x, 2), std::exp(-x / 2), 1e-13 * std::exp(-x / 2) + 1e-300);
    EXPECT_NEAR(chi2_upper_tail(x, 1), std::erfc(std::sqrt(x / 2)), 1e-12);
  }
  EXPECT_NEAR(chi2_upper_tail(18.307038053275146, 10), 0.05, 1e-12);
  EXPECT_EQ(chi2_upper_tail(0.0, 3), 1.0);
}

// Constructed cases against the closed forms of the standard.
TEST(LineLimits, MatchTheClosedForms) {
  struct Case {
    double under, under_variance, factor, relative, alpha, beta;
  };
  const Case cases[] = {
      {100.0, 0.0, 1.0, 0.0, 0.05, 0.05},     // counts only: y* = 1.645 x 10
      {400.0, 25.0, 0.02, 0.05, 0.05, 0.05},  // Bq, an uncertain calibration
      {0.0, 0.0, 1.0, 0.0, 0.05, 0.05},       // no background: y# = k^2 w
      {1e4, 300.0, 3e-3, 0.1, 0.01, 0.05},    // alpha and beta apart
      {50.0, 10.0, 2.0, 0.2, 0.05, 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.under);
    const LineModel line{c.under, c.under_variance, c.factor, c.relative};
    const LimitsOptions options{c.alpha, c.beta, LimitsMethod::iso11929};
    const CharacteristicLimits l = line_limits(line, options);
    const double ka = normal_quantile(1 - c.alpha);
    const double kb = normal_quantile(1 - c.beta);
    const double ys = ka * c.factor * std::sqrt(c.under + c.under_variance);
    EXPECT_NEAR(l.decision_threshold, ys, 1e-12 * ys + 1e-300);
    ASSERT_TRUE(l.detection_limit_exists);
    // The definition itself: y# = y* + k_(1-beta) u~(y#).
    const double u = uncertainty_at(line, l.detection_limit, LimitsMethod::iso11929);
    EXPECT_NEAR(l.detection_limit, ys + kb * u, 1e-10 * l.detection_limit);
    if (c.alpha == c.beta) {
      const double closed = (2 * ys + ka * ka * c.factor) / (1 - ka * ka * c.relative * c.relative);
      EXPECT_NEAR(l.detection_limit, closed, 1e-12 * closed);
    }
  }
  // The first case in numbers: y* = 16.449, y# = 2 y* + k^2 = 35.603.
  const CharacteristicLimits first = line_limits({100.0, 0.0, 1.0, 0.0}, {});
  EXPECT_NEAR(first.decision_threshold, 16.448536269514722, 1e-12);
  EXPECT_NEAR(first.detection_limit, 35.60261599312485, 1e-11);
}

TEST(LineLimits, NoDetectionLimitWhereTheCalibrationIsTooUncertain) {
  const CharacteristicLimits l = line_limits({100.0, 0.0, 1.0, 0.7}, {});
  EXPECT_FALSE(l.detection_limit_exists);
  EXPECT_TRUE(std::isnan(l.detection_limit));
  // Two such lines halve the calibration's variance in the mean (k u_rel / sqrt 2 < 1): a limit
  // exists; with u_rel = 1 it still does not.
  EXPECT_TRUE(
      mean_limits(std::vector<LineModel>(2, {100.0, 0.0, 1.0, 0.7}), {}).detection_limit_exists);
  EXPECT_FALSE(
      mean_limits(std::vector<LineModel>(2, {100.0, 0.0, 1.0, 1.0}), {}).detection_limit_exists);
}

TEST(LineLimits, CurrieLeavesTheCalibrationOut) {
  const LineModel line{225.0, 0.0, 1.0, 0.3};
  const CharacteristicLimits currie = line_limits(line, {0.05, 0.05, LimitsMethod::currie});
  const double k = normal_quantile(0.95);
  EXPECT_NEAR(currie.decision_threshold, k * 15.0, 1e-12);
  EXPECT_NEAR(currie.detection_limit, 2 * k * 15.0 + k * k, 1e-11);
  // ISO 11929 with the same counts: the same threshold, a higher limit.
  const CharacteristicLimits iso = line_limits(line, {});
  EXPECT_DOUBLE_EQ(iso.decision_threshold, currie.decision_threshold);
  EXPECT_GT(iso.detection_limit, currie.detection_limit);
}

TEST(MeanLimits, OneLineIsTheClosedFormAndEqualLinesAddUp) {
  const LineModel line{900.0, 40.0, 0.01, 0.04};
  for (const LimitsOptions options :
       {LimitsOptions{}, LimitsOptions{0.01, 0.1, LimitsMethod::iso11929}}) {
    const CharacteristicLimits one = line_limits(line, options);
    const std::vector<LineModel> single{line};
    const CharacteristicLimits mean = mean_limits(single, options);
    EXPECT_DOUBLE_EQ(mean.decision_threshold, one.decision_threshold);
    EXPECT_DOUBLE_EQ(mean.detection_limit, one.detection_limit);
    // Four equal lines: u~^2 of the mean is a quarter of one line's at every activity, so the
    // threshold halves and the limit solves the same equation with half the spread.
    const std::vector<LineModel> four(4, line);
    const CharacteristicLimits m4 = mean_limits(four, options);
    EXPECT_NEAR(m4.decision_threshold, one.decision_threshold / 2, 1e-12);
    const double kb = normal_quantile(1 - options.beta);
    EXPECT_NEAR(
        m4.detection_limit,
        m4.decision_threshold + kb * uncertainty_at(line, m4.detection_limit, options.method) / 2,
        1e-9 * m4.detection_limit);
  }
}

TEST(LimitsOptions, RefusesProbabilitiesOutsideTheRange) {
  for (const double p : {0.0, -0.1, 0.6, std::nan("")}) {
    EXPECT_THROW(line_limits({1, 0, 1, 0}, {p, 0.05, LimitsMethod::iso11929}),
                 std::invalid_argument);
    EXPECT_THROW(line_limits({1, 0, 1, 0}, {0.05, p, LimitsMethod::iso11929}),
                 std::invalid_argument);
  }
}

}  // namespace
}  // namespace morvex::analysis
