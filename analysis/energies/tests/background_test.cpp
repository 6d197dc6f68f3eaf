// Background subtraction on synthetic pairs with known answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "morvexcalc_analysis/background.hpp"
#include "morvexcalc_analysis/energies.hpp"
#include "morvexcalc_io/channel_fit.hpp"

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

TEST(Background, CountsPerChannelFollowTheMatchAndTheLiveTimes) {
  // Summed pairs: each foreground channel sees half a background channel, scaled by 100 / 400.
  const MeasuredSpectrum fg{std::vector<double>(8, 1.0), 100, {}};
  const MeasuredSpectrum bg{{4, 8, 12, 16}, 400, {}};
  const std::vector<double> halves = BackgroundMatch(fg, bg).scaled_counts_per_channel();
  const std::vector<double> expected = {0.5, 0.5, 1, 1, 1.5, 1.5, 2, 2};
  ASSERT_EQ(halves.size(), expected.size());
  for (size_t c = 0; c < expected.size(); ++c) EXPECT_DOUBLE_EQ(halves[c], expected[c]) << c;
  // Through the calibrations, a background of half the gain and the same live time: each
  // foreground channel holds half a background channel, and past the background's end, nothing.
  const MeasuredSpectrum wide{std::vector<double>(8, 1.0), 10, {{0.0, 1.0}, {}}};
  const MeasuredSpectrum narrow{{2, 4, 6}, 10, {{0.0, 2.0}, {}}};
  const std::vector<double> through = BackgroundMatch(wide, narrow).scaled_counts_per_channel();
  ASSERT_EQ(through.size(), 8u);
  EXPECT_NEAR(through[2], 2.0, 1e-9);   // channel 2 = 2 keV: background channel 1 (4 counts), half
  EXPECT_NEAR(through[4], 3.0, 1e-9);   // the calibration is inverted to 1e-12 or so
  EXPECT_TRUE(std::isnan(through[7]));  // 7 keV lies past the background's last boundary, 5 keV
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
  // A live time no measurement has (it would scale the background by 1e301) is refused, naming
  // the time; a short but real one is taken.
  const MeasuredSpectrum absurd{std::vector<double>(1000, 1.0), 1e-300, {}};
  try {
    BackgroundMatch(fg, absurd);
    ADD_FAILURE() << "a background of 1e-300 s was taken";
  } catch (const BackgroundError& e) {
    EXPECT_NE(std::string(e.what()).find("1e-300 s (the background's)"), std::string::npos)
        << e.what();
  }
  EXPECT_THROW(BackgroundMatch(absurd, fg), BackgroundError);
  const MeasuredSpectrum brief{std::vector<double>(1000, 1.0), 0.5, {}};
  EXPECT_NO_THROW(BackgroundMatch(fg, brief));
  // A region beyond the background's channels is not measured.
  const MeasuredSpectrum calibrated{std::vector<double>(1000, 1.0), 10, {{0.0, 1.0}, {}}};
  const MeasuredSpectrum short_bg{std::vector<double>(500, 1.0), 10, {{0.0, 1.0}, {}}};
  const BackgroundMatch match(calibrated, short_bg);
  EXPECT_FALSE(match.measure(700, 710, 4));
  EXPECT_TRUE(match.measure(100, 110, 4));
}

}  // namespace

namespace {

// The Ba-133 source measurement of the portal's detector A1 and backgrounds made from it: the
// counts around its strongest line alone (zero elsewhere), measured twice as long, first in the
// same channels, then summed in pairs with a calibration of its own. The strongest line comes
// out consistent with zero, every other row keeps its area.
TEST(Background, TheStrongestLineOfTheBa133PortalSpectrumSubtractsToZero) {
  const char* env = std::getenv("MORVEXCALC_SPECTRA_DIR");
  const std::string dir = env ? env : "../shared/spectra";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no spectra folder at " << dir;
  const std::string path = dir + "/ba133_source_640s_20100317.n42";
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  const morvex::io::SpectrumRecord fg = morvex::io::read_spectrum_file(path).spectra.at(0);
  auto lib = std::make_unique<morvex::Library>();
  PeakList list = find_peak_list(*lib, fg);
  ASSERT_GE(list.rows.size(), 3u);
  size_t strongest = 0;
  for (size_t i = 0; i < list.rows.size(); ++i)
    if (list.rows[i].significance > list.rows[strongest].significance) strongest = i;
  const PeakRow line = list.rows[strongest];
  const int64_t margin = 12 * list.settings.rebin;

  morvex::io::SpectrumRecord same = fg;
  same.live_time_s = 2 * fg.live_time_s;
  for (size_t ch = 0; ch < same.counts.size(); ++ch) {
    const auto c = static_cast<int64_t>(ch);
    const bool near = c >= line.left_ch - margin && c <= line.right_ch + margin;
    same.counts[ch] = near ? 2 * fg.counts[ch] : 0.0;
  }
  morvex::io::SpectrumRecord summed;
  summed.live_time_s = same.live_time_s;
  for (size_t ch = 0; ch + 1 < same.counts.size(); ch += 2)
    summed.counts.push_back(same.counts[ch] + same.counts[ch + 1]);
  // Channel k of the summed background covers input channels 2k and 2k + 1 (centre 2k + 0.5).
  summed.energy_calibration = morvex::io::substitute_channel(list.calibration, 0.5, 2.0);

  for (const morvex::io::SpectrumRecord* bg : {&same, &summed}) {
    SCOPED_TRACE(bg == &same ? "same channels" : "summed pairs, own calibration");
    const BackgroundCorrection correction = subtract_background(list, fg, *bg);
    ASSERT_EQ(correction.rows.size(), list.rows.size());
    EXPECT_DOUBLE_EQ(correction.live_time_ratio, 0.5);
    const RowBackground& at_line = correction.rows[strongest];
    ASSERT_TRUE(at_line.measured);
    EXPECT_LT(std::fabs(at_line.corrected.net_counts), 3 * at_line.corrected.net_sigma)
        << "net " << line.net_area_counts << " left " << at_line.corrected.net_counts;
    EXPECT_LT(std::fabs(at_line.corrected.net_counts), 0.01 * line.net_area_counts);
    EXPECT_GT(at_line.corrected.net_sigma, line.net_area_sigma_counts);
    for (size_t i = 0; i < list.rows.size(); ++i) {
      const PeakRow& row = list.rows[i];
      if (row.right_ch + 3 * list.settings.rebin < line.left_ch - margin ||
          row.left_ch - 3 * list.settings.rebin > line.right_ch + margin) {
        EXPECT_DOUBLE_EQ(correction.rows[i].corrected.net_counts, row.net_area_counts) << i;
      }
    }
    PeakList corrected = list;
    apply_background(corrected, correction);
    // The rate is the fitted area's where the line has a good fit, and the same background
    // leaves nothing of it either.
    const bool fitted = values_from(line) == ValuesFrom::fit;
    ASSERT_EQ(at_line.fitted.has_value(), fitted);
    const CorrectedArea& used = fitted ? *at_line.fitted : at_line.corrected;
    if (fitted) {
      EXPECT_LT(std::fabs(used.net_counts), 1e-9 * line.fit_area_counts);
      EXPECT_EQ(corrected.rows[strongest].fit_area_counts, used.net_counts);
    }
    EXPECT_NEAR(corrected.rows[strongest].rate_cps, used.net_counts / fg.live_time_s, 1e-12);
  }
}

}  // namespace
