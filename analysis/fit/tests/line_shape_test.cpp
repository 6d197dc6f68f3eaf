// The line shape's derivatives, written out for the solver, against the automatic derivatives
// of the same shape: a wrong term there would bias every fit while the fits still converge.
#include "line_shape.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace morvex::analysis::fit::detail {
namespace {

using Jet = ceres::Jet<double, 6>;

// Only the channel and the two switches vary between cases; the area, width, tail and step values
// are fixed in the test body.
struct ShapeCase {
  std::string name;
  double x;  // channel; the line sits at 100 with a FWHM of 3
  bool tail_on;
  bool step_on;
};

class LineGradientVsAutomatic : public ::testing::TestWithParam<ShapeCase> {};

// Agreement to a part in 1e9 of the larger of the two, or of the line's height where both are
// negligible beside it.
void expect_close(double written, double automatic, double scale, const char* what) {
  // The scale keeps the tolerance above zero where both numbers fade away. With a scale of 1e-6,
  // two values far smaller than that may differ by 1e-15, so rounding noise far from the line does
  // not fail the test.
  EXPECT_NEAR(written, automatic, 1e-9 * std::max({std::abs(written), std::abs(automatic), scale}))
      << what;
}

TEST_P(LineGradientVsAutomatic, EveryDerivativeAgrees) {
  const ShapeCase& c = GetParam();
  const double area = 5000.0, centroid = 100.0, fwhm = 3.0, eta = 0.08, slope = 1.3, step = 0.02;
  // The second argument is the derivative slot that starts at 1, so area owns v[0] and step owns
  // v[5]. This order must match the indices read from automatic.v below, or a derivative is
  // compared with that of another parameter.
  const Jet a(area, 0), ce(centroid, 1), f(fwhm, 2), e(eta, 3), s(slope, 4), st(step, 5);
  const Jet automatic = line_counts(c.x, a, ce, f, c.tail_on, e, s, c.step_on, st);
  const LineShape shape(area, centroid, fwhm, c.tail_on, eta, slope, c.step_on, step);
  const LineGradient g = shape.at(c.x);
  // About 1667 counts per channel, used only to size the tolerances. Each derivative has its own
  // natural size, so the floors differ: 2e-10 for the area, about 1.7e-3 for the centroid, 5e-3
  // for the tail fraction.
  const double height = area / fwhm;
  expect_close(g.value, automatic.a, 1e-6, "value");
  expect_close(shape.value(c.x), g.value, 1e-6, "value() and at() agree");
  expect_close(g.d_area, automatic.v[0], 1e-6 / area, "area");
  expect_close(g.d_centroid, automatic.v[1], 1e-6 * height, "centroid");
  expect_close(g.d_fwhm, automatic.v[2], 1e-6 * height, "fwhm");
  expect_close(g.d_eta, automatic.v[3], 1e-6 * area, "tail fraction");
  expect_close(g.d_slope, automatic.v[4], 1e-6 * height, "tail slope");
  expect_close(g.d_step, automatic.v[5], 1e-6 * height, "step");
  if (c.step_on) {
    // With the tail off in both calls the Gaussian cancels in the subtraction, which leaves the
    // step alone as the reference for step_value().
    const double step_only = line_counts(c.x, area, centroid, fwhm, false, 0.0, 1.0, true, step) -
                             line_counts(c.x, area, centroid, fwhm, false, 0.0, 1.0, false, 0.0);
    expect_close(shape.step_value(c.x), step_only, 1e-6, "step value");
  }
}

// With a FWHM of 3, channel 80 lies 6.7 widths below the line and 118 lies 6 above. The last three
// cases switch terms off, so the written gradient must also match without them.
INSTANTIATE_TEST_SUITE_P(Shapes, LineGradientVsAutomatic,
                         ::testing::Values(ShapeCase{"top", 100.2, true, true},
                                           ShapeCase{"low_side", 96.0, true, true},
                                           ShapeCase{"far_low_tail", 80.0, true, true},
                                           ShapeCase{"high_side", 104.5, true, true},
                                           ShapeCase{"beyond_gauss_reach", 118.0, true, true},
                                           ShapeCase{"gauss_only", 98.7, false, false},
                                           ShapeCase{"gauss_and_step", 97.0, false, true},
                                           ShapeCase{"gauss_and_tail", 97.0, true, false}),
                         [](const ::testing::TestParamInfo<ShapeCase>& param) {
                           // GoogleTest needs these names to be unique within the suite and free
                           // of spaces and punctuation.
                           return param.param.name;
                         });

struct DevianceCase {
  std::string name;
  double mean;
  double counts;
};

class DevianceGradientVsAutomatic : public ::testing::TestWithParam<DevianceCase> {};

TEST_P(DevianceGradientVsAutomatic, ResidualAndDerivativeAgree) {
  const DevianceCase& c = GetParam();
  // The mean is the only variable, in slot 0; the counts enter as a plain constant.
  const ceres::Jet<double, 1> automatic =
      deviance_residual(ceres::Jet<double, 1>(c.mean, 0), c.counts);
  const DevianceGradient d = deviance_residual_gradient(c.mean, c.counts);
  // The tolerance is absolute below 1 and relative above it, because a deviance residual goes to
  // zero as the mean nears the counts and a purely relative bound would vanish there.
  EXPECT_NEAR(d.residual, automatic.a, 1e-12 * std::max(1.0, std::abs(automatic.a)));
  EXPECT_NEAR(d.d_mean, automatic.v[0], 1e-9 * std::max(1.0, std::abs(automatic.v[0])));
}

// "below" and "above" place the mean relative to the counts: 3 against 7, 40 against 25.
INSTANTIATE_TEST_SUITE_P(
    Counts, DevianceGradientVsAutomatic,
    ::testing::Values(DevianceCase{"no_counts", 2.5, 0.0}, DevianceCase{"below", 3.0, 7.0},
                      DevianceCase{"above", 40.0, 25.0}, DevianceCase{"at_the_counts", 12.0, 12.0},
                      DevianceCase{"series_branch", 12.005, 12.0},
                      DevianceCase{"mean_floored", 1e-15, 4.0},
                      DevianceCase{"many_counts", 1.0e5 + 400.0, 1.0e5}),
    [](const ::testing::TestParamInfo<DevianceCase>& param) { return param.param.name; });

}  // namespace
}  // namespace morvex::analysis::fit::detail
