// The polynomial least-squares fit: its coefficients for the textbook cases, the cells a fit
// leaves at 0.0, the bounds of the fixed matrix (degree 0..15, index 0..16), zero pivots, and
// the background line that every peak analysis leaves behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "morvexcalc.hpp"
#include "support/engine_test.hpp"
#include "support/peak_table.hpp"

namespace morvex::testing {
namespace {

using NormalEquationsTest = EngineTest;
MORVEXCALC_INSTANTIATE_FOR_ENGINES(NormalEquationsTest);

constexpr int32_t LAST_INDEX = 16;

int32_t fit(Engine& engine, const std::vector<double>& x, const std::vector<double>& y,
            int32_t degree) {
  return engine.fitdim(x.data(), y.data(), static_cast<int32_t>(x.size()), degree);
}

std::vector<double> coefficients(Engine& engine) {
  std::vector<double> out;
  for (int32_t i = 0; i <= LAST_INDEX; ++i) out.push_back(engine.coefficient(i));
  return out;
}

// Fitted values are checked against the exact polynomial to within double precision (a
// textbook sanity check: the normal equations lose a few digits); indices above the degree
// must read 0.0 exactly.
TEST_P(NormalEquationsTest, RecoversPolynomialsAndLeavesHigherIndicesZero) {
  struct Case {
    const char* name;
    std::vector<double> x, y;
    int32_t degree;
    std::vector<double> expected;
    double tolerance;
  };
  const Case cases[] = {
      {"3 + 2x - 0.5x^2 at 1..8",
       {1, 2, 3, 4, 5, 6, 7, 8},
       {4.5, 5, 4.5, 3, 0.5, -3, -7.5, -13},
       2,
       {3.0, 2.0, -0.5},
       1e-11},
      {"x^3 at 1..5", {1, 2, 3, 4, 5}, {1, 8, 27, 64, 125}, 3, {0, 0, 0, 1}, 1e-9},
      {"eight collinear points around a peak",
       {100, 101, 102, 103, 120, 121, 122, 123},
       {25, 24.75, 24.5, 24.25, 20, 19.75, 19.5, 19.25},
       1,
       {50.0, -0.25},
       1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fit(e(), c.x, c.y, c.degree), 0);
    const std::vector<double> got = coefficients(e());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (i < c.expected.size()) {
        EXPECT_NEAR(got[i], c.expected[i], c.tolerance) << "index " << i;
      } else {
        EXPECT_EQ(bits(got[i]), bits(0.0)) << "index " << i;
      }
    }
  }
}

TEST_P(NormalEquationsTest, SmallFitsAreExactInBinary) {
  // (1, 4), (2, 5), (3, 9): degree 0 divides 18 by 3; degree 1 eliminates 3, 6, 14 with right
  // side 18, 41 into 1.0 and 2.5 without a rounding step.
  const std::vector<double> x{1, 2, 3};
  const std::vector<double> y{4, 5, 9};
  ASSERT_EQ(fit(e(), x, y, 0), 0);
  EXPECT_EQ(bits(e().coefficient(0)), bits(6.0));
  ASSERT_EQ(fit(e(), x, y, 1), 0);
  EXPECT_EQ(bits(e().coefficient(0)), bits(1.0));
  EXPECT_EQ(bits(e().coefficient(1)), bits(2.5));
}

TEST_P(NormalEquationsTest, EveryFitClearsTheWholeMatrix) {
  ASSERT_EQ(fit(e(), {1, 2, 3, 4, 5}, {1, 8, 27, 64, 125}, 3), 0);
  ASSERT_NE(e().coefficient(3), 0.0);
  ASSERT_EQ(fit(e(), {1, 2, 3, 4, 5}, {1, 8, 27, 64, 125}, 0), 0);
  EXPECT_EQ(bits(e().coefficient(0)), bits(45.0));  // the mean
  for (int32_t i = 1; i <= LAST_INDEX; ++i) EXPECT_EQ(bits(e().coefficient(i)), bits(0.0)) << i;
}

TEST_P(NormalEquationsTest, BeforeAnyFitEveryIndexReadsZero) {
  for (int32_t i = 0; i <= LAST_INDEX; ++i) {
    double value = -1.0;
    EXPECT_EQ(e().fitans(i, &value), 0);
    EXPECT_EQ(bits(value), bits(0.0)) << i;
  }
}

TEST_P(NormalEquationsTest, DegreeFifteenFillsTheLastGroup) {
  // 31 points of a degree-15 polynomial on -1..1, where the normal equations stay usable.
  std::vector<double> x, y;
  const auto poly = [](double v) {
    double sum = 0.0;
    for (int i = 15; i >= 0; --i) sum = sum * v + (i % 3 == 0 ? 1.0 : -0.5);
    return sum;
  };
  for (int t = 0; t <= 30; ++t) {
    x.push_back(-1.0 + t / 15.0);
    y.push_back(poly(x.back()));
  }
  ASSERT_EQ(fit(e(), x, y, 15), 0);
  const std::vector<double> got = coefficients(e());
  for (int i = 0; i <= 15; ++i) {
    EXPECT_TRUE(std::isfinite(got[static_cast<std::size_t>(i)])) << i;
  }
  EXPECT_EQ(bits(got[16]), bits(0.0));
  // Sanity check, not bit-exact: the fitted polynomial follows the points.
  for (std::size_t t = 0; t < x.size(); ++t) {
    double value = 0.0;
    for (int i = 15; i >= 0; --i) value = value * x[t] + got[static_cast<std::size_t>(i)];
    EXPECT_NEAR(value, y[t], 1e-6) << "x " << x[t];
  }
  if (const Library* lib = e().library()) {
    EXPECT_EQ(lib->fit_matrix().solution_column, 17);
    for (int i = 0; i <= 16; ++i) {
      EXPECT_EQ(bits(lib->fit_matrix().cells[17][static_cast<std::size_t>(i + 1)]),
                bits(got[static_cast<std::size_t>(i)]));
    }
  }
}

TEST_P(NormalEquationsTest, DegreeOutsideTheMatrixIsRefusedAndChangesNothing) {
  ASSERT_EQ(fit(e(), {1, 2, 3}, {4, 5, 9}, 1), 0);
  for (int32_t degree :
       {-1, 16, 17, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    EXPECT_EQ(fit(e(), {10, 20, 30}, {1, 1, 1}, degree), -1) << degree;
  }
  EXPECT_EQ(bits(e().coefficient(0)), bits(1.0));
  EXPECT_EQ(bits(e().coefficient(1)), bits(2.5));
  EXPECT_EQ(bits(e().coefficient(2)), bits(0.0));
}

TEST_P(NormalEquationsTest, IndexOutsideTheMatrixIsRefusedAndReadsZero) {
  // After a degree-15 fit group 17 is full: index 17 would be the cell past its end.
  std::vector<double> x, y;
  for (int t = 0; t < 20; ++t) {
    x.push_back(t / 10.0);
    y.push_back(1.0 + t);
  }
  ASSERT_EQ(fit(e(), x, y, 15), 0);
  for (int32_t index :
       {-1, 17, 18, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    double value = -1.0;
    EXPECT_EQ(e().fitans(index, &value), -1) << index;
    EXPECT_EQ(bits(value), bits(0.0)) << index;
  }
}

TEST_P(NormalEquationsTest, ZeroPivotReturnsNormallyWithNonFiniteCoefficients) {
  struct Case {
    const char* name;
    std::vector<double> x, y;
    int32_t degree;
  };
  const Case cases[] = {
      {"no points, degree 0", {}, {}, 0},
      {"no points, degree 2", {}, {}, 2},
      {"one distinct x for two coefficients", {2, 2, 2}, {5, 5, 5}, 1},
      {"two distinct x for three coefficients", {1, 1, 3, 3}, {1, 2, 3, 4}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fit(e(), c.x, c.y, c.degree), 0);
    bool any_non_finite = false;
    for (int32_t i = 0; i <= c.degree; ++i) any_non_finite |= !std::isfinite(e().coefficient(i));
    EXPECT_TRUE(any_non_finite);
    EXPECT_TRUE(std::isnan(e().coefficient(c.degree)));
    EXPECT_EQ(bits(e().coefficient(c.degree + 1)), bits(0.0));
  }
  // A null array counts as empty.
  ASSERT_EQ(e().fitdim(nullptr, nullptr, 5, 1), 0);
  EXPECT_TRUE(std::isnan(e().coefficient(0)));
}

// A scan or a direct analysis replaces whatever the host fitted with the straight background
// line of the last analysed peak: x measured from the candidate channel, degree 1.
TEST_P(NormalEquationsTest, AnalysisLeavesTheLastPeaksBackgroundLine) {
  // Two narrow peaks on flat backgrounds of 100 and 300, joined by a slow ramp. Each background
  // window reads one level, so the line is exactly that level with slope 0.
  for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch) {
    e().sendspc(ch, ch < 2000 ? 100 : (ch < 2200 ? 100 + (ch - 2000) : 300));
  }
  for (int32_t base : {1500, 3000}) {
    const int32_t level = base < 2000 ? 100 : 300;
    const int32_t shape[] = {40, 300, 1500, 4000, 1500, 300, 40};
    for (int32_t d = -3; d <= 3; ++d) e().sendspc(base + d, level + shape[d + 3]);
  }
  ASSERT_EQ(fit(e(), {1, 2, 3, 4, 5}, {1, 8, 27, 64, 125}, 3), 0);
  PeakTableBuffers table(11);
  const int32_t found = table.peak(e(), {2, 1000, 3500, 10, 3.0});
  ASSERT_GE(found, 1);
  EXPECT_EQ(bits(e().coefficient(0)), bits(300.0));
  EXPECT_EQ(bits(e().coefficient(1)), bits(0.0));
  for (int32_t i = 2; i <= LAST_INDEX; ++i) EXPECT_EQ(bits(e().coefficient(i)), bits(0.0)) << i;
  if (const Library* lib = e().library()) {
    EXPECT_EQ(lib->fit_matrix().solution_column, 3);
  }

  // A direct analysis of the first peak: a scan with max_peaks 0 leaves its first channel as the
  // pending candidate; the next call only arms, the one after analyses the candidate.
  ASSERT_EQ(fit(e(), {1, 2, 3, 4, 5}, {1, 8, 27, 64, 125}, 3), 0);
  PeakTableBuffers direct(1);
  ASSERT_EQ(direct.peak(e(), {2, 1500, 1500, 0, 3.0}), 0);
  ASSERT_EQ(direct.peak_find(e(), 1600), 0);
  EXPECT_NE(e().coefficient(3), 0.0);  // recording and arming leave the host's fit alone
  ASSERT_EQ(direct.peak_find(e(), 1700), 0);
  EXPECT_EQ(bits(direct.entry(0).centroid), bits(1500.0));
  EXPECT_EQ(bits(e().coefficient(0)), bits(100.0));
  EXPECT_EQ(bits(e().coefficient(1)), bits(0.0));
  for (int32_t i = 2; i <= LAST_INDEX; ++i) EXPECT_EQ(bits(e().coefficient(i)), bits(0.0)) << i;
}

}  // namespace
}  // namespace morvex::testing
