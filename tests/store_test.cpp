// The channel store: counts are kept exactly, channels outside the spectrum read 0 and ignore
// writes, and instances share nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "morvexcalc.hpp"
#include "support/engine_test.hpp"

namespace morvex::testing {
namespace {

constexpr int32_t MIN32 = std::numeric_limits<int32_t>::min();
constexpr int32_t MAX32 = std::numeric_limits<int32_t>::max();

using StoreTest = EngineTest;
MORVEXCALC_INSTANTIATE_FOR_ENGINES(StoreTest);

std::vector<int32_t> input_of(Engine& e) {
  std::vector<int32_t> out(SPC_CHANNELS);
  for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch) out[static_cast<std::size_t>(ch)] = e.gch(ch);
  return out;
}

TEST_P(StoreTest, EveryChannelIsZeroAfterLoad) {
  for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch) {
    ASSERT_EQ(e().gch(ch), 0) << ch;
    ASSERT_EQ(e().getspc(ch), 0) << ch;
    ASSERT_EQ(e().getCalcspc(ch), 0) << ch;
  }
}

TEST_P(StoreTest, CountsAreStoredExactlyOverTheWholeRange) {
  const int32_t values[] = {MIN32, -1, 0, 1, 2147480000, MAX32};
  const int32_t channels[] = {0, 1, 4095, 8190, 8191};
  for (int32_t ch : channels) {
    for (int32_t value : values) {
      EXPECT_EQ(e().sendspc(ch, value), 0);
      EXPECT_EQ(e().gch(ch), value) << ch;
      EXPECT_EQ(e().getspc(ch), value) << ch;
      EXPECT_EQ(e().getCalcspc(ch), 0) << "sendspc must not touch the calculated spectrum";
    }
  }
}

TEST_P(StoreTest, ASecondWriteReplacesTheFirstAndTouchesNoNeighbour) {
  e().sendspc(100, 7);
  e().sendspc(100, -9);
  EXPECT_EQ(e().gch(100), -9);
  EXPECT_EQ(e().gch(99), 0);
  EXPECT_EQ(e().gch(101), 0);
}

TEST_P(StoreTest, SendspcLeavesTheCalculatedSpectrumAsAnEarlierRoutineLeftIt) {
  e().fill(500);
  ASSERT_EQ(e().smooth(0, 5, 8191), 0);
  const std::vector<int32_t> before = e().calculated();
  ASSERT_EQ(before[4000], 500);
  e().fill(3);
  EXPECT_EQ(e().calculated(), before);
}

TEST_P(StoreTest, ChannelsOutsideTheSpectrumReadZeroAndIgnoreWrites) {
  for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch) e().sendspc(ch, ch * 3 + 1);
  e().smooth(0, 5, 8191);
  const std::vector<int32_t> input = input_of(e());
  const std::vector<int32_t> calculated = e().calculated();

  const int32_t outside[] = {-1, -2, -8192, SPC_CHANNELS, SPC_CHANNELS + 1, 16383, MIN32, MAX32};
  for (int32_t ch : outside) {
    EXPECT_EQ(e().sendspc(ch, 123456), 0) << ch;
    EXPECT_EQ(e().gch(ch), 0) << ch;
    EXPECT_EQ(e().getspc(ch), 0) << ch;
    EXPECT_EQ(e().getCalcspc(ch), 0) << ch;
  }
  EXPECT_EQ(input_of(e()), input);
  EXPECT_EQ(e().calculated(), calculated);
}

TEST(LibraryInstances, InterleavedInstancesShareNoState) {
  auto a = std::make_unique<Library>();
  auto b = std::make_unique<Library>();
  for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch) {
    a->sendspc(ch, 1000);
    b->sendspc(ch, 7);
  }
  // a selects the nine-point window, b the five-point one; each then smooths with its own.
  EXPECT_EQ(a->smooth(0, 9, 8191), 0);
  EXPECT_EQ(b->smooth(1, 5, 8191), 0);
  EXPECT_EQ(a->smooth(2, 5, 8191), 0);
  EXPECT_EQ(b->smooth(3, 6, 8191), 0);
  EXPECT_EQ(a->smooth(3, 6, 8191), 0);
  EXPECT_EQ(a->getCalcspc(4000), 1060);  // terms 3 from type 2, row 2 from the first call
  EXPECT_EQ(b->getCalcspc(4000), 5);     // row 3 weights on a flat 7
  EXPECT_EQ(a->smooth_window().row, 2);
  EXPECT_EQ(b->smooth_window().row, 3);

  Library fresh;
  EXPECT_EQ(fresh.gch(4000), 0);
  EXPECT_EQ(fresh.smooth_window().terms, 0);
}

TEST(LibraryInstances, SendSpectrumWritesAConsecutiveRunAndDropsWhatFallsOutside) {
  auto lib = std::make_unique<Library>();
  const std::vector<int32_t> counts{1, 2, 3, 4, 5};
  lib->send_spectrum(counts, -2);
  EXPECT_EQ(lib->gch(0), 3);
  EXPECT_EQ(lib->gch(2), 5);
  lib->send_spectrum(counts, 8190);
  EXPECT_EQ(lib->gch(8190), 1);
  EXPECT_EQ(lib->gch(8191), 2);
}

TEST(LibraryInstances, SendSpectrumOfItsOwnChannelsCopiesThemOneAfterTheOther) {
  // Counts that are the instance's own input spectrum: each write lands before the next read,
  // as with one sendspc() per channel, lowest first.
  for (const int32_t shift : {1, -1, 3}) {
    auto lib = std::make_unique<Library>();
    auto expected = std::make_unique<Library>();
    for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch) {
      lib->sendspc(ch, ch * 7 - 100);
      expected->sendspc(ch, ch * 7 - 100);
    }
    const std::span<const int32_t> own(lib->channel_store().spc);
    const auto part = own.subspan(10, 500);
    for (size_t i = 0; i < part.size(); ++i)
      expected->sendspc(10 + shift + static_cast<int32_t>(i),
                        expected->gch(10 + static_cast<int32_t>(i)));
    lib->send_spectrum(part, 10 + shift);
    for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch)
      ASSERT_EQ(lib->gch(ch), expected->gch(ch)) << shift;
  }
}

}  // namespace
}  // namespace morvex::testing
