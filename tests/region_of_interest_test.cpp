// The automatic region of interest: the peak search with its tie rules, the two edge walks with
// their limits, the background line from the left edge count, the block sums and width fit, the
// narrowing, the 32-bit trapezoid background and the variance, and the answers for a region of no
// channels and for arguments beyond the stated bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "morvexcalc.hpp"
#include "support/engine_test.hpp"

namespace morvex::testing {
namespace {

constexpr int32_t MIN32 = std::numeric_limits<int32_t>::min();
constexpr int32_t MAX32 = std::numeric_limits<int32_t>::max();
constexpr int32_t TOP = SPC_CHANNELS - 1;

using RegionOfInterestTest = EngineTest;
MORVEXCALC_INSTANTIATE_FOR_ENGINES(RegionOfInterestTest);

using Roi = RegionOfInterest;

// Every output starts as a sentinel, so that one left unwritten shows.
constexpr int32_t INT_SENTINEL = -987654;
const double DOUBLE_SENTINEL = std::bit_cast<double>(uint64_t{0x7ff4'dead'beef'0001});

Roi run_aroi(Engine& e, int32_t window, int32_t channel, int32_t last) {
  Roi r{0,
        INT_SENTINEL,
        INT_SENTINEL,
        INT_SENTINEL,
        DOUBLE_SENTINEL,
        DOUBLE_SENTINEL,
        DOUBLE_SENTINEL,
        DOUBLE_SENTINEL,
        DOUBLE_SENTINEL};
  r.status = e.aroi(window, channel, last, &r.peak_channel, &r.left, &r.right, &r.gauss_area,
                    &r.net_area, &r.background, &r.fwhm, &r.net_sigma);
  EXPECT_TRUE(r.status == 0 || r.status == -1) << r.status;
  for (int32_t v : {r.peak_channel, r.left, r.right})
    EXPECT_NE(v, INT_SENTINEL) << "an output unwritten";
  for (double v : {r.gauss_area, r.net_area, r.background, r.fwhm, r.net_sigma}) {
    EXPECT_NE(bits(v), bits(DOUBLE_SENTINEL)) << "an output unwritten";
  }
  return r;
}

// The standard deviation of the net area as the region's outputs define it: the gross area plus
// half the region's channel count times the background area, 0 when that is not positive.
double sigma_of(const Roi& r) {
  const double variance = (static_cast<double>(r.right - r.left + 1) * 0.5) * r.background +
                          (r.net_area + r.background);
  return variance > 0.0 ? std::sqrt(variance) : 0.0;
}

// base + height exp(-4 ln 2 (x - centre)^2 / fwhm^2), truncated toward zero.
std::vector<int32_t> gaussian(double centre, double fwhm, double height, double base) {
  std::vector<int32_t> counts(SPC_CHANNELS);
  for (int32_t x = 0; x < SPC_CHANNELS; ++x) {
    const double d = x - centre;
    counts[static_cast<std::size_t>(x)] = static_cast<int32_t>(
        base + height * std::exp(-4.0 * std::log(2.0) * d * d / (fwhm * fwhm)));
  }
  return counts;
}

std::vector<int32_t> peak_at_1000() {
  return gaussian(1000.0, 6.0, 2000.0, 100.0);
}

int32_t at(const std::vector<int32_t>& counts, int32_t x) {
  return counts[static_cast<std::size_t>(x)];
}

TEST(RegionOfInterestFixture, TheGaussianHoldsTheListedCounts) {
  const std::vector<int32_t> counts = peak_at_1000();
  const int32_t listed[] = {225, 391, 683, 1100, 1569, 1951, 2100, 1951, 1569, 1100, 683, 391, 225};
  for (int32_t x = 994; x <= 1006; ++x) EXPECT_EQ(at(counts, x), listed[x - 994]) << x;
  EXPECT_EQ(at(counts, 989), 100);
  EXPECT_EQ(at(counts, 1011), 100);
}

struct GaussianExample {
  const char* source;
  int32_t window, channel, last;
  std::optional<int32_t> status;
  int32_t peak_channel, left, right;
  double net_area;
  std::optional<double> background;
  std::optional<double> gauss_area;  // about: to the printed digits
  std::optional<double> fwhm;        // about: to the printed digits
};

// Values printed to six or seven digits are checked to that many: a tolerance on printed values,
// not on our arithmetic, whose bits the agreement test below compares between the two paths.
TEST_P(RegionOfInterestTest, TheGaussianExamples) {
  const GaussianExample examples[] = {
      {"window 8", 8, 995, TOP, 0, 1000, 989, 1011, 12762.0, 2300.0, 12768.78, 6.11904},
      {"window 3: block size 0, no width", 3, 1000, TOP, -1, 1000, 991, 1011, 12731.0, 2131.0, 0.0,
       0.0},
      // The right walk starts at 1008 > last - 10, takes one step to 1009 > last, and the edge
      // becomes last - 10. The trapezoid (100 + 391) x 7 / 2 truncates 1718.5.
      {"last 1005", 8, 995, 1005, std::nullopt, 1000, 989, 995, -540.0, 1718.0, std::nullopt,
       std::nullopt},
  };
  e().load(peak_at_1000());
  for (const GaussianExample& ex : examples) {
    SCOPED_TRACE(ex.source);
    const Roi r = run_aroi(e(), ex.window, ex.channel, ex.last);
    if (ex.status) {
      EXPECT_EQ(r.status, *ex.status);
    }
    EXPECT_EQ(r.peak_channel, ex.peak_channel);
    EXPECT_EQ(r.left, ex.left);
    EXPECT_EQ(r.right, ex.right);
    EXPECT_EQ(bits(r.net_area), bits(ex.net_area));
    if (ex.background) {
      EXPECT_EQ(bits(r.background), bits(*ex.background));
    }
    if (ex.gauss_area) {
      EXPECT_NEAR(r.gauss_area, *ex.gauss_area, *ex.gauss_area == 0.0 ? 0.0 : 5e-3);
    }
    if (ex.fwhm) {
      EXPECT_NEAR(r.fwhm, *ex.fwhm, *ex.fwhm == 0.0 ? 0.0 : 5e-6);
    }
    EXPECT_EQ(bits(r.net_sigma), bits(sigma_of(r)));
  }
  const Roi r = run_aroi(e(), 8, 995, TOP);
  EXPECT_NEAR(r.net_sigma, 203.745, 5e-4);  // the printed value: sqrt(41512)
}

struct FlatExample {
  int32_t count;
  double background;
  double net_sigma;
};

TEST_P(RegionOfInterestTest, FlatAndEmptySpectraStopBothWalksAtOnce) {
  const FlatExample examples[] = {
      {50, 850.0, std::sqrt(8075.0)},  // 17 channels: 8.5 x 850 + 850
      {0, 0.0, 0.0},
  };
  for (const FlatExample& ex : examples) {
    SCOPED_TRACE(ex.count);
    e().fill(ex.count);
    const Roi r = run_aroi(e(), 8, 4000, TOP);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.peak_channel, 4000);  // every sum ties, and the named channel keeps its place
    EXPECT_EQ(r.left, 3992);
    EXPECT_EQ(r.right, 4008);
    EXPECT_EQ(bits(r.net_area), bits(0.0));
    EXPECT_EQ(bits(r.background), bits(ex.background));
    EXPECT_EQ(bits(r.net_sigma), bits(ex.net_sigma));
    EXPECT_EQ(bits(r.gauss_area), bits(0.0));
    EXPECT_EQ(bits(r.fwhm), bits(0.0));
  }
}

TEST_P(RegionOfInterestTest, AWidthAboveTwentyBlocksShrinksTheRegionToThePeakChannel) {
  e().load(gaussian(3000.0, 150.0, 2000.0, 100.0));
  const Roi r = run_aroi(e(), 8, 3000, TOP);
  EXPECT_EQ(r.peak_channel, 3000);
  EXPECT_EQ(r.left, 3000);
  EXPECT_EQ(r.right, 3000);
  EXPECT_EQ(bits(r.net_area), bits(0.0));
  EXPECT_EQ(bits(r.background), bits(2100.0));  // (2100 + 2100) x 1 / 2
  EXPECT_EQ(bits(r.fwhm), bits(0.0));
  EXPECT_NE(r.gauss_area, 0.0);
  EXPECT_TRUE(std::isfinite(r.gauss_area));
}

struct SearchCase {
  const char* source;
  std::vector<std::pair<int32_t, int32_t>> counts;  // channel, count; every other channel 0
  int32_t window, channel, last;
  int32_t peak;
};

// A single count c at channel s gives every five-channel sum from s-2 to s+2 the value c: a
// plateau of five equal sums.
TEST_P(RegionOfInterestTest, PeakSearchTiesAndRange) {
  const SearchCase cases[] = {
      {"a tie with the named channel keeps it", {{2000, 100}}, 8, 2001, TOP, 2001},
      {"a tie among examined channels keeps the lowest", {{2000, 100}}, 20, 1990, TOP, 1998},
      {"the named channel beats an earlier plateau of the same sum",
       {{2000, 100}, {2010, 100}},
       15,
       2010,
       TOP,
       2010},
      {"the lower of two equal plateaus", {{2000, 100}, {2010, 100}}, 10, 2005, TOP, 1998},
      {"a strictly larger sum takes over", {{2000, 100}, {2010, 101}}, 10, 2005, TOP, 2008},
      {"channel + window itself is not examined", {{2010, 100}}, 6, 2002, TOP, 2002},
      {"channel + window - 1 is", {{2010, 100}}, 7, 2002, TOP, 2008},
      {"channel - window is", {{1995, 100}}, 8, 2005, TOP, 1997},
      {"the search starts at 20 when channel - window is negative",
       {{10, 500}, {30, 100}},
       30,
       5,
       TOP,
       28},
      {"and ends at last - 20 when channel + window exceeds last",
       {{3005, 100}},
       30,
       2990,
       3010,
       2990},
      {"the same peak is found when last leaves room", {{3005, 100}}, 30, 2990, 3040, 3003},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.source);
    e().fill(0);
    for (const auto& [channel, count] : c.counts) e().sendspc(channel, count);
    EXPECT_EQ(run_aroi(e(), c.window, c.channel, c.last).peak_channel, c.peak);
  }
}

struct WalkCase {
  const char* source;
  int32_t centre;  // of a triangle falling 20 a channel from 5000, floored at 0
  int32_t window, channel, last;
  int32_t left, right;
};

// Falling counts on both sides keep both walks going until a limit stops them. Window 3 leaves
// blocks of 0 channels, so no width is fitted and nothing narrows the walks' edges.
TEST_P(RegionOfInterestTest, EdgeWalksStopAtTheirLimits) {
  const WalkCase cases[] = {
      {"three windows down, four up", 4000, 3, 4000, TOP, 3991, 4012},
      {"the left walk stops below channel 10", 16, 3, 16, TOP, 9, 28},
      {"the right walk stops above last - 10", 4000, 3, 4000, 4010, 3991, 4004},
      {"a right edge beyond last becomes last - 10", 4000, 3, 4000, 4002, 3991, 3992},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<int32_t> counts(SPC_CHANNELS);
    for (int32_t x = 0; x < SPC_CHANNELS; ++x) {
      const int32_t d = x > c.centre ? x - c.centre : c.centre - x;
      counts[static_cast<std::size_t>(x)] = d > 250 ? 0 : 5000 - 20 * d;
    }
    e().load(counts);
    const Roi r = run_aroi(e(), c.window, c.channel, c.last);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.peak_channel, c.centre);
    EXPECT_EQ(r.left, c.left);
    EXPECT_EQ(r.right, c.right);
    EXPECT_EQ(bits(r.gauss_area), bits(0.0));
  }
}

// The Gaussian at 1000 with two altered channels that stop the walks at their starting points
// 992 and 1008 and make the three-channel edge means differ from the edge counts. The block sums
// and the width fit follow from those edges in a few lines.
TEST_P(RegionOfInterestTest, BlocksAreTakenOverAnInclinedLineFromTheLeftEdgeCount) {
  std::vector<int32_t> counts = peak_at_1000();
  counts[991] = 400;   // left walk at 992: (100 x 4 + 400) / 5 = 160 >= (114 + 145) / 2
  counts[1009] = 250;  // right walk at 1008: (250 + 400) / 5 = 130 >= (145 + 114) / 2
  e().load(counts);
  const Roi r = run_aroi(e(), 8, 995, TOP);
  ASSERT_EQ(r.peak_channel, 1000);
  ASSERT_EQ(r.left, 992);
  ASSERT_EQ(r.right, 1008);

  constexpr int32_t P = 1000, EL = 992, ER = 1008, q = 2;
  const int32_t bl = (at(counts, EL) + at(counts, EL - 1) + at(counts, EL + 1)) / 3;  // 219
  const int32_t br = (at(counts, ER) + at(counts, ER + 1) + at(counts, ER - 1)) / 3;  // 169
  const double slope = static_cast<double>(br - bl) / (ER - EL + 1);
  double y[4] = {0.0, 0.0, 0.0, 0.0};
  for (int32_t j = 0; j < q; ++j) {
    for (int32_t k = 1; k <= 4; ++k) {
      const int32_t x = P + (k - 3) * q + j + 1;
      y[k - 1] += static_cast<double>(at(counts, x) - at(counts, EL)) - (x - EL) * slope;
    }
  }
  const double u = std::log(y[2] / y[0]);
  const double v = std::log(y[1] * y[1] / (y[2] * y[0]));
  double fwhm = 0.0, height = 0.0, area = 0.0;
  ASSERT_EQ(e().comp_fwhm(P + (u / v) * 0.5, P, y[0], y[1], y[2], y[3], &fwhm, &height, &area), 0);

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(bits(r.gauss_area), bits(area));
  EXPECT_EQ(bits(r.fwhm), bits(q * fwhm));
  double gross = 0.0;
  for (int32_t x = EL; x <= ER; ++x) gross += at(counts, x);
  const double background = (at(counts, EL) + at(counts, ER)) * (ER - EL + 1) / 2;
  EXPECT_EQ(bits(r.background), bits(background));
  EXPECT_EQ(bits(r.net_area), bits(gross - background));
  EXPECT_EQ(bits(r.net_sigma), bits(sigma_of(r)));
}

// A narrow peak on a triangular hump: both walks run to their limits (976 and 1032), and the
// fitted width narrows the region to three widths on either side of the peak channel, truncated.
TEST_P(RegionOfInterestTest, AFittedWidthNarrowsTheRegion) {
  std::vector<int32_t> counts = gaussian(1000.0, 4.0, 2000.0, 0.0);
  for (int32_t x = 0; x < SPC_CHANNELS; ++x) {
    const int32_t d = x > 1000 ? x - 1000 : 1000 - x;
    counts[static_cast<std::size_t>(x)] += d > 200 ? 0 : 1000 - 5 * d;
  }
  e().load(counts);
  const Roi r = run_aroi(e(), 8, 1000, TOP);
  ASSERT_EQ(r.peak_channel, 1000);
  ASSERT_GT(r.fwhm, 0.0);
  ASSERT_LT(r.fwhm * 3.0, 24.0) << "the width must be narrow enough to narrow";
  EXPECT_EQ(r.left, static_cast<int32_t>(1000 - r.fwhm * 3.0));
  EXPECT_EQ(r.right, static_cast<int32_t>(r.fwhm * 3.0 + 1000));
  EXPECT_GT(r.left, 976);
  EXPECT_LT(r.right, 1032);
  // Sanity check against the peak's own width: the hump left under it broadens it a little.
  EXPECT_GT(r.fwhm, 3.5);
  EXPECT_LT(r.fwhm, 6.0);
}

TEST_P(RegionOfInterestTest, TheBackgroundTrapezoidIs32BitAndTruncatesTowardZero) {
  e().fill(-50);
  e().sendspc(3997, -51);
  const Roi r = run_aroi(e(), 3, 4000, TOP);
  ASSERT_EQ(r.left, 3997);
  ASSERT_EQ(r.right, 4003);
  EXPECT_EQ(bits(r.background), bits(-353.0));  // (-51 - 50) x 7 / 2 = -353.5, toward zero
  EXPECT_EQ(bits(r.net_area), bits(-351.0 - -353.0));
  // 3.5 x -353 + (2 - 353) is negative: no standard deviation, and no width.
  EXPECT_EQ(bits(r.net_sigma), bits(0.0));
  EXPECT_EQ(bits(r.fwhm), bits(0.0));
}

// With last 11 and channel 5, the search examines nothing, the left walk starts at -3 and is
// raised to 2, and the right walk starts at 13 > last and is set to last - 10 = 1: the region has
// no channels, and the line's slope, whose divisor is the region's channel count, is taken as 0.
TEST_P(RegionOfInterestTest, ARegionOfNoChannelsTakesTheSlopeAsZero) {
  const std::vector<int32_t> low = {0, 0, 10, 50, 200, 400, 200, 50, 30, 20};
  std::vector<int32_t> counts(SPC_CHANNELS, 0);
  for (std::size_t x = 0; x < low.size(); ++x) counts[x] = low[x];
  e().load(counts);
  const Roi r = run_aroi(e(), 8, 5, 11);
  ASSERT_EQ(r.peak_channel, 5);
  ASSERT_EQ(r.left, 2);
  ASSERT_EQ(r.right, 1);

  // Blocks of 2 over channels 2..9, each count less the left edge count 10, no slope term.
  const double y[4] = {(10 - 10) + (50 - 10), (200 - 10) + (400 - 10), (200 - 10) + (50 - 10),
                       (30 - 10) + (20 - 10)};
  const double u = std::log(y[2] / y[0]);
  const double v = std::log(y[1] * y[1] / (y[2] * y[0]));
  double fwhm = 0.0, height = 0.0, area = 0.0;
  e().comp_fwhm(5 + (u / v) * 0.5, 5, y[0], y[1], y[2], y[3], &fwhm, &height, &area);
  ASSERT_NE(area, 0.0);

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(bits(r.gauss_area), bits(area));
  // No channels: no gross area, a trapezoid of width 0, a variance of 0.
  EXPECT_EQ(bits(r.net_area), bits(0.0));
  EXPECT_EQ(bits(r.background), bits(0.0));
  EXPECT_EQ(bits(r.net_sigma), bits(0.0));
  EXPECT_EQ(bits(r.fwhm), bits(0.0));
}

struct OutsideCase {
  const char* source;
  int32_t window, channel, last;
  int32_t peak_channel, left, right;
  double net_area, background;
};

// A flat 50 and arguments that reach beyond the spectrum. Channels outside it read 0 (not the
// neighbouring array, which holds 50 as well after the smoothing), which the walks and the areas
// show:
TEST_P(RegionOfInterestTest, ReadsOutsideTheSpectrumYieldZero) {
  const OutsideCase cases[] = {
      // The left walk at 4 compares (spc[-1] + 4 x 50) / 5 = 40 < 50 and steps to 3.
      {"left walk over channel -1", 4, 8, TOP, 8, 3, 12, 0.0, 500.0},
      // The left walk starts at -3, finds 0 = 0 and stops; the edge is raised to 2.
      {"left walk starting below 0", 8, 3, TOP, 3, 2, 11, 0.0, 500.0},
      // With last above the spectrum the right walk passes 8191, where the five channels above
      // fall to 0, and stops at 8193, where both counts are 0: 10 channels of 50, a trapezoid
      // of (50 + 0) x 12 / 2.
      {"right walk beyond 8191", 3, 8185, 9000, 8185, 8182, 8193, 200.0, 300.0},
      // last 5: the right edge becomes -5. The region then counts -3996 channels: no gross
      // area, a trapezoid of (50 + 0) x -3996 / 2.
      {"last below the region", 8, 4000, 5, 4000, 3992, -5, 99900.0, -99900.0},
  };
  e().fill(50);
  ASSERT_EQ(e().smooth(0, 5, TOP), 0);
  ASSERT_EQ(e().getCalcspc(0), 50);
  for (const OutsideCase& c : cases) {
    SCOPED_TRACE(c.source);
    const Roi r = run_aroi(e(), c.window, c.channel, c.last);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.peak_channel, c.peak_channel);
    EXPECT_EQ(r.left, c.left);
    EXPECT_EQ(r.right, c.right);
    EXPECT_EQ(bits(r.net_area), bits(c.net_area));
    EXPECT_EQ(bits(r.background), bits(c.background));
    EXPECT_EQ(bits(r.net_sigma), bits(sigma_of(r)));
    EXPECT_EQ(bits(r.gauss_area), bits(0.0));
  }
}

struct Extreme {
  int32_t window, channel, last;
};

const Extreme EXTREMES[] = {
    {-8, 4000, TOP},    {MIN32, 4000, TOP},  {MIN32, 0, TOP},   {MIN32, MIN32, MIN32},
    {MAX32, 4000, TOP}, {1 << 24, 0, MAX32}, {8, MIN32, TOP},   {8, MAX32, MAX32},
    {8, 0, MIN32},      {8, 8191, MAX32},    {100, 8150, 8191}, {0, 4000, TOP},
    {-1, 0, 0},         {1 << 20, MAX32, 0},
};

// Negative and huge arguments: the call returns normally with every output written (run_aroi
// checks), whatever the spectrum holds.
TEST_P(RegionOfInterestTest, ExtremeArgumentsReturnNormally) {
  e().load(peak_at_1000());
  for (const Extreme& x : EXTREMES) {
    SCOPED_TRACE(::testing::Message() << x.window << " " << x.channel << " " << x.last);
    run_aroi(e(), x.window, x.channel, x.last);
  }
}

// Channel arithmetic is 64-bit: with window MIN32 at channel 0 the left walk starts at 2^31,
// which is not below 2, and stops at once (every read there is 0); it wraps only when stored.
// In 32-bit arithmetic the start would wrap to MIN32 and be raised to 2.
TEST_P(RegionOfInterestTest, ChannelArithmeticDoesNotWrapBeforeTheEdgesAreStored) {
  e().load(peak_at_1000());
  const Roi r = run_aroi(e(), MIN32, 0, TOP);
  EXPECT_EQ(r.peak_channel, 0);
  EXPECT_EQ(r.left, MIN32);   // 0 - MIN32 = 2^31, stored as MIN32
  EXPECT_EQ(r.right, MIN32);  // 0 + MIN32
  EXPECT_EQ(r.status, -1);    // blocks of MIN32 / 4 channels: none summed
}

TEST(RegionOfInterestAgreement, SharedObjectAndLibraryGiveTheSameBits) {
  auto shared = make_engine(EngineKind::SharedObject);
  auto library = make_engine(EngineKind::Library);
  // A window near 2^31 sums blocks of half a billion channels; it is run above, once per path.
  std::vector<Extreme> calls;
  for (const Extreme& x : EXTREMES) {
    if (x.window != MAX32) calls.push_back(x);
  }
  calls.insert(calls.end(), {{8, 995, TOP}, {3, 1000, TOP}, {8, 995, 1005}, {8, 3000, TOP}});
  for (const std::vector<int32_t>& counts :
       {peak_at_1000(), gaussian(3000.0, 150.0, 2000.0, 100.0)}) {
    shared->load(counts);
    library->load(counts);
    for (const Extreme& x : calls) {
      SCOPED_TRACE(::testing::Message() << x.window << " " << x.channel << " " << x.last);
      const Roi a = run_aroi(*shared, x.window, x.channel, x.last);
      const Roi b = run_aroi(*library, x.window, x.channel, x.last);
      expect_same_region(a, b);
    }
  }
}

}  // namespace
}  // namespace morvex::testing
