// Fitting records into the library's 8192 channels: never a silent truncation, a warning for
// every rule that changes counts, and a calibration that follows the channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cpu_features.hpp"
#include "morvexcalc_io/channel_fit.hpp"
#include "whole_counts.hpp"

namespace morvex::io {
namespace {

SpectrumRecord ramp(size_t channels, std::vector<double> calibration = {}) {
  SpectrumRecord r;
  for (size_t i = 0; i < channels; ++i) r.counts.push_back(static_cast<double>(i % 1000));
  r.energy_calibration = std::move(calibration);
  return r;
}

TEST(ChannelFit, ShortSpectraFillTheLowChannelsWithoutWarning) {
  const LibrarySpectrum s = fit_to_library(ramp(2048, {1.0, 0.5}), {});
  EXPECT_EQ(s.counts.size(), 8192u);
  EXPECT_EQ(s.counts[2047], 47);
  EXPECT_EQ(s.counts[2048], 0);
  EXPECT_EQ(s.filled_channels, 2048);
  EXPECT_EQ(s.rebin, 1);
  EXPECT_TRUE(s.warnings.empty());
  EXPECT_EQ(s.energy_calibration, (std::vector<double>{1.0, 0.5}));
}

TEST(ChannelFit, LongSpectraAreRebinnedByDefaultWithAWarning) {
  const LibrarySpectrum s = fit_to_library(ramp(16384, {1.0, 0.5}), {});
  EXPECT_EQ(s.rebin, 2);
  EXPECT_EQ(s.counts[0], 0 + 1);
  EXPECT_EQ(s.counts[8191], 382 + 383);  // input 16382, 16383
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_NE(s.warnings[0].find("summed 2 channels"), std::string::npos) << s.warnings[0];
  // Library channel k stands for input channel 2k + 0.5: E = 1 + 0.5 (2k + 0.5).
  EXPECT_EQ(s.energy_calibration, (std::vector<double>{1.25, 1.0}));
  // 8193 channels need a factor of 2 as well: the last output channel holds one input channel.
  EXPECT_EQ(fit_to_library(ramp(8193), {}).rebin, 2);
}

TEST(ChannelFit, OffsetPicksChannelsAndWarnsAboutTheRest) {
  const LibrarySpectrum s = fit_to_library(ramp(16384, {0.0, 1.0, 0.001}), {1, 100});
  EXPECT_EQ(s.counts[0], 100);
  EXPECT_EQ(s.counts[8191], static_cast<int32_t>((100 + 8191) % 1000));
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_NE(s.warnings[0].find("input channels 8292..16383"), std::string::npos) << s.warnings[0];
  // c(100 + k) for a quadratic.
  for (double k : {0.0, 17.0, 8191.0}) {
    const double expected = channel_energy({0.0, 1.0, 0.001}, 100.0 + k);
    EXPECT_NEAR(channel_energy(s.energy_calibration, k), expected, 1e-9 * expected + 1e-12);
  }
  EXPECT_THROW(fit_to_library(ramp(100), {1, 100}), std::invalid_argument);
  EXPECT_THROW(fit_to_library(ramp(100), {-1, 0}), std::invalid_argument);
}

TEST(ChannelFit, NonIntegerAndOutOfRangeCountsFollowTheRuleAndWarn) {
  SpectrumRecord r;
  r.counts = {1.5, 2.4, -0.5, 3e9, -3e9, 7.0};
  const LibrarySpectrum s = fit_to_library(r, {});
  EXPECT_EQ(s.counts[0], 2);  // halves away from zero
  EXPECT_EQ(s.counts[1], 2);
  EXPECT_EQ(s.counts[2], -1);
  EXPECT_EQ(s.counts[3], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(s.counts[4], std::numeric_limits<int32_t>::min());
  EXPECT_EQ(s.counts[5], 7);
  ASSERT_EQ(s.warnings.size(), 2u);
  EXPECT_NE(s.warnings[0].find("3 channels held non-integer counts"), std::string::npos);
  EXPECT_NE(s.warnings[1].find("2 channels held counts outside the 32-bit range"),
            std::string::npos);
}

// Wherever such counts fall among whole ones (a block's first, last or middle channel, the last
// channel, after an offset), each is rounded or clamped and counted once, and its neighbours
// are kept as they are.
TEST(ChannelFit, CountsOutsideTheUsualCaseAnywhereInTheSpectrum) {
  for (const int64_t offset : {0, 1, 37}) {
    SpectrumRecord r = ramp(8192 + static_cast<size_t>(offset));
    const auto at = [&](int64_t k) -> double& { return r.counts[static_cast<size_t>(k + offset)]; };
    at(63) = 2.5;
    at(64) = -3e9;
    at(130) = 0.25;
    at(4097) = 5e9;
    at(8191) = -7.5;
    const LibrarySpectrum s = fit_to_library(r, {0, offset});
    for (int64_t k = 0; k < 8192; ++k) {
      const double v = at(k);
      const int32_t expected = k == 63     ? 3
                               : k == 64   ? std::numeric_limits<int32_t>::min()
                               : k == 130  ? 0
                               : k == 4097 ? std::numeric_limits<int32_t>::max()
                               : k == 8191 ? -8
                                           : static_cast<int32_t>(v);
      ASSERT_EQ(s.counts[static_cast<size_t>(k)], expected)
          << "channel " << k << " offset " << offset;
    }
    ASSERT_EQ(s.warnings.size(), 2u);
    EXPECT_NE(s.warnings[0].find("3 channels held non-integer counts"), std::string::npos);
    EXPECT_NE(s.warnings.back().find("2 channels held counts outside"), std::string::npos);
  }
  SpectrumRecord late = ramp(8192);
  late.counts[5000] = std::numeric_limits<double>::quiet_NaN();
  try {
    fit_to_library(late, {});
    ADD_FAILURE() << "a NaN count was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("input channel 5000 "), std::string::npos) << e.what();
  }
}

// Summed channels are added several bins at a time: every bin, wherever it falls (the first of
// a group, inside one, the bins after the last whole group, the last one short of channels),
// holds the sum of its own channels, and the rule for sums that are not whole or too large
// applies to it alone.
TEST(ChannelFit, SummedBinsEachHoldTheirOwnChannels) {
  struct Case {
    int64_t rebin;
    int64_t offset;
    size_t channels;
  };
  for (const Case c : {Case{2, 0, 1000}, Case{3, 5, 1001}, Case{7, 0, 999}, Case{25, 3, 4094}}) {
    SpectrumRecord r = ramp(c.channels);
    const auto bins = (static_cast<int64_t>(c.channels) - c.offset + c.rebin - 1) / c.rebin;
    const auto first = [&](int64_t bin) { return static_cast<size_t>(c.offset + bin * c.rebin); };
    r.counts[first(0)] = 0.25;     // the first bin of the first group
    r.counts[first(5) + 1] = 2.5;  // inside a group
    r.counts[first(9)] = 2e9;      // two whole counts whose sum is too large
    r.counts[first(9) + 1] = 2e9;
    r.counts[first(bins - 2)] = -4.75;  // after the last whole group
    r.counts[static_cast<size_t>(c.channels - 1)] =
        1.5;  // the last bin (in two cases short of channels)
    const LibrarySpectrum s = fit_to_library(r, {c.rebin, c.offset});
    ASSERT_EQ(s.filled_channels, bins);
    for (int64_t bin = 0; bin < bins; ++bin) {
      double sum = 0.0;
      for (size_t i = first(bin); i < first(bin + 1) && i < c.channels; ++i) sum += r.counts[i];
      const double top = std::numeric_limits<int32_t>::max();
      const auto expected = static_cast<int32_t>(std::min(std::round(sum), top));
      ASSERT_EQ(s.counts[static_cast<size_t>(bin)], expected)
          << "bin " << bin << " of " << bins << ", rebin " << c.rebin;
    }
    EXPECT_EQ(s.counts[static_cast<size_t>(bins)], 0);
    ASSERT_EQ(s.warnings.size(), 2u);
    EXPECT_NE(s.warnings[0].find("4 channels held non-integer counts"), std::string::npos)
        << s.warnings[0];
    EXPECT_NE(s.warnings[1].find("1 channels held counts outside"), std::string::npos);
    // A count that is not a number is refused by the first input channel of its bin.
    r.counts[first(10) + 1] = std::numeric_limits<double>::quiet_NaN();
    try {
      fit_to_library(r, {c.rebin, c.offset});
      ADD_FAILURE() << "a NaN count was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("input channel " + std::to_string(first(10)) + " "),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(ChannelFit, EnergyToChannel) {
  EXPECT_EQ(channel_of_energy({0.5, 0.2}, 661.66), 3306);  // (661.66 - 0.5) / 0.2 = 3305.8
  EXPECT_EQ(channel_of_energy({0.5, 0.2}, 0.5), 0);
  EXPECT_FALSE(channel_of_energy({0.5, 0.2}, 5000.0));
  EXPECT_FALSE(channel_of_energy({}, 100.0));
  EXPECT_FALSE(channel_of_energy({100.0, -0.01}, 50.0));  // falling
}

TEST(ChannelFit, ACountThatIsNotANumberIsRefused) {
  SpectrumRecord record;
  record.counts = {1.0, std::numeric_limits<double>::quiet_NaN(), 3.0};
  EXPECT_THROW(fit_to_library(record, {}), std::invalid_argument);
  record.counts = {1.0, std::numeric_limits<double>::infinity(), 3.0};
  EXPECT_EQ(fit_to_library(record, {}).counts[1], 2147483647);
}

// Every vector width the processor runs converts a block as the rule says, lane by lane: each
// count that is not whole or not in range, in every lane of a vector, gives the same converted
// counts and makes the block fail, and whole counts at the range's ends pass.
// Each kind of count that is not finite, alone at every position of the vector part and of the
// tail, and the finite extremes that must pass.
TEST(ChannelFit, CountsAreFiniteFindsAnyNonFiniteCountAnywhere) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> finite_extremes = {0.0,
                                               -0.0,
                                               std::numeric_limits<double>::max(),
                                               -std::numeric_limits<double>::max(),
                                               std::numeric_limits<double>::denorm_min(),
                                               -1e300};
  EXPECT_TRUE(counts_are_finite({}));
  EXPECT_TRUE(counts_are_finite(finite_extremes));
  for (const size_t size : {1u, 3u, 4u, 5u, 11u}) {
    for (const double bad : {std::nan(""), -std::nan(""), inf, -inf}) {
      for (size_t at = 0; at < size; ++at) {
        std::vector<double> counts(size, 7.0);
        counts[at] = bad;
        EXPECT_FALSE(counts_are_finite(counts)) << bad << " at " << at << " of " << size;
      }
    }
    EXPECT_TRUE(counts_are_finite(std::vector<double>(size, -2.5)));
  }
}

TEST(ChannelFit, EveryConversionPathKeepsTheRuleInEveryLane) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    int32_t converted;
    bool whole;
  } cases[] = {{2147483647.0, 2147483647, true},
               {-2147483648.0, -2147483647 - 1, true},
               {-0.0, 0, true},
               {2.5, 2, false},
               {-2.5, -2, false},
               {2147483648.0, 0, false},
               {-2147483649.0, 0, false},
               {2147483646.5, 2147483646, false},
               {nan, 0, false},
               {inf, 0, false},
               {-inf, 0, false}};
  constexpr size_t n = 64;
  for (const auto& path : detail::whole_counts_paths()) {
    for (const auto& c : cases) {
      for (size_t lane = 0; lane < n; ++lane) {
        std::vector<double> counts(n);
        for (size_t i = 0; i < n; ++i) counts[i] = static_cast<double>(i) * 1000.0 - 7000.0;
        counts[lane] = c.value;
        std::vector<int32_t> whole(n, 99);
        const bool all_whole = path.convert(counts.data(), whole.data(), n);
        ASSERT_EQ(all_whole, c.whole) << path.name << " value " << c.value << " lane " << lane;
        for (size_t i = 0; i < n; ++i)
          ASSERT_EQ(whole[i], i == lane ? c.converted : static_cast<int32_t>(counts[i]))
              << path.name << " value " << c.value << " lane " << lane << " channel " << i;
      }
    }
  }
  EXPECT_STREQ(detail::whole_counts_paths().front().name, "baseline");
}

// The conversion runs on the widths the library's rule allows, no more and no fewer: the readers
// and the routines agree on what this processor runs.
TEST(WholeCounts, PathsFollowTheLibrarysCpuRule) {
  const char* names[] = {"baseline", "avx2", "avx512"};
  const auto& paths = detail::whole_counts_paths();
  ASSERT_EQ(paths.size(), static_cast<size_t>(cpu_vector_level()) + 1);
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_STREQ(paths[i].name, names[i]);
}

}  // namespace
}  // namespace morvex::io
