// The logarithmic fit: a straight line through base-10 logarithms against the abscissa, with its
// 4000-point limit, its clamping below 1.0, the same solution procedure as the polynomial fit, and
// the answer for fewer than two values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "morvexcalc.hpp"
#include "support/engine_test.hpp"

namespace morvex::testing {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Fitted values hold to double precision; the sets below are small and well conditioned.
constexpr double DOUBLE_PRECISION = 1e-12;

using LogFitTest = EngineTest;
MORVEXCALC_INSTANTIATE_FOR_ENGINES(LogFitTest);

// A value array indexed by abscissa: values[origin + x] is the value at abscissa x. Entries
// outside the run are NaN, so reading one would spoil the fit.
struct PointSet {
  const char* source;
  std::vector<double> values;
  int32_t origin;
  int32_t first;
  int32_t number;
  double a;  // intercept at abscissa 0
  double b;  // slope per abscissa
};

std::vector<double> powers_of_ten(double a, double b, int32_t from, int32_t count) {
  std::vector<double> out{NaN};  // one unread entry below the run
  for (int32_t x = from; x < from + count; ++x) out.push_back(std::pow(10.0, a + b * x));
  out.push_back(NaN);
  return out;
}

std::vector<PointSet> point_sets() {
  return {
      {"0.5 becomes 1.0: logarithms 0, 1, 2 at 5, 6, 7",
       {NaN, NaN, NaN, NaN, NaN, 0.5, 10.0, 100.0, NaN},
       0,
       5,
       3,
       -5.0,
       1.0},
      {"-3 becomes 1.0: logarithms 0, 0, 3, 1", {1.0, -3.0, 1000.0, 10.0, NaN}, 0, 0, 4, 0.1, 0.6},
      {"10^(0.5 + 0.1 x) at x = 0..9", powers_of_ten(0.5, 0.1, 0, 10), 1, 0, 10, 0.5, 0.1},
      {"negative abscissas: 10^(2 - 0.25 x) at x = -10..-1", powers_of_ten(2.0, -0.25, -10, 10), 11,
       -10, 10, 2.0, -0.25},
  };
}

int32_t run_fit(Engine& e, const PointSet& set) {
  return e.fitLOG(set.values.data() + set.origin, set.first, set.number);
}

TEST_P(LogFitTest, PointSetsGiveTheirLines) {
  for (const PointSet& set : point_sets()) {
    SCOPED_TRACE(set.source);
    const std::vector<double> before = set.values;
    ASSERT_EQ(run_fit(e(), set), 0);
    EXPECT_NEAR(e().coefficient(0), set.a, DOUBLE_PRECISION);
    EXPECT_NEAR(e().coefficient(1), set.b, DOUBLE_PRECISION);
    for (int32_t index = 2; index <= FIT_MAX_INDEX; ++index) {
      EXPECT_EQ(bits(e().coefficient(index)), bits(0.0)) << index;
    }
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(bits(set.values[i]), bits(before[i])) << "value " << i << " was written";
    }
  }
}

TEST(LogFitAgreement, SharedObjectAndLibraryGiveTheSameBits) {
  auto shared = make_engine(EngineKind::SharedObject);
  auto library = make_engine(EngineKind::Library);
  for (const PointSet& set : point_sets()) {
    SCOPED_TRACE(set.source);
    ASSERT_EQ(run_fit(*shared, set), 0);
    ASSERT_EQ(run_fit(*library, set), 0);
    for (int32_t index = 0; index <= 2; ++index) {
      EXPECT_EQ(bits(shared->coefficient(index)), bits(library->coefficient(index))) << index;
    }
  }
}

// The points are (first + i, log10(max(v, 1.0))) and the solution is the polynomial fit's, so a
// fitdim of degree 1 on those points gives the same bits.
TEST_P(LogFitTest, SolvesExactlyAsTheStraightLinePolynomialFit) {
  for (const PointSet& set : point_sets()) {
    SCOPED_TRACE(set.source);
    std::vector<double> xs;
    std::vector<double> ys;
    for (int32_t i = 0; i < set.number; ++i) {
      const double v = set.values[static_cast<std::size_t>(set.origin + set.first + i)];
      xs.push_back(static_cast<double>(set.first + i));
      ys.push_back(std::log10(v < 1.0 ? 1.0 : v));
    }
    ASSERT_EQ(e().fitdim(xs.data(), ys.data(), set.number, 1), 0);
    const double a = e().coefficient(0);
    const double b = e().coefficient(1);
    ASSERT_EQ(run_fit(e(), set), 0);
    EXPECT_EQ(bits(e().coefficient(0)), bits(a));
    EXPECT_EQ(bits(e().coefficient(1)), bits(b));
  }
}

// 5000 values at abscissas 17 .. 5016: the first 4000 lie on 10^(0.25 + 0.0005 x); the last
// 1000 are far off the line and would pull the fit if they were used.
constexpr int32_t LONG_FIRST = 17;
constexpr double LONG_A = 0.25;
constexpr double LONG_B = 0.0005;

std::vector<double> long_run() {
  std::vector<double> values(LONG_FIRST + 5000, NaN);
  for (int32_t i = 0; i < 5000; ++i) {
    const int32_t x = LONG_FIRST + i;
    values[static_cast<std::size_t>(x)] =
        i < LOGFIT_MAX_POINTS ? std::pow(10.0, LONG_A + LONG_B * x) : 1e300;
  }
  return values;
}

TEST_P(LogFitTest, AtMost4000ValuesAreUsed) {
  const std::vector<double> values = long_run();
  ASSERT_EQ(e().fitLOG(values.data(), LONG_FIRST, 4000), 0);
  const double a = e().coefficient(0);
  const double b = e().coefficient(1);
  // Sanity check against the line the values were made from; 4000 points lose a few digits.
  EXPECT_NEAR(a, LONG_A, 1e-9);
  EXPECT_NEAR(b, LONG_B, 1e-12);

  for (int32_t number : {4001, 5000, std::numeric_limits<int32_t>::max()}) {
    ASSERT_EQ(e().fitLOG(values.data(), LONG_FIRST, number), 0);
    EXPECT_EQ(bits(e().coefficient(0)), bits(a)) << number;
    EXPECT_EQ(bits(e().coefficient(1)), bits(b)) << number;
  }
}

TEST(LogFitPoints, A5000ValueCallPreparesExactly4000Points) {
  const std::vector<double> values = long_run();
  auto lib = std::make_unique<Library>();
  // A C++ run longer than 4000 is cut the same way as the C number.
  ASSERT_EQ(lib->fitLOG(std::span<const double>(values).subspan(LONG_FIRST), LONG_FIRST), 0);
  const LogFitX& xs = lib->log_fit_x();
  const LogFitY& ys = lib->log_fit_y();
  EXPECT_EQ(bits(xs[0]), bits(static_cast<double>(LONG_FIRST)));
  EXPECT_EQ(bits(xs[3999]), bits(static_cast<double>(LONG_FIRST + 3999)));
  EXPECT_EQ(bits(ys[3999]), bits(std::log10(values[LONG_FIRST + 3999])));
  // Entries from 4000 upward keep what was there before: 0.0 from load.
  for (std::size_t i = LOGFIT_MAX_POINTS; i < xs.size(); ++i) {
    ASSERT_EQ(bits(xs[i]), bits(0.0)) << i;
    ASSERT_EQ(bits(ys[i]), bits(0.0)) << i;
  }

  // A shorter call rewrites only its own entries.
  const double three[] = {10.0, 100.0, 1000.0};
  ASSERT_EQ(lib->fitLOG(three, -1), 0);
  EXPECT_EQ(bits(xs[0]), bits(-1.0));
  EXPECT_EQ(bits(xs[2]), bits(1.0));
  EXPECT_EQ(bits(ys[2]), bits(std::log10(1000.0)));
  EXPECT_EQ(bits(xs[3]), bits(static_cast<double>(LONG_FIRST + 3)));
  EXPECT_EQ(bits(xs[3999]), bits(static_cast<double>(LONG_FIRST + 3999)));
}

TEST(LogFitPoints, ValuesStrictlyBelowOneBecomeOne) {
  const double inf = std::numeric_limits<double>::infinity();
  const double just_below = std::nextafter(1.0, 0.0);
  const double just_above = std::nextafter(1.0, 2.0);
  const double values[] = {0.5, -3.0, 0.0, -0.0, -inf, just_below, 1.0, just_above, 1000.0};
  auto lib = std::make_unique<Library>();
  ASSERT_EQ(lib->fitLOG(values, 0), 0);
  const LogFitY& ys = lib->log_fit_y();
  for (std::size_t i = 0; i <= 6; ++i) {
    EXPECT_EQ(bits(ys[i]), bits(0.0)) << "value " << values[i];
  }
  EXPECT_EQ(bits(ys[7]), bits(std::log10(just_above)));
  EXPECT_GT(ys[7], 0.0);  // the value just above 1.0 is kept, not clamped
  EXPECT_EQ(bits(ys[8]), bits(std::log10(1000.0)));
}

TEST_P(LogFitTest, ClampedValuesFitAsOnes) {
  const double clamped[] = {0.5, -3.0, 0.0, 1.0, 1000.0, 0.999999};
  const double ones[] = {1.0, 1.0, 1.0, 1.0, 1000.0, 1.0};
  ASSERT_EQ(e().fitLOG(ones, 0, 6), 0);
  const double a = e().coefficient(0);
  const double b = e().coefficient(1);
  ASSERT_EQ(e().fitLOG(clamped, 0, 6), 0);
  EXPECT_EQ(bits(e().coefficient(0)), bits(a));
  EXPECT_EQ(bits(e().coefficient(1)), bits(b));
}

// One value, or none, leaves a zero pivot: the coefficients are those of the polynomial fit on
// the same points, which are not finite, and the call returns 0 as always.
TEST_P(LogFitTest, FewerThanTwoValuesGiveTheZeroPivotAnswer) {
  // 100 at abscissas 0 and 7, 1000 at 1; NaN elsewhere.
  const double values[] = {100.0, 1000.0, NaN, NaN, NaN, NaN, NaN, 100.0, NaN};
  struct Few {
    int32_t first;
    int32_t number;
  };
  for (const Few& few :
       {Few{0, 1}, Few{7, 1}, Few{0, 0}, Few{0, -1}, Few{0, std::numeric_limits<int32_t>::min()}}) {
    SCOPED_TRACE(::testing::Message() << "first " << few.first << " number " << few.number);
    ASSERT_EQ(e().fitLOG(values, few.first, few.number), 0);
    const double a = e().coefficient(0);
    const double b = e().coefficient(1);
    EXPECT_FALSE(std::isfinite(a)) << a;
    EXPECT_FALSE(std::isfinite(b)) << b;
    EXPECT_EQ(bits(e().coefficient(2)), bits(0.0));

    const double x[] = {static_cast<double>(few.first)};
    const double y[] = {2.0};
    ASSERT_EQ(e().fitdim(x, y, few.number < 1 ? few.number : 1, 1), 0);
    EXPECT_EQ(bits(e().coefficient(0)), bits(a));
    EXPECT_EQ(bits(e().coefficient(1)), bits(b));
  }
  // A later call with enough values fits normally again.
  ASSERT_EQ(e().fitLOG(values, 0, 2), 0);
  EXPECT_NEAR(e().coefficient(0), 2.0, DOUBLE_PRECISION);
  EXPECT_NEAR(e().coefficient(1), 1.0, DOUBLE_PRECISION);
}

TEST_P(LogFitTest, EachFitReplacesThePrevious) {
  const PointSet set = point_sets()[0];
  // A polynomial fit after the log fit answers for itself: y = 3 + 2x - 0.5x^2 at x = 1..8.
  std::vector<double> xs;
  std::vector<double> ys;
  for (int32_t x = 1; x <= 8; ++x) {
    xs.push_back(x);
    ys.push_back(3.0 + 2.0 * x - 0.5 * x * x);
  }
  ASSERT_EQ(run_fit(e(), set), 0);
  ASSERT_EQ(e().fitdim(xs.data(), ys.data(), 8, 2), 0);
  EXPECT_NEAR(e().coefficient(0), 3.0, DOUBLE_PRECISION);
  EXPECT_NEAR(e().coefficient(1), 2.0, DOUBLE_PRECISION);
  EXPECT_NEAR(e().coefficient(2), -0.5, DOUBLE_PRECISION);
  EXPECT_EQ(bits(e().coefficient(3)), bits(0.0));

  // A log fit after a cubic one leaves nothing of the cubic above index 1.
  ASSERT_EQ(e().fitdim(xs.data(), ys.data(), 8, 3), 0);
  ASSERT_EQ(run_fit(e(), set), 0);
  EXPECT_NEAR(e().coefficient(0), set.a, DOUBLE_PRECISION);
  EXPECT_NEAR(e().coefficient(1), set.b, DOUBLE_PRECISION);
  EXPECT_EQ(bits(e().coefficient(2)), bits(0.0));
  EXPECT_EQ(bits(e().coefficient(3)), bits(0.0));
}

}  // namespace
}  // namespace morvex::testing
