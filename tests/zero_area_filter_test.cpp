// The zero-area filter: its response, Poisson variance and threshold at one channel, the strict
// significance test, and the answers for types without a table row, reads beyond the spectrum
// and products that leave the 32-bit range.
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

// The filter rows and their used lengths, as the library's documentation tables list them.
constexpr int32_t WEIGHTS[6][7] = {
    {-10, -1, 5, 1, 0, 0, 0}, {-10, -3, 4, 3, 1, 0, 0},    {-8, -5, -1, 4, 3, 2, 1},
    {-4, -3, 0, 5, 0, 0, 0},  {-20, -17, -8, 7, 28, 0, 0}, {-14, -13, -10, -5, 2, 11, 22},
};
constexpr int32_t USED[6] = {4, 5, 7, 4, 5, 7};
// Centre weight squared plus twice the squares of the others: the variance of a flat count of 1.
constexpr double SQUARED_WEIGHT_SUMS[6] = {154, 170, 176, 84, 2772, 2002};

int32_t weight(int32_t type, int32_t offset) {
  const int32_t j = offset < 0 ? -offset : offset;
  return j < USED[type] ? WEIGHTS[type][j] : 0;
}

// Two's-complement 32-bit result of an exact integer value: how a 32-bit product or sum that
// leaves the range comes back.
constexpr int32_t low_32_bits(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// The response, variance and threshold have no reader outside the library (peak and peak_find
// use them), so the C interface does not show them: these cases inspect the state of the C++
// instance and run on the Library engine only. Their effect through the shared object is shown
// by the scans at the end of this file.
class FilterStateTest : public EngineTest {
 protected:
  const PeakSearchState& state() { return e().library()->peak_search_state(); }

  // A scan with max_peaks 0 selects the filter and stops at once.
  void select_filter(double type) {
    PeakTableBuffers table(1);
    table.peak(e(), {type, 0, 0, 0, 3.0});
  }

  void expect_comp(int32_t channel, double factor, int32_t response, double variance) {
    ASSERT_EQ(e().comp(channel, factor), 0);
    EXPECT_EQ(state().response, response) << "channel " << channel;
    EXPECT_EQ(bits(state().variance), bits(variance)) << "channel " << channel;
  }
};
INSTANTIATE_TEST_SUITE_P(LibraryOnly, FilterStateTest, ::testing::Values(EngineKind::Library),
                         engine_param_name);

TEST_P(FilterStateTest, FlatSpectrumGivesNoResponseAndCountTimesSquaredWeights) {
  for (int32_t count : {1, 37, 2500}) {
    e().fill(count);
    for (int32_t type = 0; type < 6; ++type) {
      SCOPED_TRACE(::testing::Message() << "count " << count << " type " << type);
      select_filter(type);
      const double variance = count * SQUARED_WEIGHT_SUMS[type];
      // The lowest and highest channels whose window lies inside the spectrum, and one between.
      for (int32_t ch : {USED[type] - 1, 4321, SPC_CHANNELS - USED[type]}) {
        expect_comp(ch, 3.0, 0, variance);
        EXPECT_EQ(bits(state().threshold), bits(0.0 - std::sqrt(variance) * 3.0));
      }
    }
  }
}

TEST_P(FilterStateTest, StraightLineGivesNoResponseWhereTheWindowIsInside) {
  struct Line {
    int32_t a, b;
  };
  for (const Line line : {Line{123, 7}, Line{60000, -7}, Line{-5000, 3}}) {
    for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch) e().sendspc(ch, line.a + line.b * ch);
    for (int32_t type = 0; type < 6; ++type) {
      select_filter(type);
      for (int32_t ch = USED[type] - 1; ch <= SPC_CHANNELS - USED[type]; ++ch) {
        ASSERT_EQ(e().comp(ch, 3.0), 0);
        ASSERT_EQ(state().response, 0)
            << "line " << line.a << " + " << line.b << " x, type " << type << ", channel " << ch;
      }
    }
  }
}

TEST_P(FilterStateTest, SingleSpikeGivesEachWeightTimesItsHeight) {
  constexpr int32_t p = 4000;
  for (int32_t height : {1234, -50}) {
    e().fill(0);
    e().sendspc(p, height);
    for (int32_t type = 0; type < 6; ++type) {
      select_filter(type);
      for (int32_t d = -7; d <= 7; ++d) {
        SCOPED_TRACE(::testing::Message()
                     << "height " << height << " type " << type << " offset " << d);
        const int32_t k = weight(type, d);
        // The filter at p + d sees the spike at distance |d|.
        expect_comp(p + d, 2.5, k * height, static_cast<double>(k * k * height));
        if (k * k * height < 0) {
          // A negative variance has no square root: nothing compares below a NaN threshold.
          EXPECT_TRUE(std::isnan(state().threshold));
        }
      }
    }
  }
}

TEST_P(FilterStateTest, BeforeAnyScanOnlyTheCentreChannelCounts) {
  // Type 0 with no coefficients beyond the centre: -10 y and 100 y.
  e().sendspc(2999, 55);
  e().sendspc(3000, 100);
  e().sendspc(3001, 77);
  expect_comp(3000, 3.0, -1000, 10000.0);
  EXPECT_EQ(bits(state().threshold), bits(-300.0));
  EXPECT_EQ(state().filter_type, 0);
  EXPECT_EQ(state().coef_count, 0);
}

TEST_P(FilterStateTest, ThresholdFollowsTheFactorAndEqualityIsNotSignificant) {
  // Type 3 at a spike of 100: response -4 x 100 = -400 and variance 16 x 100, so a factor of 10
  // puts the threshold exactly on the response; at p - 1 it is -300 against sqrt(900) x 10.
  e().sendspc(5000, 100);
  select_filter(3);
  expect_comp(5000, 10.0, -400, 1600.0);
  EXPECT_EQ(bits(state().threshold), bits(-400.0));
  expect_comp(4999, 10.0, -300, 900.0);
  EXPECT_EQ(bits(state().threshold), bits(-300.0));
  // Factor 0: the threshold is 0 whatever the variance.
  expect_comp(5000, 0.0, -400, 1600.0);
  EXPECT_EQ(bits(state().threshold), bits(0.0));
}

TEST_P(FilterStateTest, TypeLeftOutsideTheTablesWeighsEveryChannelZero) {
  e().fill(500);
  e().sendspc(4000, 9000);
  for (double rejected : {6.0, 7.5, -1.0, -2.5, 1e9}) {
    SCOPED_TRACE(rejected);
    select_filter(2);
    select_filter(rejected);  // stored, then refused by the scan
    ASSERT_EQ(state().filter_type, static_cast<int32_t>(rejected));
    ASSERT_EQ(state().coef_count, 7);
    expect_comp(4000, 3.0, 0, 0.0);
    EXPECT_EQ(bits(state().threshold), bits(0.0 - 0.0 * 3.0));
  }
}

TEST_P(FilterStateTest, ChannelsOutsideTheSpectrumReadZero) {
  constexpr int32_t count = 1000;
  e().fill(count);
  for (int32_t type = 0; type < 6; ++type) {
    select_filter(type);
    const int32_t reach = USED[type] - 1;
    // Near each end, and with windows wholly outside, only the channels inside contribute.
    std::vector<int32_t> channels;
    for (int32_t ch = -reach - 2; ch <= reach; ++ch) channels.push_back(ch);
    for (int32_t ch = SPC_CHANNELS - 1 - reach; ch <= SPC_CHANNELS + reach + 1; ++ch) {
      channels.push_back(ch);
    }
    channels.push_back(std::numeric_limits<int32_t>::min());
    channels.push_back(std::numeric_limits<int32_t>::max());
    for (int32_t ch : channels) {
      int32_t response = 0;
      double variance = 0.0;
      for (int32_t d = -reach; d <= reach; ++d) {
        const int64_t x = int64_t{ch} + d;
        if (x >= 0 && x < SPC_CHANNELS) {
          response += weight(type, d) * count;
          variance += weight(type, d) * weight(type, d) * count;
        }
      }
      SCOPED_TRACE(::testing::Message() << "type " << type << " channel " << ch);
      expect_comp(ch, 3.0, response, variance);
    }
  }
}

TEST_P(FilterStateTest, ProductsAndSumsWrapAround) {
  constexpr int32_t p = 4000;
  select_filter(4);
  // 784 x 3,000,000 leaves the range: the variance term wraps negative, the threshold is NaN.
  e().sendspc(p + 4, 3'000'000);
  expect_comp(p, 3.0, 28 * 3'000'000, static_cast<double>(low_32_bits(int64_t{784} * 3'000'000)));
  EXPECT_LT(state().variance, 0.0);
  EXPECT_TRUE(std::isnan(state().threshold));

  // Type 5, 90,000,000 at p - 6 and p + 6: each product 22 x 9e7 fits, their sum does not; the
  // variance terms 484 x 9e7 wrap each on their own before the double sum.
  e().fill(0);
  select_filter(5);
  e().sendspc(p - 6, 90'000'000);
  e().sendspc(p + 6, 90'000'000);
  const double term = static_cast<double>(low_32_bits(int64_t{484} * 90'000'000));
  expect_comp(p, 3.0, low_32_bits(int64_t{2} * 22 * 90'000'000), term + term);

  // The largest counts, where every product and the sum wrap.
  const int32_t big = std::numeric_limits<int32_t>::max();
  for (int32_t ch = p - 6; ch <= p + 6; ++ch) e().sendspc(ch, big);
  int64_t exact = 0;
  double variance = 0.0;
  for (int32_t d = -6; d <= 6; ++d) {
    exact += low_32_bits(int64_t{weight(5, d)} * big);
  }
  variance = static_cast<double>(low_32_bits(int64_t{196} * big));
  for (int32_t j = 1; j <= 6; ++j) {
    const double t = static_cast<double>(low_32_bits(int64_t{weight(5, j) * weight(5, j)} * big));
    variance = t + variance;
    variance = t + variance;
  }
  expect_comp(p, 3.0, low_32_bits(exact), variance);
}

// Significance through both the shared object and the C++ instance: three isolated spikes under
// filter type 3. Each spike has responses -3 H, -4 H, -3 H at p - 1, p, p + 1 against thresholds
// -3, -4, -3 x sqrt(H) x factor, so the three channels are significant exactly when
// sqrt(H) > factor. The first spike only arms the analysis; the second and third are analysed at
// their centre (the rising call at p + 1), so significant spikes give 2 entries at 1000 and 1500.
using SignificanceScanTest = EngineTest;
MORVEXCALC_INSTANTIATE_FOR_ENGINES(SignificanceScanTest);

TEST_P(SignificanceScanTest, StrictlyBelowTheThresholdCounts) {
  struct Case {
    int32_t height;
    double factor;
    int32_t entries;
    const char* why;
  };
  const Case cases[] = {
      {100, 10.0, 0, "each response equals its threshold: not significant"},
      {100, 9.5, 2, "just below"},
      {1, 0.0, 2, "factor 0: every negative response is significant"},
      {1, 3.0, 0, "-4 is not below -12"},
      {0, 0.0, 0, "a response of 0 is not below a threshold of 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    e().fill(0);
    for (int32_t p : {500, 1000, 1500}) e().sendspc(p, c.height);
    PeakTableBuffers table(21);
    ASSERT_EQ(table.peak(e(), {3, 400, 1600, 20, c.factor}), c.entries);
    for (std::size_t k = 0; k < static_cast<std::size_t>(c.entries); ++k) {
      EXPECT_EQ(bits(table.entry(k).centroid), bits(k == 0 ? 1000.0 : 1500.0));
    }
    EXPECT_TRUE(table.untouched_from(static_cast<std::size_t>(c.entries)));
  }
}

}  // namespace
}  // namespace morvex::testing
