#include <gtest/gtest.h>

#include <cmath>

#include "morvexcalc_analysis/decay.hpp"

namespace morvex::analysis {
namespace {

TEST(DecayCorrection, HalvesInAHalfLifeAndAveragesOverTheCount) {
  const double t = 1000.0;
  const DecayCorrection one = decay_correction(t, 0.0, t, 0.0);
  EXPECT_DOUBLE_EQ(one.to_start, 0.5);
  EXPECT_DOUBLE_EQ(one.during_count, 1.0);
  // Counting for a half-life: half the atoms decay, (1 - 1/2) / ln 2 of the start rate's worth.
  EXPECT_NEAR(decay_correction(t, 0.0, 0.0, t).during_count, 0.5 / std::log(2.0), 1e-15);
  // A count short against the half-life loses nothing to rounding.
  EXPECT_NEAR(decay_correction(1e12, 0.0, 0.0, 1.0).during_count, 1.0 - 0.5 * std::log(2.0) / 1e12,
              1e-16);
  // A reference after the start: the activity was higher at the start.
  EXPECT_DOUBLE_EQ(decay_correction(t, 0.0, -t, 0.0).to_start, 2.0);
}

TEST(DecayCorrection, StableOrUnknownHalfLivesDoNotDecay) {
  for (const double half_life : {std::nan(""), HUGE_VAL, 0.0, -1.0}) {
    const DecayCorrection d = decay_correction(half_life, 1.0, 1e9, 1e6);
    EXPECT_EQ(d.to_start, 1.0);
    EXPECT_EQ(d.during_count, 1.0);
    EXPECT_EQ(d.relative_sigma, 0.0);
  }
}

// The half-life's uncertainty carried through: the relative change of the factor for a small
// change of the half-life, measured numerically.
TEST(DecayCorrection, HalfLifeUncertaintyMatchesTheNumericalDerivative) {
  struct Case {
    double half_life, sigma, elapsed, real;
  };
  for (const Case c : {Case{3.3e8, 1.9e5, 1.4e8, 3814.0}, Case{2.35e7, 3.5e3, 1.4e8, 3681.0},
                       Case{1000.0, 10.0, 0.0, 5000.0}, Case{1000.0, 10.0, -300.0, 200.0}}) {
    const DecayCorrection d = decay_correction(c.half_life, c.sigma, c.elapsed, c.real);
    const auto factor = [&](double t) {
      const DecayCorrection e = decay_correction(t, 0.0, c.elapsed, c.real);
      return e.to_start * e.during_count;
    };
    const double h = c.half_life * 1e-6;
    const double slope = (factor(c.half_life + h) - factor(c.half_life - h)) / (2 * h);
    const double expected = std::fabs(slope) * c.sigma / factor(c.half_life);
    EXPECT_NEAR(d.relative_sigma, expected, 1e-6 * expected + 1e-15);
    EXPECT_TRUE(d.half_life_sigma_known);
  }
  EXPECT_FALSE(decay_correction(1000.0, std::nan(""), 10.0, 10.0).half_life_sigma_known);
}

}  // namespace
}  // namespace morvex::analysis
