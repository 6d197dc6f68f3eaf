// Instances on different threads share nothing: each thread, with its own morvex::Library and
// its own floating-point environment, gets exactly the single-threaded result.
#include <gtest/gtest.h>

#include <array>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "morvexcalc.hpp"
#include "support/engine_test.hpp"

namespace morvex::testing {
namespace {

constexpr int32_t MAX_PEAKS = 20;
constexpr std::size_t ENTRIES = MAX_PEAKS + 1;

// Three lines of different widths and heights on a sloping background; no noise, so the peak
// table is the same on every platform.
std::vector<int32_t> three_lines() {
  std::vector<int32_t> counts(SPC_CHANNELS);
  const double centres[] = {1500.3, 4100.0, 6600.8};
  const double widths[] = {5.0, 7.5, 11.0};
  const double heights[] = {3000.0, 900.0, 400.0};
  for (std::size_t ch = 0; ch < counts.size(); ++ch) {
    const double x = static_cast<double>(ch);
    double mean = 150.0 - x / 100.0;
    for (int i = 0; i < 3; ++i) {
      const double d = (x - centres[i]) / widths[i];
      mean += heights[i] * std::exp(-4.0 * std::log(2.0) * d * d);
    }
    counts[ch] = static_cast<int32_t>(std::lrint(mean));
  }
  return counts;
}

struct Result {
  std::vector<int32_t> smoothed;
  int32_t found = 0;
  std::array<double, ENTRIES> centroids{}, net_areas{}, backgrounds{}, net_sigmas{}, fwhms{};
  std::array<int32_t, ENTRIES> left_edges{}, right_edges{};
  RegionOfInterest roi{};
  double log_intercept = 0.0, log_slope = 0.0;
};

// Smoothing (the persisted window), a peak scan (the search state and the fit matrix), a region
// of interest and a log fit (its own point arrays): every piece of state an instance holds.
Result analyse(Library& lib, const std::vector<int32_t>& counts) {
  Result r;
  lib.send_spectrum(counts);
  lib.smooth(1, 9, SPC_CHANNELS - 1);
  lib.smooth(3, 0, SPC_CHANNELS - 1);  // smooths with the window the previous call selected
  for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch) r.smoothed.push_back(lib.getCalcspc(ch));
  r.found = lib.peak({2.0, 100.0, 8000.0, MAX_PEAKS, 3.0},
                     {r.centroids, r.net_areas, r.backgrounds, r.net_sigmas, r.fwhms, r.left_edges,
                      r.right_edges});
  r.roi = lib.aroi(8, 4100, SPC_CHANNELS - 1);
  const std::vector<double> run(counts.begin() + 2000, counts.begin() + 3000);
  lib.fitLOG(run, 2000);
  r.log_intercept = lib.fitans(0);
  r.log_slope = lib.fitans(1);
  return r;
}

void expect_same_bits(const Result& a, const Result& b, const char* who) {
  SCOPED_TRACE(who);
  EXPECT_EQ(a.smoothed, b.smoothed);
  ASSERT_EQ(a.found, b.found);
  for (std::size_t k = 0; k < ENTRIES; ++k) {
    EXPECT_EQ(bits(a.centroids[k]), bits(b.centroids[k])) << k;
    EXPECT_EQ(bits(a.net_areas[k]), bits(b.net_areas[k])) << k;
    EXPECT_EQ(bits(a.backgrounds[k]), bits(b.backgrounds[k])) << k;
    EXPECT_EQ(bits(a.net_sigmas[k]), bits(b.net_sigmas[k])) << k;
    EXPECT_EQ(bits(a.fwhms[k]), bits(b.fwhms[k])) << k;
  }
  EXPECT_EQ(a.left_edges, b.left_edges);
  EXPECT_EQ(a.right_edges, b.right_edges);
  EXPECT_EQ(a.roi.left, b.roi.left);
  EXPECT_EQ(a.roi.right, b.roi.right);
  EXPECT_EQ(bits(a.roi.net_area), bits(b.roi.net_area));
  EXPECT_EQ(bits(a.roi.net_sigma), bits(b.roi.net_sigma));
  EXPECT_EQ(bits(a.roi.fwhm), bits(b.roi.fwhm));
  EXPECT_EQ(bits(a.log_intercept), bits(b.log_intercept));
  EXPECT_EQ(bits(a.log_slope), bits(b.log_slope));
}

TEST(LibraryInstances, ThreadsWithTheirOwnInstancesAndRoundingModesGetTheSequentialResult) {
  const std::vector<int32_t> counts = three_lines();
  const Result reference = analyse(*std::make_unique<Library>(), counts);
  ASSERT_GE(reference.found, 3) << "the fixture's three lines must give a non-trivial table";

  // Each thread sets its own rounding mode: the library works in round-to-nearest on every
  // thread and hands each thread its mode back. The rounds overlap the threads' calls.
  constexpr int ROUNDS = 8;
  const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  std::vector<std::vector<Result>> results(std::size(modes));
  std::vector<int> modes_after(std::size(modes), -1);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < std::size(modes); ++t) {
      threads.emplace_back([&, t] {
        std::fesetround(modes[t]);
        auto lib = std::make_unique<Library>();
        for (int round = 0; round < ROUNDS; ++round) results[t].push_back(analyse(*lib, counts));
        modes_after[t] = std::fegetround();
        std::fesetround(FE_TONEAREST);
      });
    }
  }
  for (std::size_t t = 0; t < std::size(modes); ++t) {
    EXPECT_EQ(modes_after[t], modes[t]) << "thread " << t << " lost its rounding mode";
    ASSERT_EQ(results[t].size(), static_cast<std::size_t>(ROUNDS));
    for (const Result& r : results[t]) expect_same_bits(r, reference, "thread result");
  }
}

}  // namespace
}  // namespace morvex::testing
