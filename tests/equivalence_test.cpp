// The library against the literal forms of its routines (tests/reference/), bit for bit, on many
// seeded spectra: realistic ones and arithmetic corner cases. The optimised routines are held to
// these forms, so a speed-up that changes one bit of any output fails here. Every case runs once
// per vectorised code path (baseline, AVX2, AVX-512), each forced in turn, so the paths agree with
// the literal forms and therefore with each other. A path this processor cannot run is skipped,
// and the skip names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/simd_dispatch.hpp"
#include "morvexcalc.hpp"
#include "reference/literal_rules.hpp"
#include "reference/peak_table_arrays.hpp"
#include "reference/synthetic_spectra.hpp"
#include "support/engine_test.hpp"
#include "support/peak_table.hpp"

namespace morvex::testing {
namespace {

using reference::LiteralLibrary;
using reference::SplitMix64;

struct SpectrumCase {
  std::string name;
  std::vector<int32_t> counts;
};

std::vector<SpectrumCase> all_spectra() {
  std::vector<SpectrumCase> cases;
  for (reference::SpectrumKind kind : reference::ALL_SPECTRUM_KINDS) {
    for (uint64_t seed : {1u, 2u, 3u}) {
      cases.push_back({reference::spectrum_kind_name(kind) + "/" + std::to_string(seed),
                       reference::realistic_spectrum(kind, seed)});
    }
  }
  for (uint64_t variant = 0; variant < reference::ADVERSARIAL_VARIANTS; ++variant) {
    for (uint64_t seed : {11u, 12u}) {
      cases.push_back({"corner" + std::to_string(variant) + "/" + std::to_string(seed),
                       reference::adversarial_spectrum(variant, seed)});
    }
  }
  return cases;
}

const std::vector<SpectrumCase>& spectra() {
  static const std::vector<SpectrumCase> cases = all_spectra();
  return cases;
}

// One fresh library and one fresh literal form, both holding the same spectrum.
struct Pair {
  std::unique_ptr<Library> lib = std::make_unique<Library>();
  std::unique_ptr<LiteralLibrary> ref = std::make_unique<LiteralLibrary>();
  explicit Pair(const std::vector<int32_t>& counts) {
    lib->send_spectrum(counts);
    for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch) {
      ref->sendspc(ch, counts[static_cast<std::size_t>(ch)]);
    }
  }
};

void expect_same_calculated(const Pair& p) {
  for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch) {
    ASSERT_EQ(p.lib->getCalcspc(ch), p.ref->calcspc[ch]) << "calcspc channel " << ch;
  }
}

void expect_same_search_state(const Pair& p) {
  const PeakSearchState& s = p.lib->peak_search_state();
  EXPECT_EQ(s.candidate_pending, p.ref->candidate_pending);
  EXPECT_EQ(s.analysis_armed, p.ref->analysis_armed);
  EXPECT_EQ(s.peak_count, p.ref->peak_count);
  EXPECT_EQ(s.response, p.ref->response);
  EXPECT_EQ(bits(s.variance), bits(p.ref->variance));
  // A NaN factor meeting the NaN root of a negative variance: which of the two NaNs the processor
  // passes on depends on the operand order the compiler chose, not on the routine. Any other
  // threshold must match bit for bit.
  if (!(std::isnan(s.threshold) && std::isnan(p.ref->threshold))) {
    EXPECT_EQ(bits(s.threshold), bits(p.ref->threshold));
  }
  EXPECT_EQ(s.filter_type, p.ref->filter_type);
  EXPECT_EQ(s.coef_count, p.ref->coef_count);
  EXPECT_EQ(s.prev_response, p.ref->prev_response);
  EXPECT_EQ(s.prev_channel, p.ref->prev_channel);
}

void expect_same_fit(const Pair& p) {
  const FitMatrix& f = p.lib->fit_matrix();
  ASSERT_EQ(f.solution_column, p.ref->fit_solution_column);
  for (std::size_t k = 0; k < 18; ++k) {
    for (std::size_t r = 0; r < 18; ++r) {
      ASSERT_EQ(bits(f.cells[k][r]), bits(p.ref->fit_matrix[k][r])) << "cell " << k << "," << r;
    }
  }
}

class EquivalenceTest : public ::testing::TestWithParam<SimdPath> {
 protected:
  void SetUp() override {
    if (!force_simd_path(GetParam())) {
      GTEST_SKIP() << "this processor cannot run the " << simd_path_name(GetParam()) << " path";
    }
  }
  void TearDown() override { clear_forced_simd_path(); }
};

INSTANTIATE_TEST_SUITE_P(Paths, EquivalenceTest, ::testing::ValuesIn(ALL_SIMD_PATHS),
                         [](const ::testing::TestParamInfo<SimdPath>& path) {
                           return std::string(simd_path_name(path.param));
                         });

// The paths found agree with what the operating system reports: Linux lists a vector feature in
// /proc/cpuinfo only when the processor has it and the system saves the registers it uses. A
// path is forced only where it can run, and clearing the choice returns to the widest.
TEST(SimdPaths, DetectionAgreesWithTheOperatingSystem) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the vector paths are x86-64 code";
#endif
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::set<std::string> flags;
  for (std::string line; flags.empty() && std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) flags.insert(word);
  }
  if (flags.empty()) GTEST_SKIP() << "no processor flags in /proc/cpuinfo here";
  const auto has = [&](std::initializer_list<const char*> names) {
    return std::all_of(names.begin(), names.end(), [&](const char* n) { return flags.count(n); });
  };
  const bool avx2 = has({"avx", "avx2"});
  const bool avx512 = avx2 && has({"avx512f", "avx512bw", "avx512dq", "avx512vl"});
  EXPECT_TRUE(simd_path_supported(SimdPath::Baseline));
  EXPECT_EQ(simd_path_supported(SimdPath::Avx2), avx2);
  EXPECT_EQ(simd_path_supported(SimdPath::Avx512), avx512);
  for (const SimdPath path : ALL_SIMD_PATHS) {
    const SimdPath before = active_simd_path();
    const bool forced = force_simd_path(path);
    EXPECT_EQ(forced, simd_path_supported(path)) << simd_path_name(path);
    EXPECT_EQ(active_simd_path(), forced ? path : before) << simd_path_name(path);
  }
  clear_forced_simd_path();
  EXPECT_EQ(active_simd_path(),
            avx512 ? SimdPath::Avx512 : (avx2 ? SimdPath::Avx2 : SimdPath::Baseline));
}

TEST_P(EquivalenceTest, SmoothingFollowsTheLiteralRule) {
  SplitMix64 rng(0x5300);
  const int32_t types[] = {0, 1, 2, 0, 1, 2, 3, -1};
  for (const SpectrumCase& s : spectra()) {
    SCOPED_TRACE(s.name);
    Pair p(s.counts);
    for (int call = 0; call < 24; ++call) {
      const auto type = types[rng.between(0, 7)];
      const int32_t width = call % 3 == 0 ? static_cast<int32_t>(rng.between(2, 12))
                                          : static_cast<int32_t>(5 + 2 * rng.between(0, 2));
      const int32_t last = call % 2 == 0 ? 8191 : static_cast<int32_t>(rng.between(width, 8191));
      SCOPED_TRACE(::testing::Message()
                   << "smooth(" << type << ", " << width << ", " << last << ")");
      ASSERT_EQ(p.lib->smooth(type, width, last), p.ref->smooth(type, width, last));
      ASSERT_EQ(p.lib->smooth_window().terms, p.ref->terms);
      ASSERT_EQ(p.lib->smooth_window().row, p.ref->row);
      expect_same_calculated(p);
    }
  }
}

// Room for every entry a scan may store, the literal form's arrays beside the library's.
struct Tables {
  explicit Tables(std::size_t n) : lib_arrays(n), ref_arrays(n) {}
  reference::PeakTableArrays lib_arrays;
  reference::PeakTableArrays ref_arrays;
  PeakTable lib() { return lib_arrays.lib(); }
  reference::PeakArrays ref() { return ref_arrays.ref(); }
  void expect_same() const {
    for (std::size_t k = 0; k < lib_arrays.size(); ++k) {
      ASSERT_TRUE(same_entry(lib_arrays.entry(k), ref_arrays.entry(k))) << "entry " << k;
    }
  }
};

TEST_P(EquivalenceTest, PeakSearchAndFilterFollowTheLiteralRules) {
  SplitMix64 rng(0x9EA4);
  // Negative, infinite and NaN factors too: thresholds of either sign, infinities and NaN.
  const double factors[] = {0.0,
                            1.0,
                            2.5,
                            3.0,
                            5.0,
                            -1.5,
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  for (const SpectrumCase& s : spectra()) {
    SCOPED_TRACE(s.name);
    Pair p(s.counts);
    for (int call = 0; call < 14; ++call) {
      const int32_t type = call < 12 ? call % 6 : static_cast<int32_t>(rng.between(6, 7));
      int32_t first = 34;
      int32_t last = 8150;
      if (call % 4 == 3) {  // any range, ends of the spectrum included
        first = static_cast<int32_t>(rng.between(0, 8191));
        last = static_cast<int32_t>(rng.between(first - 5, 8191));
      }
      const int32_t max_peaks = call % 5 == 4 ? static_cast<int32_t>(rng.between(0, 3)) : 2000;
      const double factor = factors[rng.between(0, 7)];
      const double params[5] = {static_cast<double>(type) + 0.25, first + 0.5, last + 0.75,
                                static_cast<double>(max_peaks), factor};
      SCOPED_TRACE(::testing::Message() << "peak type " << type << " " << first << ".." << last
                                        << " max " << max_peaks << " factor " << factor);
      Tables t(static_cast<std::size_t>(max_peaks) + 1);
      const PeakSearchParams block{params[0], params[1], params[2], params[3], params[4]};
      ASSERT_EQ(p.lib->peak(block, t.lib()), p.ref->peak(params, t.ref()));
      t.expect_same();
      expect_same_search_state(p);
      expect_same_fit(p);

      // Direct calls of the filter act on the type the scan left.
      for (int32_t ch : {0, 1, 5, 8186, 8191, static_cast<int32_t>(rng.between(0, 8191))}) {
        const double f = factors[rng.between(0, 7)];
        ASSERT_EQ(p.lib->comp(ch, f), p.ref->comp(ch, f));
        expect_same_search_state(p);
      }
    }
  }
}

// A lone spike of H counts gives, at its own channel, response K[0] H and variance K[0]^2 H, so
// with a factor of sqrt(H) the response equals the threshold exactly: not significant, by a
// tie that no shortcut may decide either way. Spikes of f^2 - 1, f^2 and f^2 + 1 sit on both
// sides of it, and factors 2^-30 below and above sqrt(H) turn the spikes of H into near-ties
// that fall on either side: significant just below, not just above.
TEST_P(EquivalenceTest, ResponsesAtTheThresholdAreDecidedByTheRule) {
  for (const double root : {1.0, 2.0, 3.0, 7.0}) {
    const auto h = static_cast<int32_t>(root * root);
    std::vector<int32_t> counts(SPC_CHANNELS, 0);
    for (int32_t c = 100; c < 8000; c += 60) {
      counts[static_cast<std::size_t>(c)] = h + (c / 60) % 3 - 1;
    }
    Pair p(counts);
    for (const double nudge : {1.0, 1.0 - 0x1p-30, 1.0 + 0x1p-30}) {
      const double factor = root * nudge;
      for (int32_t type = 0; type < 6; ++type) {
        SCOPED_TRACE(::testing::Message() << "factor " << factor << " type " << type);
        const double params[5] = {static_cast<double>(type), 34.0, 8150.0, 500.0, factor};
        Tables t(501);
        const PeakSearchParams block{params[0], params[1], params[2], params[3], params[4]};
        const int32_t n = p.lib->peak(block, t.lib());
        ASSERT_EQ(n, p.ref->peak(params, t.ref()));
        EXPECT_GT(n, 0);  // the spikes above the tie are found
        t.expect_same();
        expect_same_search_state(p);
      }
    }
  }
}

TEST_P(EquivalenceTest, DerivativeSearchFollowsTheLiteralRule) {
  SplitMix64 rng(0xDE41);
  const int32_t windows[] = {0, 1, 2, 3, 4, 7, 10, 11, 20, 33};
  for (const SpectrumCase& s : spectra()) {
    SCOPED_TRACE(s.name);
    Pair p(s.counts);
    for (int call = 0; call < 12; ++call) {
      const int32_t window = windows[rng.between(0, 9)];
      const auto min_run = static_cast<int32_t>(rng.between(-1, 6));
      int32_t start = 20;
      int32_t stop = 8172;
      if (call % 3 == 2) {
        start = static_cast<int32_t>(rng.between(0, 8192));
        stop = static_cast<int32_t>(rng.between(start - 3, 8192));
      }
      SCOPED_TRACE(::testing::Message() << "naipeak(" << window << ", " << min_run << ", " << start
                                        << ", " << stop << ")");
      std::vector<int32_t> lib_peaks(4097, -5);
      std::vector<int32_t> ref_peaks(4097, -5);
      const int32_t n = p.lib->naipeak(window, min_run, start, stop, lib_peaks);
      ASSERT_EQ(n, p.ref->naipeak(window, min_run, start, stop, ref_peaks.data()));
      ASSERT_EQ(lib_peaks, ref_peaks);
      expect_same_calculated(p);
    }
  }
}

// A dip of negative counts makes the derivative rise over the channels above it, so the rise
// ends where every count of the 20-channel peak window is 0 (or, on a negative background, below
// 0): no count beats the running maximum's start of 0, and the peak channel is 0 itself, not the
// first channel of the window's largest count.
TEST_P(EquivalenceTest, PeakWindowsWithoutPositiveCountsGiveChannelZero) {
  for (const int32_t background : {0, -3}) {
    std::vector<int32_t> counts(SPC_CHANNELS, background);
    for (int32_t c = 40; c < 8150; c += 50) counts[static_cast<std::size_t>(c)] = background - 5;
    Pair p(counts);
    SCOPED_TRACE(::testing::Message() << "background " << background);
    std::vector<int32_t> lib_peaks(4097, -5);
    std::vector<int32_t> ref_peaks(4097, -5);
    const int32_t n = p.lib->naipeak(20, 2, 20, 8172, lib_peaks);
    ASSERT_EQ(n, p.ref->naipeak(20, 2, 20, 8172, ref_peaks.data()));
    ASSERT_GT(n, 100);
    ASSERT_EQ(lib_peaks, ref_peaks);
    EXPECT_EQ(std::count(lib_peaks.begin(), lib_peaks.begin() + n, 0), n);
    expect_same_calculated(p);
  }
}

TEST_P(EquivalenceTest, RegionOfInterestFollowsTheLiteralRule) {
  SplitMix64 rng(0xA201);
  const int32_t windows[] = {0, 3, 4, 5, 8, 13, 16, 24, 40};
  for (const SpectrumCase& s : spectra()) {
    SCOPED_TRACE(s.name);
    Pair p(s.counts);
    for (int call = 0; call < 45; ++call) {
      const int32_t window = windows[rng.between(0, 8)];
      const auto channel = static_cast<int32_t>(rng.between(2 * window + 5, 8186 - 2 * window));
      // Every third call has a last that cuts the peak search and the right walk short.
      int32_t last = 8191;
      if (call % 3 == 1) {
        last = static_cast<int32_t>(rng.between(std::min(8191, channel + 5 * window + 30), 8191));
      } else if (call % 3 == 2) {
        last = static_cast<int32_t>(
            rng.between(std::max(11, channel + window - 4), std::min(8191, channel + window + 12)));
      }
      SCOPED_TRACE(::testing::Message()
                   << "aroi(" << window << ", " << channel << ", " << last << ")");
      const RegionOfInterest a = p.lib->aroi(window, channel, last);
      const reference::RegionResult b = p.ref->aroi(window, channel, last);
      expect_same_region(a, b);
    }
  }
}

TEST_P(EquivalenceTest, FitsFollowTheLiteralRules) {
  SplitMix64 rng(0xF17D);
  Pair p(std::vector<int32_t>(SPC_CHANNELS, 0));
  for (int call = 0; call < 400; ++call) {
    const auto number = static_cast<int32_t>(rng.between(1, 40));
    const auto degree = static_cast<int32_t>(call < 32 ? call % 16 : rng.between(0, 15));
    std::vector<double> x(static_cast<std::size_t>(number));
    std::vector<double> y(static_cast<std::size_t>(number));
    const double origin = call % 3 == 0 ? 0.0 : 1000.0 * rng.uniform();
    for (std::size_t t = 0; t < x.size(); ++t) {
      x[t] = origin + (call % 2 == 0 ? static_cast<double>(t) : 8.0 * rng.uniform() - 4.0);
      y[t] = 1.0e4 * rng.uniform() - 5.0e3;
    }
    SCOPED_TRACE(::testing::Message() << "fitdim " << number << " points, degree " << degree);
    ASSERT_EQ(p.lib->fitdim(x, y, degree), p.ref->fitdim(x.data(), y.data(), number, degree));
    expect_same_fit(p);
    for (int32_t index = 0; index <= 16; ++index) {
      ASSERT_EQ(bits(p.lib->fitans(index)), bits(p.ref->fitans(index)));
    }
  }
  for (int call = 0; call < 60; ++call) {
    std::vector<double> values(6000);
    for (double& v : values) v = rng.uniform() < 0.1 ? -3.0 : 1.0e5 * rng.uniform();
    const auto first = static_cast<int32_t>(rng.between(0, 100));
    const auto number =
        static_cast<int32_t>(call % 4 == 0 ? rng.between(4000, 5000) : rng.between(2, 300));
    SCOPED_TRACE(::testing::Message() << "fitLOG first " << first << " number " << number);
    const std::size_t used = static_cast<std::size_t>(std::min(number, 4000));
    ASSERT_EQ(p.lib->fitLOG(std::span<const double>(values.data() + first, used), first),
              p.ref->fitLOG(values.data(), first, number));
    expect_same_fit(p);
    for (std::size_t i = 0; i < 4096; ++i) {
      ASSERT_EQ(bits(p.lib->log_fit_x()[i]), bits(p.ref->log_fit_x[i])) << i;
      ASSERT_EQ(bits(p.lib->log_fit_y()[i]), bits(p.ref->log_fit_y[i])) << i;
    }
  }
}

}  // namespace
}  // namespace morvex::testing
