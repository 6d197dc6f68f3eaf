// Centroid estimators: the four interpolation rules with their operation order, the type that
// selects none, the degenerate denominators and logarithms (answered with the reference channel),
// and the absence of any state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "morvexcalc.hpp"
#include "support/engine_test.hpp"

namespace morvex::testing {
namespace {

constexpr int32_t MIN32 = std::numeric_limits<int32_t>::min();
constexpr int32_t MAX32 = std::numeric_limits<int32_t>::max();

using CentroidTest = EngineTest;
MORVEXCALC_INSTANTIATE_FOR_ENGINES(CentroidTest);

// Counts of channels ch-2 .. ch+3.
struct Counts {
  int32_t m2, m1, c0, p1, p2, p3;
};

double centroid(Engine& e, int32_t type, int32_t ch, const Counts& y) {
  return e.peakfch(type, ch, y.m2, y.m1, y.c0, y.p1, y.p2, y.p3);
}

struct Estimate {
  int32_t type;
  double expected;  // compared bit for bit
  const char* source;
};

struct CountSet {
  Counts counts;
  std::vector<Estimate> estimates;
};

// The expectations are the quotients of the worked examples, formed with the same operations the
// estimators use, in the same order, so each must match to the last bit.
TEST_P(CentroidTest, TheThreeCountSetsForAllFourTypes) {
  const CountSet sets[] = {
      {{10, 40, 100, 80, 30, 5},
       {{0, 100.0 + 44.0 / 121.0, "D0 = 0.2 x 20 + 40 = 44, D1 = 0.2 x -35 - 70 = -77"},
        {1, 25100.0 / 250.0, "99 x 40 + 100 x 100 + 101 x 80 + 102 x 30 over 250"},
        {2, 0.5 * std::log(80.0 / 40.0) / std::log(10000.0 / 3200.0) + 100.0,
         "0.5 ln 2 / ln 3.125 + 100"},
        {3, 0.5 * 40.0 / 80.0 + 100.0, "0.5 x 40 / (200 - 80 - 40) + 100"}}},
      {{0, 5, 10, 10, 5, 0},
       {{0, 100.5, "symmetric between 100 and 101"},
        {1, 100.5, "symmetric between 100 and 101"},
        {2, 100.5, "0.5 ln 2 / ln 2"},
        {3, 100.5, "2.5 / 5"}}},
      {{5, 30, 100, 30, 5, 0},
       {{0, 100.0, "D0 = 0"},
        {1, 16510.0 / 165.0, "the four-channel window pulls toward ch + 0.5"},
        {2, 100.0, "ln 1 = 0"},
        {3, 100.0, "equal neighbours"}}},
  };
  for (const CountSet& set : sets) {
    for (const Estimate& est : set.estimates) {
      SCOPED_TRACE(est.source);
      const double got = centroid(e(), est.type, 100, set.counts);
      EXPECT_EQ(bits(got), bits(est.expected)) << "type " << est.type << " gave " << got;
    }
  }
}

TEST_P(CentroidTest, WorkedExamplesAgreeWithTheirDecimalValues) {
  // Independent sanity check against the decimal values, to 1e-6: tolerance, not bits.
  const Counts y{10, 40, 100, 80, 30, 5};
  EXPECT_NEAR(centroid(e(), 0, 100, y), 100.363636, 1e-6);
  EXPECT_NEAR(centroid(e(), 2, 100, y), 100.304162, 1e-6);
  EXPECT_NEAR(centroid(e(), 1, 100, {5, 30, 100, 30, 5, 0}), 100.060606, 1e-6);
}

TEST_P(CentroidTest, CountsAnEstimatorDoesNotUseHaveNoEffect) {
  const Counts base{10, 40, 100, 80, 30, 5};
  struct Unused {
    int32_t type;
    Counts changed;  // differs from base only in counts the type ignores
  };
  const Unused cases[] = {
      {1, {MAX32, 40, 100, 80, 30, MIN32}},  // centre of gravity: ch-1 .. ch+2
      {2, {MAX32, 40, 100, 80, -7, MIN32}},  // three-point rules: ch-1 .. ch+1
      {3, {MIN32, 40, 100, 80, MAX32, 0}},
  };
  for (const Unused& c : cases) {
    EXPECT_EQ(bits(centroid(e(), c.type, 100, c.changed)), bits(centroid(e(), c.type, 100, base)))
        << "type " << c.type;
  }
}

TEST_P(CentroidTest, ExtremeCountsConvertExactlyAndDoNotOverflow) {
  // Counts become doubles before any difference: 0 - MIN32 and 2 x MAX32 - MIN32 keep their
  // values, where 32-bit arithmetic would wrap to a centroid about half a channel below ch
  // instead of a sixth of a channel above it.
  const double expected =
      0.5 * (0.0 - static_cast<double>(MIN32)) /
          ((2.0 * static_cast<double>(MAX32) - 0.0) - static_cast<double>(MIN32)) +
      -3.0;
  EXPECT_EQ(bits(centroid(e(), 3, -3, {0, MIN32, MAX32, 0, 0, 0})), bits(expected));
}

TEST_P(CentroidTest, TheCentreOfGravitySumsFromTheLeft) {
  // Products near 2^62 are rounded, so the order of the sum shows in the last bit: these counts
  // give a different quotient for every other grouping or order of the four products.
  constexpr int32_t ch = 2000000571;
  const double c = ch;
  const double a = 350356961.0, b = 1516030531.0, p = 1332338555.0, q = 823509211.0;
  const double numerator = (c - 1.0) * a + c * b + (c + 1.0) * p + (c + 2.0) * q;
  const double denominator = a + b + p + q;
  EXPECT_EQ(bits(centroid(e(), 1, ch, {0, 350356961, 1516030531, 1332338555, 823509211, 0})),
            bits(numerator / denominator));
}

TEST_P(CentroidTest, OtherTypesReturnTheChannelExactly) {
  const Counts y{10, 40, 100, 80, 30, 5};
  for (int32_t type : {4, 100, -1, MIN32, MAX32}) {
    for (int32_t ch : {100, 0, -5, MIN32, MAX32}) {
      EXPECT_EQ(bits(centroid(e(), type, ch, y)), bits(static_cast<double>(ch)))
          << "type " << type << " ch " << ch;
    }
  }
}

struct Degenerate {
  int32_t type;
  Counts counts;
  const char* what;
};

// Each would give NaN or an infinity if computed: 0/0, x/0, ln 0, ln of a negative number.
const Degenerate DEGENERATE_CASES[] = {
    {0, {50, 50, 50, 50, 50, 50}, "flat: D0 = D1 = 0"},
    {0, {0, 10, 20, 30, 40, 50}, "a straight line: D0 = D1 = 28"},
    {1, {9, 0, 0, 0, 0, 9}, "the four counts are zero"},
    {1, {0, -5, 5, -3, 3, 0}, "counts summing to zero, numerator not zero"},
    {2, {0, 0, 100, 80, 0, 0}, "y_m1 = 0"},
    {2, {0, 40, 100, 0, 0, 0}, "y_p1 = 0"},
    {2, {0, 0, 100, 0, 0, 0}, "y_m1 = y_p1 = 0"},
    {2, {0, 40, 100, -80, 0, 0}, "negative ratio"},
    {2, {0, 40, 0, 80, 0, 0}, "y_0 = 0: logarithm of zero"},
    {2, {0, 20, 40, 80, 0, 0}, "y_0^2 = y_p1 y_m1: B = 0"},
    {2, {0, -20, 40, -80, 0, 0}, "negative neighbours, B = 0"},
    {3, {0, 10, 20, 30, 0, 0}, "2 y_0 = y_p1 + y_m1 on a slope"},
    {3, {0, 7, 7, 7, 0, 0}, "flat: 0 / 0"},
};

TEST_P(CentroidTest, DegenerateCasesReturnTheChannelExactly) {
  for (const Degenerate& d : DEGENERATE_CASES) {
    for (int32_t ch : {1234, -7, 0}) {
      const double got = centroid(e(), d.type, ch, d.counts);
      EXPECT_EQ(bits(got), bits(static_cast<double>(ch)))
          << d.what << " (type " << d.type << ", ch " << ch << ") gave " << got;
    }
  }
}

TEST_P(CentroidTest, NegativeNeighboursWithPositiveLogarithmArgumentsAreNotDegenerate) {
  // y_p1 / y_m1 = 2 and y_0^2 / (y_p1 y_m1) = 50: both logarithms exist, so the interpolation
  // applies.
  const double expected = 0.5 * std::log(-20.0 / -10.0) / std::log(10000.0 / 200.0) + 100.0;
  EXPECT_EQ(bits(centroid(e(), 2, 100, {0, -10, 100, -20, 0, 0})), bits(expected));
}

TEST_P(CentroidTest, ACallLeavesNoTrace) {
  const Counts y{10, 40, 100, 80, 30, 5};
  double first[4];
  for (int32_t type = 0; type < 4; ++type) first[type] = centroid(e(), type, 100, y);

  // Everything else the library does, degenerate estimates included, in between.
  for (const Degenerate& d : DEGENERATE_CASES) centroid(e(), d.type, 5, d.counts);
  e().fill(1000);
  e().smooth(0, 5, 8191);
  const double xs[] = {1.0, 2.0, 3.0};
  e().fitdim(xs, xs, 3, 1);
  int32_t peaks[8];
  e().naipeak(4, 0, 10, 20, peaks);

  for (int32_t type = 0; type < 4; ++type) {
    EXPECT_EQ(bits(centroid(e(), type, 100, y)), bits(first[type])) << "type " << type;
    EXPECT_EQ(bits(centroid(e(), type, 100, y)), bits(first[type])) << "repeated, type " << type;
  }
}

}  // namespace
}  // namespace morvex::testing
