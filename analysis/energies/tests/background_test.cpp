// Background subtraction on synthetic pairs with known answers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "morvexcalc_analysis/background.hpp"

namespace {

using namespace morvex::analysis;

// A flat continuum plus a line of the given total counts centred on a channel (all of it within
// +-3 channels), so that the region's net counts are known exactly.
std::vector<double> spectrum(size_t channels, double flat, double line_counts, size_t centre) {
  std::vector<double> counts(channels, flat);
  const double shape[7] = {1, 4, 10, 20, 10, 4, 1};
  for (int i = 0; i < 7; ++i)
    counts[centre - 3 + static_cast<size_t>(i)] += line_counts * shape[i] / 50.0;
  return counts;
}

struct Pair {
  const char* what;
  MeasuredSpectrum foreground;
  MeasuredSpectrum background;
  int64_t left, right;             // foreground region
  double expected_background_net;  // unscaled, in the background
  double expected_scale;
};

TEST(Background, RegionsAreMeasuredAndScaledAcrossChannelLayouts) {
  const Calibration gain_half{{0.0, 0.5}, {}};
  const Calibration gain_quarter{{0.0, 0.25}, {}};
  const std::vector<Pair> pairs = {
      {"same channels, longer background",
       {spectrum(1024, 10, 1000, 500), 100, {}},
       {spectrum(1024, 40, 300, 500), 400, {}},
       494,
       506,
       300,
       0.25},
      {"background of half the channels (summed pairs)",
       {spectrum(2048, 10, 1000, 1001), 100, {}},
       {spectrum(1024, 20, 300, 500), 200, {}},
       988,
       1015,
       300,
       0.5},
      {"different gains matched through the calibrations",
       {spectrum(2048, 10, 1000, 1000), 100, gain_quarter},
       {spectrum(1024, 20, 300, 500), 100, gain_half},
       986,
       1013,
       300,
       1.0},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.what);
    const BackgroundMatch match(p.foreground, p.background);
    const auto region = match.measure(p.left, p.right, 4);
    ASSERT_TRUE(region);
    EXPECT_NEAR(region->net_counts, p.expected_background_net, 1e-6);
    EXPECT_NEAR(region->scale, p.expected_scale, 1e-12);
    EXPECT_NEAR(region->scaled_counts, p.expected_background_net * p.expected_scale, 1e-6);
    EXPECT_GT(region->net_sigma, std::sqrt(p.expected_background_net));
  }
}

TEST(Background, ALineOnlyInTheBackgroundComesOutConsistentWithZero) {
  // The same room line in both, measured four times as long in the background.
  MeasuredSpectrum foreground{spectrum(1024, 25, 400, 300), 250, {}};
  MeasuredSpectrum background{spectrum(1024, 100, 1600, 300), 1000, {}};
  const BackgroundMatch match(foreground, background);
  const auto region = match.measure(294, 306, 4);
  ASSERT_TRUE(region);
  const CorrectedArea corrected = match.subtract(400.0, 35.0, *region);
  EXPECT_NEAR(corrected.net_counts, 0.0, 1e-9);
  EXPECT_GT(corrected.net_sigma, 35.0);  // the background's own uncertainty adds
  EXPECT_NEAR(corrected.net_sigma, std::hypot(35.0, region->net_sigma * 0.25), 1e-12);
  EXPECT_NEAR(corrected.rate_cps, 0.0, 1e-12);
  EXPECT_NEAR(corrected.rate_sigma_cps, corrected.net_sigma / 250.0, 1e-15);
}

TEST(Background, PairsThatCannotBeMatchedAreRefused) {
  const MeasuredSpectrum fg{std::vector<double>(1000, 1.0), 10, {}};
  const MeasuredSpectrum odd{std::vector<double>(768, 1.0), 10, {}};
  const MeasuredSpectrum no_live{std::vector<double>(1000, 1.0), std::nan(""), {}};
  EXPECT_THROW(BackgroundMatch(fg, odd), BackgroundError);
  EXPECT_THROW(BackgroundMatch(fg, no_live), BackgroundError);
  EXPECT_THROW(BackgroundMatch(no_live, fg), BackgroundError);
  // A region beyond the background's channels is not measured.
  const MeasuredSpectrum calibrated{std::vector<double>(1000, 1.0), 10, {{0.0, 1.0}, {}}};
  const MeasuredSpectrum short_bg{std::vector<double>(500, 1.0), 10, {{0.0, 1.0}, {}}};
  const BackgroundMatch match(calibrated, short_bg);
  EXPECT_FALSE(match.measure(700, 710, 4));
  EXPECT_TRUE(match.measure(100, 110, 4));
}

}  // namespace
