// Smoothing: the three rules with their single-precision weights and truncations, the copied
// edges, the persisted window, and the answers for arguments outside the stated bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "morvexcalc.hpp"
#include "support/engine_test.hpp"

namespace morvex::testing {
namespace {

using SmoothTest = EngineTest;
MORVEXCALC_INSTANTIATE_FOR_ENGINES(SmoothTest);

constexpr int32_t LAST = 8191;

struct FlatCase {
  int32_t count;
  int32_t type;
  int32_t width;
  int32_t smoothed;  // expected in every smoothed channel
  const char* source;
};

// Flat spectra: the least-squares rows keep a constant; the near-Gaussian rows' window sums are
// 1.000, 0.999 and 1.001 only to three decimals, and the running sum is truncated per distance.
const FlatCase FLAT_CASES[] = {
    {1000, 0, 5, 1000, "row 0 sums to its normaliser"},
    {1000, 0, 7, 1000, "row 1"},
    {1000, 0, 9, 1000, "row 2"},
    {1000, 2, 5, 1000, "fixed kernel: 9000 / 9 + 0.5"},
    {1000, 1, 5, 998, "402 -> 890 -> 998 after the per-distance truncations"},
    {1000, 1, 7, 996, "row 4"},
    {1000, 1, 9, 999, "row 5"},
    {7, 1, 5, 5, "small counts lose a larger share"},
    {7, 1, 7, 5, "row 4"},
    {7, 1, 9, 4, "row 5"},
    {-1, 2, 5, 0, "-9 / 9 + 0.5 = -0.5 truncates toward zero"},
    {-1000, 1, 5, -998, "truncation toward zero, not floor"},
};

TEST_P(SmoothTest, FlatSpectra) {
  for (const FlatCase& c : FLAT_CASES) {
    SCOPED_TRACE(c.source);
    e().fill(c.count);
    ASSERT_EQ(e().smooth(c.type, c.width, LAST), 0);
    const std::vector<int32_t> out = e().calculated();
    for (int32_t ch = 0; ch <= LAST; ++ch) {
      const bool copied = ch <= c.width || ch >= LAST - c.width;
      ASSERT_EQ(out[static_cast<std::size_t>(ch)], copied ? c.count : c.smoothed)
          << "type " << c.type << " width " << c.width << " channel " << ch;
    }
  }
}

struct SpikeCase {
  int32_t height;
  int32_t type;
  int32_t width;
  std::vector<int32_t> around;  // channels c-2 .. c+2
  const char* source;
};

TEST_P(SmoothTest, SingleSpikes) {
  const SpikeCase cases[] = {
      {35, 0, 5, {-3, 12, 17, 12, -3}, "the Savitzky-Golay weights themselves; may be negative"},
      {1000, 1, 5, {54, 244, 402, 244, 54}, "single-precision weights, truncated"},
      {9,
       2,
       5,
       {2, 2, 3, 1, 1},
       "the fixed kernel weighs the channels above the centre twice: the spike's image leans "
       "toward lower channels; this is intended"},
  };
  constexpr int32_t c = 3000;
  for (const SpikeCase& s : cases) {
    SCOPED_TRACE(s.source);
    e().fill(0);
    e().sendspc(c, s.height);
    ASSERT_EQ(e().smooth(s.type, s.width, LAST), 0);
    for (int32_t d = -2; d <= 2; ++d) {
      EXPECT_EQ(e().getCalcspc(c + d), s.around[static_cast<std::size_t>(d + 2)]) << "offset " << d;
    }
    EXPECT_EQ(e().getCalcspc(c - 3), 0);
    EXPECT_EQ(e().getCalcspc(c + 3), 0);
  }
}

TEST_P(SmoothTest, LeastSquaresWeightsKeepAStraightLine) {
  for (int32_t ch = 0; ch <= LAST; ++ch) e().sendspc(ch, 100 + ch);
  for (int32_t width : {5, 7, 9}) {
    ASSERT_EQ(e().smooth(0, width, LAST), 0);
    for (int32_t ch = 0; ch <= LAST; ++ch) ASSERT_EQ(e().getCalcspc(ch), 100 + ch) << width;
  }
}

TEST_P(SmoothTest, WidthBelowTwoIsRejectedAndChangesNothing) {
  e().fill(1000);
  ASSERT_EQ(e().smooth(0, 9, LAST), 0);  // holds terms 5, row 2
  for (int32_t ch = 0; ch <= LAST; ++ch) e().sendspc(ch, ch % 17);
  const std::vector<int32_t> before = e().calculated();
  for (int32_t width : {1, 0, -5, std::numeric_limits<int32_t>::min()}) {
    EXPECT_EQ(e().smooth(1, width, LAST), -1) << width;
    EXPECT_EQ(e().smooth(2, width, LAST), -1) << width;
  }
  EXPECT_EQ(e().calculated(), before);
  // The held window is still the nine-point least-squares one: a flat 1000 stays 1000.
  e().fill(1000);
  ASSERT_EQ(e().smooth(0, 6, LAST), 0);
  EXPECT_EQ(e().getCalcspc(4000), 1000);
}

TEST_P(SmoothTest, FirstCallAfterLoadWithNoWindowSelectedZeroesTheSmoothedRange) {
  e().fill(1000);
  ASSERT_EQ(e().smooth(0, 6, LAST), 0);
  const std::vector<int32_t> out = e().calculated();
  for (int32_t ch = 0; ch <= LAST; ++ch) {
    const bool copied = ch <= 6 || ch >= LAST - 6;
    ASSERT_EQ(out[static_cast<std::size_t>(ch)], copied ? 1000 : 0) << ch;
  }
}

TEST_P(SmoothTest, AnUnselectingWidthSmoothsWithTheHeldWindowButCopiesWidthPlusOne) {
  e().fill(0);
  e().sendspc(20, 35);
  ASSERT_EQ(e().smooth(0, 5, LAST), 0);
  ASSERT_EQ(e().smooth(0, 6, LAST), 0);
  EXPECT_EQ(e().getCalcspc(6), 0);    // copied (channels 0..6)
  EXPECT_EQ(e().getCalcspc(7), 0);    // smoothed, first of the range
  EXPECT_EQ(e().getCalcspc(18), -3);  // five-point weights around the spike
  EXPECT_EQ(e().getCalcspc(19), 12);
  EXPECT_EQ(e().getCalcspc(20), 17);
}

TEST_P(SmoothTest, TypeTwoSetsThreeTermsAndKeepsTheRow) {
  e().fill(1000);
  ASSERT_EQ(e().smooth(0, 9, LAST), 0);
  ASSERT_EQ(e().smooth(2, 5, LAST), 0);
  ASSERT_EQ(e().smooth(0, 6, LAST), 0);
  // Weights 59, 54, 39 with normaliser 231: 245000 / 231 truncates to 1060.
  EXPECT_EQ(e().getCalcspc(4000), 1060);
  // An unknown type uses the same held window.
  ASSERT_EQ(e().smooth(17, 5, LAST), 0);
  EXPECT_EQ(e().getCalcspc(4000), 1060);
}

TEST_P(SmoothTest, EdgesCopyWidthPlusOneChannelsAndNothingAboveLast) {
  for (int32_t ch = 0; ch <= LAST; ++ch) e().sendspc(ch, 1000 + (ch % 2) * 500);
  ASSERT_EQ(e().smooth(2, 5, 8191), 0);  // leaves something other than the input everywhere
  const std::vector<int32_t> earlier = e().calculated();

  ASSERT_EQ(e().smooth(0, 5, 11), 0);  // 2 x 5 + 2 > 11: nothing smoothed
  for (int32_t ch = 0; ch <= 11; ++ch) EXPECT_EQ(e().getCalcspc(ch), e().gch(ch)) << ch;
  for (int32_t ch = 12; ch <= LAST; ++ch) {
    ASSERT_EQ(e().getCalcspc(ch), earlier[static_cast<std::size_t>(ch)]) << ch;
  }

  ASSERT_EQ(e().smooth(0, 5, 12), 0);  // channel 6 alone is smoothed
  for (int32_t ch = 0; ch <= 12; ++ch) {
    if (ch == 6) {
      EXPECT_NE(e().getCalcspc(ch), e().gch(ch));
    } else {
      EXPECT_EQ(e().getCalcspc(ch), e().gch(ch)) << ch;
    }
  }
  // 17 x 1000 + 24 x 1500 + (-6) x 1000 over 35.
  EXPECT_EQ(e().getCalcspc(6), (17 * 1000 + 24 * 1500 - 6 * 1000) / 35);
}

// With width 2 and a held five-term window, channel n reads n-4..n+4: channel 3 reads channel
// -1 and channel last-3 reads last+1. Outside the spectrum those read 0.
TEST_P(SmoothTest, APersistedFiveTermWindowReadsOutsideTheSpectrumAsZero) {
  e().fill(100);
  ASSERT_EQ(e().smooth(0, 9, LAST), 0);
  ASSERT_EQ(e().smooth(0, 2, LAST), 0);
  // Channel 3: all nine reads inside except -1 -> (59 + 2*54 + 2*39 + 2*14 - 21) x 100 - (-21) x
  // 100 would be the in-spectrum value; with channel -1 reading 0 the -21 x 100 term drops.
  const int32_t full = (59 + 2 * 54 + 2 * 39 + 2 * 14 - 2 * 21) * 100;
  EXPECT_EQ(e().getCalcspc(4), full / 231);
  EXPECT_EQ(e().getCalcspc(3), (full + 21 * 100) / 231);
  EXPECT_EQ(e().getCalcspc(LAST - 3), (full + 21 * 100) / 231);
  EXPECT_EQ(e().getCalcspc(2), 100);  // copied
}

TEST_P(SmoothTest, ArgumentsBeyondTheSpectrumWriteOnlyInsideIt) {
  for (int32_t ch = 0; ch <= LAST; ++ch) e().sendspc(ch, ch);
  // last above 8191: the smoothed range is limited to the spectrum, and its top two channels
  // read channels 8192 and 8193 as 0.
  const auto top = [](int32_t n, int32_t above1, int32_t above2) {
    return (17 * n + 12 * (above1 + (n - 1)) - 3 * (above2 + (n - 2))) / 35;
  };
  for (int32_t last : {9000, std::numeric_limits<int32_t>::max()}) {
    EXPECT_EQ(e().smooth(0, 5, last), 0);
    const std::vector<int32_t> out = e().calculated();
    for (int32_t ch = 0; ch <= 8189; ++ch) ASSERT_EQ(out[static_cast<std::size_t>(ch)], ch) << last;
    EXPECT_EQ(out[8190], top(8190, 8191, 0));
    EXPECT_EQ(out[8191], top(8191, 0, 0));
  }

  // width above last: channels 0..width are copied, even above last.
  e().fill(0);
  EXPECT_EQ(e().smooth(2, 40, 10), 0);
  for (int32_t ch = 0; ch <= 40; ++ch) EXPECT_EQ(e().getCalcspc(ch), 0) << ch;
  EXPECT_EQ(e().getCalcspc(41), 41);  // as the previous call left it

  // Negative last: only channels 0..width are written.
  for (int32_t ch = 0; ch <= LAST; ++ch) e().sendspc(ch, 5);
  EXPECT_EQ(e().smooth(0, 3, -100), 0);
  for (int32_t ch = 0; ch <= 3; ++ch) EXPECT_EQ(e().getCalcspc(ch), 5) << ch;
  EXPECT_EQ(e().getCalcspc(4), 0);  // as the width-40 call left it

  // Huge widths finish at once and copy the whole spectrum.
  EXPECT_EQ(e().smooth(0, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()),
            0);
  for (int32_t ch = 0; ch <= LAST; ++ch) ASSERT_EQ(e().getCalcspc(ch), 5) << ch;
}

// 32-bit arithmetic as the smoothing defines it: the kernel's sum wraps around, a double that no
// longer fits gives INT32_MIN.
TEST_P(SmoothTest, RunningSumsThatLeaveThe32BitRangeWrap) {
  constexpr int32_t count = 1 << 30;
  e().fill(count);
  ASSERT_EQ(e().smooth(2, 5, LAST), 0);
  const auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(count) * 9u);
  EXPECT_EQ(e().getCalcspc(4000), static_cast<int32_t>(wrapped / 9.0 + 0.5));

  // Row 2 with 2^30: 59 x 2^30 already exceeds the 32-bit range when truncated.
  ASSERT_EQ(e().smooth(0, 9, LAST), 0);
  EXPECT_EQ(e().getCalcspc(4000),
            static_cast<int32_t>(std::numeric_limits<int32_t>::min() / 231.0));
  EXPECT_EQ(e().getCalcspc(0), count);
}

}  // namespace
}  // namespace morvex::testing
