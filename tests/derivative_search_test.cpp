// The derivative peak search: the single-precision smoothed derivative written to the calculated
// spectrum, the strict run rule, the 20-channel peak window with its running maximum, and the
// answers for ranges beyond the spectrum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "morvexcalc.hpp"
#include "support/engine_test.hpp"

namespace morvex::testing {
namespace {

constexpr int32_t MIN32 = std::numeric_limits<int32_t>::min();
constexpr int32_t MAX32 = std::numeric_limits<int32_t>::max();
constexpr int32_t SENTINEL = -424242;

using DerivativeSearchTest = EngineTest;
MORVEXCALC_INSTANTIATE_FOR_ENGINES(DerivativeSearchTest);

// 100 everywhere except channels 496..504, which rise by 50 a channel to 350 at channel 500.
std::vector<int32_t> triangle() {
  std::vector<int32_t> counts(SPC_CHANNELS, 100);
  for (int32_t x = 496; x <= 504; ++x) {
    counts[static_cast<std::size_t>(x)] = 100 + 50 * (5 - (x > 500 ? x - 500 : 500 - x));
  }
  return counts;
}

// D(x) at channels 494..506 for the triangle with window 4; 0 everywhere else.
const std::vector<int32_t> TRIANGLE_DERIVATIVE = {100,  250,  400,  500,  500,  300, 0,
                                                  -300, -500, -500, -400, -250, -100};

int32_t triangle_derivative(int32_t x) {
  return x >= 494 && x <= 506 ? TRIANGLE_DERIVATIVE[static_cast<std::size_t>(x - 494)] : 0;
}

struct Search {
  int32_t found;
  std::vector<int32_t> peaks;  // the entries written, sentinels cut off
};

// Runs the search with a peak array of `room` entries followed by sentinels, and checks that no
// entry past the count it returned was written.
Search search(Engine& e, int32_t window, int32_t min_run, int32_t start, int32_t stop,
              std::size_t room = 64) {
  std::vector<int32_t> peaks(room + 8, SENTINEL);
  const int32_t found = e.naipeak(window, min_run, start, stop, peaks.data());
  EXPECT_GE(found, 0);
  EXPECT_LE(static_cast<std::size_t>(found), room);
  const std::size_t used = found < 0 ? 0 : static_cast<std::size_t>(found);
  for (std::size_t i = used; i < peaks.size(); ++i) {
    EXPECT_EQ(peaks[i], SENTINEL) << "entry " << i << " written past the count " << found;
  }
  peaks.resize(std::min(used, peaks.size()));
  return {found, peaks};
}

TEST_P(DerivativeSearchTest, TheTriangleGivesItsPeakAndDerivative) {
  e().load(triangle());
  const Search s = search(e(), 4, 2, 10, 1000);
  EXPECT_EQ(s.found, 1);
  EXPECT_EQ(s.peaks, std::vector<int32_t>{500});

  const std::vector<int32_t> calc = e().calculated();
  for (int32_t x = 0; x < SPC_CHANNELS; ++x) {
    ASSERT_EQ(calc[static_cast<std::size_t>(x)], triangle_derivative(x)) << "channel " << x;
  }
}

struct RunCase {
  int32_t window;
  int32_t min_run;
  int32_t start;
  int32_t stop;
  std::vector<int32_t> peaks;
  const char* source;
};

TEST_P(DerivativeSearchTest, RunAndRangeBoundaries) {
  const RunCase cases[] = {
      {4, 5, 10, 1000, {500}, "a rise of 6 channels (494..499) is longer than 5"},
      {4, 6, 10, 1000, {}, "a rise of 6 is not longer than 6"},
      {4, 0, 10, 1000, {500}, "min_run 0"},
      {4, -7, 10, 1000, {500}, "a negative min_run counts as no requirement"},
      {4, 2, 10, 500, {}, "the scan ends while the derivative is still positive"},
      {4, 2, 10, 501, {500}, "channel 500, where it stops being positive, is examined"},
      {4, 2, 497, 501, {500}, "a rise of 3 examined channels still counts"},
      {4, 2, 498, 501, {}, "only 2 of the rising channels are examined"},
      {1, 0, 10, 1000, {}, "window 1: no terms"},
      {0, 0, 10, 1000, {}, "window 0"},
      {-4, 0, 10, 1000, {}, "a negative window: no terms"},
      {MIN32, 0, 10, 1000, {}, "the most negative window"},
      {5, 2, 10, 1000, {500}, "window 5 is window 4: h = 2"},
      {1000, 2, 10, 1000, {500}, "a wide window still turns at 500"},
  };
  e().load(triangle());
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.source);
    const Search s = search(e(), c.window, c.min_run, c.start, c.stop);
    EXPECT_EQ(s.found, static_cast<int32_t>(c.peaks.size()));
    EXPECT_EQ(s.peaks, c.peaks);
  }
}

TEST_P(DerivativeSearchTest, AWindowBelowTwoClearsTheCalculatedSpectrum) {
  e().load(triangle());
  ASSERT_EQ(search(e(), 4, 2, 10, 1000).found, 1);  // leaves a derivative behind
  for (int32_t window : {1, 0, -3}) {
    EXPECT_EQ(search(e(), window, 0, 10, 1000).found, 0);
    EXPECT_EQ(e().calculated(), std::vector<int32_t>(SPC_CHANNELS, 0)) << window;
  }
}

TEST_P(DerivativeSearchTest, EveryChannelOfTheCalculatedSpectrumIsReplaced) {
  std::vector<int32_t> counts = triangle();
  counts[0] = 5000;
  counts[8191] = 7000;
  e().load(counts);
  ASSERT_EQ(e().smooth(0, 5, 8191), 0);
  ASSERT_EQ(e().getCalcspc(0), 5000);  // copied edges and smoothed 100s everywhere
  ASSERT_EQ(e().getCalcspc(8191), 7000);
  ASSERT_EQ(e().getCalcspc(4000), 100);

  // Only 496..503 are examined; the rest of calcspc is cleared, the ends included.
  const Search s = search(e(), 4, 0, 496, 504);
  EXPECT_EQ(s.peaks, std::vector<int32_t>{500});
  const std::vector<int32_t> calc = e().calculated();
  for (int32_t x = 0; x < SPC_CHANNELS; ++x) {
    const bool examined = x >= 496 && x <= 503;
    ASSERT_EQ(calc[static_cast<std::size_t>(x)], examined ? triangle_derivative(x) : 0)
        << "channel " << x;
  }

  // start >= stop: cleared, nothing written, result 0.
  ASSERT_EQ(e().smooth(0, 5, 8191), 0);
  for (const auto& [start, stop] : {std::pair{600, 600}, std::pair{700, 10}}) {
    EXPECT_EQ(search(e(), 4, 0, start, stop).found, 0);
    EXPECT_EQ(e().calculated(), std::vector<int32_t>(SPC_CHANNELS, 0)) << start << ".." << stop;
  }
}

TEST_P(DerivativeSearchTest, WhereNoCountInThePeakWindowIsPositiveTheChannelIsZero) {
  std::vector<int32_t> counts(SPC_CHANNELS, -10);
  for (int32_t x = 495; x <= 515; ++x)
    counts[static_cast<std::size_t>(x)] = -(x > 505 ? x - 505 : 505 - x);
  e().load(counts);
  const Search s = search(e(), 4, 0, 10, 1000);
  EXPECT_EQ(s.peaks, std::vector<int32_t>{0});
}

TEST_P(DerivativeSearchTest, EqualLargestCountsReportTheLowerChannel) {
  std::vector<int32_t> counts = triangle();
  counts[501] = 350;
  e().load(counts);
  EXPECT_EQ(search(e(), 4, 2, 10, 1000).peaks, std::vector<int32_t>{500});
}

TEST_P(DerivativeSearchTest, TheSameChannelCanBeReportedTwice) {
  std::vector<int32_t> counts = triangle();
  counts[507] = 160;
  counts[508] = 180;
  counts[509] = 160;
  e().load(counts);
  EXPECT_EQ(search(e(), 2, 0, 10, 1000).peaks, (std::vector<int32_t>{500, 500}));
}

// The peak window of the turn at channel 500 is 490..509: a higher count there is reported even
// outside the examined channels 495..500; one at 489 or 510 is not seen.
TEST_P(DerivativeSearchTest, ThePeakWindowIsTenChannelsBelowAndNineAbove) {
  struct Spike {
    int32_t channel;
    int32_t reported;
  };
  for (const Spike& spike : {Spike{489, 500}, Spike{490, 490}, Spike{509, 509}, Spike{510, 500}}) {
    std::vector<int32_t> counts = triangle();
    counts[static_cast<std::size_t>(spike.channel)] = 1000;
    e().load(counts);
    EXPECT_EQ(search(e(), 4, 2, 495, 501).peaks, std::vector<int32_t>{spike.reported})
        << "spike at " << spike.channel;
  }
}

// The running sum is single precision, rounded after each term (ties to even).
TEST_P(DerivativeSearchTest, TheDerivativeIsSummedInSinglePrecision) {
  constexpr int32_t x = 3000;
  constexpr int32_t two24 = 1 << 24;
  struct Case {
    int32_t window;
    std::vector<int32_t> above;  // channels x+1, x+2, x+3; the channels below are 0
    int32_t derivative;
    const char* source;
  };
  const Case cases[] = {
      {2, {two24, 0, 0}, two24, "2^24 is exact"},
      {2, {two24 + 1, 0, 0}, two24, "2^24 + 1 rounds down to 2^24"},
      {2, {two24 + 3, 0, 0}, two24 + 4, "2^24 + 3 rounds up to 2^24 + 4"},
      {6,
       {1, 0, 5592407},
       two24 + 6,
       "each term enters the sum exactly: 1 + 3 x 5592407 = 2^24 + 6, although the term alone "
       "would round to 2^24 + 4"},
      {6,
       {two24 + 1, 1, 1},
       two24 + 4,
       "2^24 + 1 -> 2^24; + 2 -> 2^24 + 2; + 3 -> 2^24 + 5, which rounds to 2^24 + 4 (the exact "
       "sum is 2^24 + 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    e().fill(0);
    for (std::size_t k = 0; k < c.above.size(); ++k) {
      e().sendspc(x + 1 + static_cast<int32_t>(k), c.above[k]);
    }
    search(e(), c.window, 0, x, x + 1);
    EXPECT_EQ(e().getCalcspc(x), c.derivative);
  }
}

// The running maximum of the peak window is single precision too: a count above 2^24 is stored
// rounded, and a later equal count beats it when the rounding went down, not when it went up.
TEST_P(DerivativeSearchTest, ThePeakWindowMaximumIsHeldInSinglePrecision) {
  struct Case {
    int32_t count;
    int32_t reported;
    const char* source;
  };
  const Case cases[] = {
      {1 << 24, 500, "2^24 is held exactly: the first of the two wins"},
      {(1 << 24) + 1, 505, "2^24 + 1 is held as 2^24, and the second 2^24 + 1 exceeds it"},
      {(1 << 24) + 3, 500, "2^24 + 3 is held as 2^24 + 4, which the second does not exceed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    e().fill(0);
    e().sendspc(500, c.count);
    e().sendspc(505, c.count);
    // D(499) = spc[500] > 0, D(500) = 0: one rising channel, then the turn at 500.
    EXPECT_EQ(search(e(), 2, 0, 499, 501).peaks, std::vector<int32_t>{c.reported});
  }
}

// A derivative alternating between positive and zero reaches the bound of (stop - start) / 2
// peaks. With start below 0 and stop above 8192 only channels 0..8191 are examined, so the bound
// is that of the limited range, and the routine writes no entry beyond it.
TEST_P(DerivativeSearchTest, RangesBeyondTheSpectrumExamineOnlyItsChannels) {
  std::vector<int32_t> counts(SPC_CHANNELS, 0);
  for (int32_t x = 1; x < SPC_CHANNELS; x += 2) counts[static_cast<std::size_t>(x)] = (x + 1) / 2;
  e().load(counts);

  struct Range {
    int32_t start;
    int32_t stop;
    int32_t min_run;
  };
  const Range ranges[] = {{-100, 9000, 0}, {MIN32, MAX32, 0},   {-1, 8193, -5},
                          {0, 8192, 0},    {-50, 8192 + 50, 1}, {MIN32, 100, 0}};
  for (const Range& r : ranges) {
    SCOPED_TRACE(::testing::Message() << r.start << ".." << r.stop << " min_run " << r.min_run);
    const int32_t bound = naipeak_capacity(r.min_run, r.start, r.stop);
    const int32_t limited_start = r.start < 0 ? 0 : r.start;
    const int32_t limited_stop = r.stop > SPC_CHANNELS ? SPC_CHANNELS : r.stop;
    ASSERT_EQ(bound, (limited_stop - limited_start) / ((r.min_run < 0 ? 0 : r.min_run) + 2));

    const Search s = search(e(), 2, r.min_run, r.start, r.stop, static_cast<std::size_t>(bound));
    // Every odd channel ends a one-channel rise; with min_run 1 no rise is long enough.
    const int32_t expected = r.min_run >= 1 ? 0 : (limited_stop - limited_start) / 2;
    EXPECT_EQ(s.found, expected);
    if (expected > 0) {
      // The turn at channel 1 sees -9..10 (below 0 reads 0): the largest count is at 9. The
      // last turn t sees up to t + 9, and the largest count there is at t + 8 or at 8191.
      EXPECT_EQ(s.peaks.front(), 9);
      EXPECT_EQ(s.peaks.back(), std::min(limited_stop - 1 + 8, SPC_CHANNELS - 1));
    }
    // calcspc: D(x) = spc[x+1] - spc[x-1], 1 at even x (channel -1 reads 0 at x = 0) and 0 at odd.
    const std::vector<int32_t> calc = e().calculated();
    for (int32_t x = 0; x < SPC_CHANNELS; ++x) {
      const bool examined = x >= limited_start && x < limited_stop;
      ASSERT_EQ(calc[static_cast<std::size_t>(x)], examined && x % 2 == 0 ? 1 : 0) << x;
    }
  }
}

// Channels -1 and 8192 would end rises (a count of 5 at channel 0, a count of -5 at 8190), but
// they are not examined: neither turn is reported.
TEST_P(DerivativeSearchTest, ChannelsOutsideTheSpectrumAreNotExamined) {
  e().sendspc(0, 5);
  e().sendspc(8190, -5);
  for (const auto& [start, stop] : {std::pair{-100, 9000}, std::pair{MIN32, MAX32}}) {
    EXPECT_EQ(search(e(), 2, 0, start, stop).found, 0);
    EXPECT_EQ(e().getCalcspc(8191), 5);  // D(8191) = spc[8192] - spc[8190], still rising
    EXPECT_EQ(e().getCalcspc(1), -5);
  }
  // Inside the spectrum a rise does end: with channel 1 at 5 too, D(0) = spc[1] - spc[-1] = 5
  // and D(1) = spc[2] - spc[0] = -5.
  e().sendspc(1, 5);
  EXPECT_EQ(search(e(), 2, 0, -100, 9000).peaks, std::vector<int32_t>{0});
}

TEST_P(DerivativeSearchTest, WindowsWiderThanTheSpectrumReadOutsideAsZero) {
  // With every count 1, the terms of k up to min(x, 8191 - x) cancel; beyond that one of the two
  // channels lies outside and reads 0, so for x < 4096 D(x) is the sum of k for k = x+1..8191-x
  // (and the mirror image above). The sums chosen stay below 2^24, so they are exact.
  e().fill(1);
  search(e(), MAX32, 0, 0, SPC_CHANNELS);
  EXPECT_EQ(e().getCalcspc(4095), 4096);
  EXPECT_EQ(e().getCalcspc(4096), -4096);
  EXPECT_EQ(e().getCalcspc(4000), (4001 + 4191) * 191 / 2);
  EXPECT_EQ(e().getCalcspc(4191), -(4001 + 4191) * 191 / 2);
}

}  // namespace
}  // namespace morvex::testing
