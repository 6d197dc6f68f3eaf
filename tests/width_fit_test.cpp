// The Gaussian width fit of four values: its rounded constants, the replaced zero counts, the
// degenerate and non-bending fits, the clipping of the width alone, and negative counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "support/engine_test.hpp"

namespace morvex::testing {
namespace {

using WidthFitTest = EngineTest;
MORVEXCALC_INSTANTIATE_FOR_ENGINES(WidthFitTest);

struct Fit {
  int32_t result;
  double fwhm, height, area;
};

Fit fit(Engine& engine, double centroid, int32_t channel, double c1, double c2, double c3,
        double c4) {
  Fit f{-99, -1.0, -1.0, -1.0};
  f.result = engine.comp_fwhm(centroid, channel, c1, c2, c3, c4, &f.fwhm, &f.height, &f.area);
  return f;
}

// Counts of a Gaussian written with the same rounded constant the fit uses.
double gaussian(double x, double x0, double width, double height) {
  return height * std::exp(-2.773 * (x - x0) * (x - x0) / (width * width));
}

Fit fit_gaussian(Engine& engine, double x0, int32_t n, double width, double height) {
  return fit(engine, x0, n, gaussian(n - 1, x0, width, height), gaussian(n, x0, width, height),
             gaussian(n + 1, x0, width, height), gaussian(n + 2, x0, width, height));
}

// Sanity checks against the closed-form Gaussian, not bit-exact: the counts themselves carry
// rounding, so width and height come back to within a few ulps of relative error.
constexpr double TEXTBOOK = 1e-12;

TEST_P(WidthFitTest, ExactGaussianComesBackWithTheRoundedConstants) {
  struct Case {
    double x0;
    int32_t n;
    double width, height;
  };
  const Case cases[] = {
      {100.3, 100, 3.0, 1000.0},   // the documented example: 3, 1000 and 3192
      {2047.0, 2047, 6.0, 250.0},  // centred on the channel
      {10.9, 10, 19.99, 40.0},     // just under the largest reported width
      {-3.25, -3, 1.5, 1e6},       // positions need not be channels of the spectrum
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "x0 " << c.x0 << " W " << c.width);
    const Fit f = fit_gaussian(e(), c.x0, c.n, c.width, c.height);
    EXPECT_EQ(f.result, 0);
    // A fit using 2.7726 for the exponent's constant or 1.0645 for the area factor misses these
    // by 1e-4 and more.
    EXPECT_NEAR(f.fwhm, c.width, TEXTBOOK * c.width);
    EXPECT_NEAR(f.height, c.height, TEXTBOOK * c.height);
    EXPECT_NEAR(f.area, 1.064 * c.width * c.height, TEXTBOOK * 1.064 * c.width * c.height);
  }
  const Fit example = fit_gaussian(e(), 100.3, 100, 3.0, 1000.0);
  EXPECT_NEAR(example.area, 3192.0, 1e-8);
}

TEST_P(WidthFitTest, WidthAboveTwentyIsReportedAsZeroButKeepsItsArea) {
  for (double width : {20.01, 25.0}) {
    SCOPED_TRACE(width);
    const Fit f = fit_gaussian(e(), 100.3, 100, width, 1000.0);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(bits(f.fwhm), bits(0.0));
    EXPECT_NEAR(f.height, 1000.0, TEXTBOOK * 1000.0);
    // The area is the one of the unclipped width: 26600 for W = 25.
    EXPECT_NEAR(f.area, 1.064 * width * 1000.0, TEXTBOOK * 1.064 * width * 1000.0);
  }
}

TEST_P(WidthFitTest, DegenerateFitsWriteZeroEverywhere) {
  // Four zeros become four ones, whose logarithms are all 0: no slope at all.
  for (const Fit f :
       {fit(e(), 100.0, 100, 0.0, 0.0, 0.0, 0.0), fit(e(), 7.5, 7, 1.0, 1.0, 1.0, 1.0),
        fit(e(), 100.0, 100, 0.0, 1.0, -0.0, 1.0)}) {
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(bits(f.fwhm), bits(0.0));
    EXPECT_EQ(bits(f.height), bits(0.0));
    EXPECT_EQ(bits(f.area), bits(0.0));
  }
}

TEST_P(WidthFitTest, AZeroCountIsReadAsOneAndOnlyAZero) {
  const Fit with_zero = fit(e(), 50.2, 50, 0.0, 300.0, 250.0, 3.0);
  const Fit with_one = fit(e(), 50.2, 50, 1.0, 300.0, 250.0, 3.0);
  EXPECT_EQ(bits(with_zero.fwhm), bits(with_one.fwhm));
  EXPECT_EQ(bits(with_zero.height), bits(with_one.height));
  EXPECT_EQ(bits(with_zero.area), bits(with_one.area));
  EXPECT_GT(with_one.fwhm, 0.0);
  // A small positive count is its own logarithm's argument.
  const Fit with_half = fit(e(), 50.2, 50, 0.5, 300.0, 250.0, 3.0);
  EXPECT_NE(bits(with_half.fwhm), bits(with_one.fwhm));
}

TEST_P(WidthFitTest, ValleyDoesNotBendDownAndKeepsItsHeight) {
  const Fit f = fit(e(), 100.0, 100, 5.0, 4.0, 4.0, 5.0);
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(bits(f.fwhm), bits(0.0));
  EXPECT_EQ(bits(f.area), bits(0.0));
  // Closed form: distances squared 1, 0, 1, 4 give slope 8 ln(5/4) / 36 and intercept
  // (ln 400 - 6 slope) / 4, so the height is 400^(1/4) exp(-1.5 slope), about 4.1516.
  const double slope = 8.0 * std::log(1.25) / 36.0;
  EXPECT_NEAR(f.height, std::pow(400.0, 0.25) * std::exp(-1.5 * slope), TEXTBOOK * 4.2);
  EXPECT_NEAR(f.height, 4.1516, 5e-5);
}

TEST_P(WidthFitTest, NegativeCountHasNoLogarithm) {
  // Documented answer: width 0, height and area NaN, result 0.
  for (const Fit f : {fit(e(), 100.3, 100, 900.0, -1.0, 950.0, 700.0),
                      fit(e(), 0.0, 0, -5.0, -4.0, -4.0, -5.0)}) {
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(bits(f.fwhm), bits(0.0));
    EXPECT_TRUE(std::isnan(f.height));
    EXPECT_TRUE(std::isnan(f.area));
  }
}

}  // namespace
}  // namespace morvex::testing
