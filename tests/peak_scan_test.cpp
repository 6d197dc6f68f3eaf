// The zero-area-filter peak search: the reference scan with its sequence of candidate actions,
// the stop rules and rejected parameters, the analysis of one candidate (centroid, background
// windows and their levelling, the asymmetric windows of the entry), and reads beyond the ends
// of the spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc/peak_table_storage.hpp"
#include "support/engine_test.hpp"
#include "support/peak_table.hpp"

namespace morvex::testing {
namespace {

using PeakScanTest = EngineTest;
MORVEXCALC_INSTANTIATE_FOR_ENGINES(PeakScanTest);

// exp(-4 ln 2 d^2 / f^2), written with exp2 so that the half-maximum points are exact.
double g(double x, double m, double f) {
  const double d = x - m;
  return std::exp2(-4.0 * d * d / (f * f));
}

// The reference spectrum: 30 + 1000 g(x, 200, 6) + 500 g(x, 400, 8) + 2000 g(x, 600, 5) in every
// channel, to the nearest integer with exact halves to even (the default rounding mode).
void load_reference(Engine& engine) {
  for (int32_t x = 0; x < SPC_CHANNELS; ++x) {
    const double v = 30.0 + 1000.0 * g(x, 200, 6) + 500.0 * g(x, 400, 8) + 2000.0 * g(x, 600, 5);
    engine.sendspc(x, static_cast<int32_t>(std::nearbyint(v)));
  }
}

ScanParams reference_params(double type, double last = 800, double max_peaks = 20) {
  return {type, 100, last, max_peaks, 3.0};
}

// Printed values are rounded to two decimals: compare in hundredths.
long hundredths(double value) {
  return std::lround(value * 100.0);
}

const PeakSearchState* state_of(Engine& engine) {
  const Library* lib = engine.library();
  return lib == nullptr ? nullptr : &lib->peak_search_state();
}

TEST_P(PeakScanTest, ReferenceSpectrumIsBuiltWithHalvesToEven) {
  load_reference(e());
  // 30 + 1000 / 16 = 92.5 exactly at the half-maximum points of the first line.
  EXPECT_EQ(e().gch(194), 92);
  EXPECT_EQ(e().gch(206), 92);
  EXPECT_EQ(e().gch(200), 1030);
  EXPECT_EQ(e().gch(600), 2030);
}

TEST_P(PeakScanTest, ReferenceScanGivesThePrintedTable) {
  struct Case {
    int32_t type;
    std::vector<long> centroids, fwhms;
    std::vector<int32_t> left_edges, right_edges;
  };
  const Case cases[] = {
      // The entries at 199.71 and 399.94 are the second entries taken from a rising flank.
      {2,
       {19971, 40000, 39994, 60000},
       {624, 797, 805, 500},
       {193, 387, 390, 592},
       {214, 414, 417, 608}},
      {3, {40000, 60000}, {}, {}, {}},
  };
  load_reference(e());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    PeakTableBuffers table(21);
    const int32_t found = table.peak(e(), reference_params(c.type));
    ASSERT_EQ(found, static_cast<int32_t>(c.centroids.size()));
    for (std::size_t k = 0; k < c.centroids.size(); ++k) {
      const PeakEntry entry = table.entry(k);
      EXPECT_EQ(hundredths(entry.centroid), c.centroids[k]) << "entry " << k;
      if (!c.fwhms.empty()) {
        EXPECT_EQ(hundredths(entry.fwhm), c.fwhms[k]) << "entry " << k;
        EXPECT_EQ(entry.left_edge, c.left_edges[k]) << "entry " << k;
        EXPECT_EQ(entry.right_edge, c.right_edges[k]) << "entry " << k;
      }
    }
    EXPECT_TRUE(table.untouched_from(c.centroids.size()));
  }
  PeakTableBuffers table(21);
  ASSERT_EQ(table.peak(e(), reference_params(5)), 5);
  EXPECT_EQ(hundredths(table.entry(4).centroid), 59973);
  EXPECT_TRUE(table.untouched_from(5));
}

// The response and threshold of each channel have no reader outside the library, so this case
// inspects the state of the C++ instance and runs on the Library engine only.
using PeakScanStateTest = EngineTest;
INSTANTIATE_TEST_SUITE_P(LibraryOnly, PeakScanStateTest, ::testing::Values(EngineKind::Library),
                         engine_param_name);

TEST_P(PeakScanStateTest, ReferenceScanSignificantChannels) {
  load_reference(e());
  PeakTableBuffers table(21);
  ASSERT_EQ(table.peak(e(), reference_params(2)), 4);  // leaves filter type 2 for comp
  std::map<int32_t, int32_t> significant;              // channel -> response
  for (int32_t ch = 100; ch <= 801; ++ch) {
    e().comp(ch, 3.0);
    const PeakSearchState& s = *state_of(e());
    if (static_cast<double>(s.response) < s.threshold) significant[ch] = s.response;
  }
  std::vector<int32_t> channels;
  for (const auto& [ch, response] : significant) channels.push_back(ch);
  std::vector<int32_t> expected;
  for (int32_t ch = 197; ch <= 203; ++ch) expected.push_back(ch);
  for (int32_t ch = 397; ch <= 403; ++ch) expected.push_back(ch);
  for (int32_t ch = 598; ch <= 602; ++ch) expected.push_back(ch);
  ASSERT_EQ(channels, expected);
  // The lowest response of each run (the last one on a tie, as the scan follows a level run).
  const auto lowest = [&](int32_t from, int32_t to) {
    int32_t best = from;
    for (int32_t ch = from; ch <= to; ++ch) {
      if (significant[ch] <= significant[best]) best = ch;
    }
    return best;
  };
  EXPECT_EQ(lowest(197, 203), 200);
  EXPECT_EQ(lowest(397, 403), 400);
  EXPECT_EQ(lowest(598, 602), 600);
}

// The sequence of peak_find actions in the reference scan, observed by ending the scan at each
// channel of interest. The scan then makes its final call at the next channel it would test, and
// that call records, arms or analyses as the flags stand, so the state after it tells what the
// calls before it did. `shared` counts the leading entries that are the same analyses (the same
// candidate channels) as in the full scan.
TEST_P(PeakScanTest, ReferenceScanActionSequence) {
  struct Probe {
    int32_t last;
    int32_t count, prev_channel, pending, armed;
    std::size_t shared;
    const char* calls;
  };
  const Probe probes[] = {
      {196, 0, 197, 1, 0, 0, "nothing significant; the final call at 197 records"},
      {197, 0, 197, 1, 1, 0, "197 records; the final call at 198 only arms and records nothing"},
      {199, 0, 199, 1, 1, 0, "197 to 199 record (falling); the final call at 200 arms"},
      {200, 0, 200, 1, 1, 0, "197 to 200 record; the final call at 201 arms"},
      {201, 0, 203, 1, 1, 0,
       "201 only arms (rising) and releases 200, 202 is stepped over; the final call at 203 "
       "records"},
      {202, 0, 203, 1, 1, 0, "as for 201: 202 is never tested, so it records nothing"},
      {203, 1, 204, 1, 1, 1, "203 records; the final call at 204 analyses 203"},
      {396, 1, 397, 1, 1, 1, "the final call at 397 analyses 203"},
      {397, 2, 398, 1, 1, 1, "397 analyses 203 and records; the final call at 398 analyses 397"},
      {400, 2, 401, 1, 1, 2, "398 to 400 record; the final call at 401 analyses 400"},
      {401, 2, 403, 1, 1, 2,
       "401 analyses 400 and records, 402 is stepped over; the final call at 403 records"},
      {403, 3, 404, 1, 1, 3, "403 records; the final call at 404 analyses 403"},
      {598, 4, 599, 1, 1, 3, "598 analyses 403 and records; the final call at 599 analyses 598"},
      {600, 4, 601, 1, 1, 4, "599 and 600 record; the final call at 601 analyses 600"},
      {601, 4, 603, 1, 1, 4,
       "601 analyses 600 and records, 602 is stepped over; the final call at 603 records"},
      {800, 4, 801, 1, 1, 4, "the whole reference scan: the final call at 801 records"},
  };
  load_reference(e());
  PeakTableBuffers full(21);
  ASSERT_EQ(full.peak(e(), reference_params(2)), 4);
  for (const Probe& p : probes) {
    SCOPED_TRACE(::testing::Message() << "last " << p.last << ": " << p.calls);
    PeakTableBuffers table(21);
    EXPECT_EQ(table.peak(e(), reference_params(2, p.last)), p.count);
    for (std::size_t k = 0; k < p.shared; ++k) {
      EXPECT_TRUE(same_entry(table.entry(k), full.entry(k))) << "entry " << k;
    }
    if (p.shared < static_cast<std::size_t>(p.count)) {
      EXPECT_FALSE(same_entry(table.entry(p.shared), full.entry(p.shared)));
    }
    EXPECT_TRUE(table.untouched_from(static_cast<std::size_t>(p.count)));
    if (const PeakSearchState* s = state_of(e())) {
      EXPECT_EQ(s->peak_count, p.count);
      EXPECT_EQ(s->prev_channel, p.prev_channel);
      EXPECT_EQ(s->candidate_pending, p.pending);
      EXPECT_EQ(s->analysis_armed, p.armed);
    }
  }
}

TEST_P(PeakScanTest, FinalCallCanStoreOneEntryMoreThanMaxPeaks) {
  struct Case {
    int32_t max_peaks, found;
    std::size_t shared;  // leading entries that are the full scan's
    const char* why;
  };
  const Case cases[] = {
      {1, 2, 1, "the stop follows 397's analysis of 203; the final call at 398 analyses 397"},
      {2, 2, 2, "the stop follows the rising 401; the final call at 403 only records"},
      {3, 4, 3, "the stop follows 598's analysis of 403; the final call at 599 analyses 598"},
      {4, 4, 4, "the stop follows the rising 601"},
  };
  load_reference(e());
  PeakTableBuffers full(21);
  ASSERT_EQ(full.peak(e(), reference_params(2)), 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Arrays of exactly max_peaks + 1 entries, followed by the guard.
    PeakTableBuffers table(static_cast<std::size_t>(c.max_peaks) + 1);
    ASSERT_EQ(table.peak(e(), reference_params(2, 800, c.max_peaks)), c.found);
    for (std::size_t k = 0; k < c.shared; ++k) {
      EXPECT_TRUE(same_entry(table.entry(k), full.entry(k))) << "entry " << k;
    }
    EXPECT_TRUE(table.untouched_from(static_cast<std::size_t>(c.found)));
  }
}

// The capacity rule a host sizes its table by, and the storage built on it.
TEST(PeakTableCapacity, IsMaxPeaksPlusOneAfterTruncation) {
  struct Case {
    double max_peaks;
    int32_t entries;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {20.0, 21},
      {0.0, 1},
      {2.9, 3},
      {-0.9, 1},
      {-3.0, 1},
      {2147483646.0, 2147483647},
      {2147483647.0, 2147483647},
      {2147483648.0, 1},
      {inf, 1},
      {-inf, 1},
      {std::nan(""), 1},
  };
  for (const Case& c : cases) {
    const PeakSearchParams params{2.0, 100.0, 800.0, c.max_peaks, 3.0};
    EXPECT_EQ(peak_table_capacity(params), c.entries) << c.max_peaks;
    if (c.entries < 100) {
      const PeakTableStorage storage = PeakTableStorage::for_scan(params);
      EXPECT_EQ(storage.size(), static_cast<std::size_t>(c.entries)) << c.max_peaks;
    }
  }
  PeakTableStorage storage(3, {1.0, 2.0, 3.0, 4.0, 5.0, 6, 7});
  EXPECT_EQ(storage.table().centroids.size(), 3U);
  EXPECT_EQ(storage.table(2).right_edges.size(), 2U);
  EXPECT_EQ(storage.table(9).fwhms.size(), 3U);
  EXPECT_TRUE(same_entry(storage.entry(2), {1.0, 2.0, 3.0, 4.0, 5.0, 6, 7}));
}

TEST_P(PeakScanTest, NoRoomOrNoRangeStoresNothing) {
  struct Case {
    ScanParams params;
    int32_t loop_end;
    const char* why;
  };
  const Case cases[] = {
      {{2, 100, 800, 0, 3.0}, 100, "max_peaks 0 stops at the first channel"},
      {{2, 100, 800, -5, 3.0}, 100, "negative max_peaks"},
      {{2, 500, 400, 20, 3.0}, 500, "first above last"},
      {{2, 600, 599, 20, 3.0}, 600, "first above last, at a significant channel"},
  };
  load_reference(e());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PeakTableBuffers previous(21);
    ASSERT_EQ(previous.peak(e(), reference_params(2)), 4);
    PeakTableBuffers table(1);
    EXPECT_EQ(table.peak(e(), c.params), 0);
    EXPECT_TRUE(table.untouched_from(0));
    if (const PeakSearchState* s = state_of(e())) {
      // The final call at the loop's end records that channel.
      EXPECT_EQ(s->peak_count, 0);
      EXPECT_EQ(s->candidate_pending, 1);
      EXPECT_EQ(s->analysis_armed, 0);
      EXPECT_EQ(s->prev_channel, c.loop_end);
    }
  }
}

TEST_P(PeakScanTest, FilterTypeWithoutARowReturnsThePreviousCount) {
  struct Case {
    double type;
    int32_t stored_type;
    const char* why;
  };
  const Case cases[] = {
      {6.0, 6, "first type without a row"},
      {7.5, 7, "truncated to 7"},
      {-1.0, -1, "negative types are refused too"},
      {-2.9, -2, "truncated toward zero"},
  };
  load_reference(e());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PeakTableBuffers previous(21);
    ASSERT_EQ(previous.peak(e(), reference_params(2)), 4);
    const PeakSearchState before = state_of(e()) ? *state_of(e()) : PeakSearchState{};
    PeakTableBuffers table(21);
    EXPECT_EQ(table.peak(e(), reference_params(c.type)), 4);
    EXPECT_TRUE(table.untouched_from(0));
    if (const PeakSearchState* s = state_of(e())) {
      EXPECT_EQ(s->filter_type, c.stored_type);
      EXPECT_EQ(s->coef_count, 7);
      EXPECT_EQ(s->peak_count, before.peak_count);
      EXPECT_EQ(s->prev_channel, before.prev_channel);
      EXPECT_EQ(s->prev_response, before.prev_response);
      EXPECT_EQ(s->candidate_pending, before.candidate_pending);
      EXPECT_EQ(s->analysis_armed, before.analysis_armed);
      EXPECT_EQ(s->response, before.response);
      EXPECT_EQ(bits(s->threshold), bits(before.threshold));
    }
  }
  // No parameter block at all: nothing is written and nothing changes, as for a refused type.
  {
    SCOPED_TRACE("no parameter block");
    const PeakSearchState before = state_of(e()) ? *state_of(e()) : PeakSearchState{};
    EXPECT_EQ(e().peak(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 4);
    if (const PeakSearchState* s = state_of(e())) {
      EXPECT_EQ(std::memcmp(s, &before, sizeof before), 0);
    }
  }
  // Fractions toward zero land on valid types: -0.5 is type 0 and 5.9 is type 5.
  PeakTableBuffers type0(21), minus_half(21), type5(21), five_nine(21);
  const int32_t n0 = type0.peak(e(), reference_params(0));
  EXPECT_EQ(minus_half.peak(e(), reference_params(-0.5)), n0);
  for (std::size_t k = 0; k < static_cast<std::size_t>(n0); ++k) {
    EXPECT_TRUE(same_entry(minus_half.entry(k), type0.entry(k)));
  }
  EXPECT_EQ(type5.peak(e(), reference_params(5)), 5);
  EXPECT_EQ(five_nine.peak(e(), reference_params(5.9)), 5);
  EXPECT_TRUE(same_entry(five_nine.entry(4), type5.entry(4)));
}

// ---------------------------------------------------------------------------------------------
// One analysis. A scan with max_peaks 0 starting at p leaves p as the pending candidate with the
// analysis not armed; the next call arms, the one after analyses p into entry 0.

PeakEntry analyse_at(Engine& engine, int32_t p) {
  PeakTableBuffers table(1);
  table.peak(engine, {2, static_cast<double>(p), static_cast<double>(p), 0, 3.0});
  table.peak_find(engine, p + 50);
  table.peak_find(engine, p + 60);
  return table.entry(0);
}

TEST_P(PeakScanTest, DirectCallsBeforeAnyScanStoreFromTheThirdCall) {
  // Four symmetric peaks of different heights; equal neighbours put each centroid on its channel.
  for (int32_t p : {1000, 2000, 3000, 4000}) {
    const int32_t h = p / 10;
    e().sendspc(p - 1, h / 2);
    e().sendspc(p, h);
    e().sendspc(p + 1, h / 2);
  }
  PeakTableBuffers table(3);
  ASSERT_EQ(table.peak_find(e(), 1000), 0);  // records
  EXPECT_TRUE(table.untouched_from(0));
  if (const PeakSearchState* s = state_of(e())) {
    EXPECT_EQ(s->candidate_pending, 1);
    EXPECT_EQ(s->analysis_armed, 0);
    EXPECT_EQ(s->prev_channel, 1000);
  }
  ASSERT_EQ(table.peak_find(e(), 2000), 0);  // only arms: 2000 is not recorded
  EXPECT_TRUE(table.untouched_from(0));
  if (const PeakSearchState* s = state_of(e())) {
    EXPECT_EQ(s->analysis_armed, 1);
    EXPECT_EQ(s->prev_channel, 1000);
  }
  ASSERT_EQ(table.peak_find(e(), 3000), 0);  // analyses 1000, records 3000
  EXPECT_EQ(bits(table.entry(0).centroid), bits(1000.0));
  EXPECT_TRUE(table.untouched_from(1));
  ASSERT_EQ(table.peak_find(e(), 4000), 0);  // analyses 3000
  EXPECT_EQ(bits(table.entry(1).centroid), bits(3000.0));
  EXPECT_TRUE(table.untouched_from(2));
  if (const PeakSearchState* s = state_of(e())) {
    EXPECT_EQ(s->peak_count, 2);
    EXPECT_EQ(s->prev_channel, 4000);
    EXPECT_EQ(s->candidate_pending, 1);
  }
}

TEST_P(PeakScanTest, CentroidByThreePointGaussianInterpolation) {
  struct Case {
    int32_t below, centre, above;
    double offset;  // NaN for a NaN centroid
    const char* why;
  };
  // ln(y+ / y-) / ln(y0^2 / (y+ y-)) / 2, as the interpolation defines it.
  const auto delta = [](double ym, double y0, double yp) {
    return std::log(yp / ym) / std::log(y0 * y0 / (yp * ym)) * 0.5;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {40, 100, 40, 0.0, "equal neighbours"},
      {50, 100, 80, delta(50, 100, 80), "the documented p + 0.2565"},
      {80, 100, 50, delta(80, 100, 50), "mirrored"},
      {0, 100, 80, 0.0, "a zero neighbour"},
      {50, 100, 200, 0.0, "y0^2 = y+ y-: no curvature"},
      {-5, 100, 80, nan, "one negative neighbour"},
  };
  constexpr int32_t p = 2500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    e().fill(0);
    e().sendspc(p - 1, c.below);
    e().sendspc(p, c.centre);
    e().sendspc(p + 1, c.above);
    const PeakEntry entry = analyse_at(e(), p);
    if (std::isnan(c.offset)) {
      EXPECT_TRUE(std::isnan(entry.centroid));
    } else {
      EXPECT_EQ(bits(entry.centroid), bits(p + c.offset));
    }
  }
  EXPECT_EQ(std::lround(delta(50, 100, 80) * 1e4), 2565);
}

// The analysis of a flat stretch: no width on either pass, so n = 1, a background line at the
// level, net counts of 0 (read as 1), and the degenerate entry: edges p and p, a background
// window of the one channel p, no area and no deviation.
TEST_P(PeakScanTest, FlatStretchGivesTheZeroWidthEntry) {
  e().fill(100);
  const PeakEntry entry = analyse_at(e(), 4000);
  EXPECT_TRUE(same_entry(entry, {4000.0, 0.0, 100.0, 0.0, 0.0, 4000, 4000}));
}

// The steps after the background line, worked out as the analysis defines them: net counts at
// p-1 .. p+2 (negative ones read as 1), the width fit on them, edges at p - 1.6 w and
// p + 1.8 w, the background summed over -1.4 w .. +1.6 w, and the net area's deviation.
PeakEntry expected_entry(Engine& engine, int32_t p, double centroid, double a0, double a1) {
  const auto y = [&](int32_t d) { return static_cast<double>(engine.gch(p + d)); };
  const auto raise = [](double v) { return v < 0.0 ? 1.0 : v; };
  double w = 0.0, height = 0.0, area = 0.0;
  engine.comp_fwhm(centroid, p, raise(y(-1) - (a1 * -1.0 + a0)), raise(y(0) - a0),
                   raise(y(1) - (a0 + a1)), raise(y(2) - (a1 * 2.0 + a0)), &w, &height, &area);
  const auto lo = static_cast<int32_t>(0.0 - 1.4 * w);
  const auto hi = static_cast<int32_t>(1.6 * w);
  double background = 0.0;
  for (int32_t j = lo; j <= hi; ++j) background += j * a1 + a0;
  const double sigma =
      area > 0.0 ? std::sqrt((hi - lo + 1) * 0.5 * background + (area + background)) : 0.0;
  return {centroid,
          area,
          background,
          sigma,
          w,
          static_cast<int32_t>(p - 1.6 * w),
          static_cast<int32_t>(p + 1.8 * w)};
}

// Four counts around p taken from a Gaussian of width `width` (the fit's own constant), with
// equal neighbours so that the centroid is p; the first width fit then gives about `width`.
void load_centre(Engine& engine, int32_t p, double width) {
  for (int32_t d = -1; d <= 2; ++d) {
    engine.sendspc(p + d, static_cast<int32_t>(
                              std::lround(10000.0 * std::exp(-2.773 * d * d / (width * width)))));
  }
}

// The window half-width n that the first width fit on the gross counts gives.
int32_t half_width(Engine& engine, int32_t p) {
  double w = 0.0, height = 0.0, area = 0.0;
  engine.comp_fwhm(p, p, engine.gch(p - 1), engine.gch(p), engine.gch(p + 1), engine.gch(p + 2), &w,
                   &height, &area);
  return static_cast<int32_t>((w * 3.0 + 2.9) / 2.0);
}

struct Windows {
  double left[4];          // p - n - 3 .. p - n
  double left_inward[3];   // p - n + 1 .. p - n + 3
  double right[4];         // p + n .. p + n + 3
  double right_inward[3];  // p + n - 1 .. p + n - 3
};

void load_windows(Engine& engine, int32_t p, int32_t n, const Windows& w) {
  for (int32_t i = 0; i < 4; ++i) {
    engine.sendspc(p - n - 3 + i, static_cast<int32_t>(w.left[i]));
    engine.sendspc(p + n + i, static_cast<int32_t>(w.right[i]));
  }
  for (int32_t d = 1; d <= 3; ++d) {
    engine.sendspc(p - n + d, static_cast<int32_t>(w.left_inward[d - 1]));
    engine.sendspc(p + n - d, static_cast<int32_t>(w.right_inward[d - 1]));
  }
  // Decoys just beyond the windows: a window placed one channel too far reads them.
  engine.sendspc(p - n - 4, 5000);
  engine.sendspc(p + n + 4, 5000);
}

// Checks the line the analysis left in the fit against a fit of the expected points, and the
// entry against the remaining steps.
void expect_analysis(Engine& engine, int32_t p, int32_t n, const double (&left)[4],
                     const double (&right)[4]) {
  const PeakEntry entry = analyse_at(engine, p);
  const double a0 = engine.coefficient(0);
  const double a1 = engine.coefficient(1);
  const double nd = n;
  const std::vector<double> xs{-nd - 3, -nd - 2, -nd - 1, -nd, nd, nd + 1, nd + 2, nd + 3};
  const std::vector<double> ys{left[0],  left[1],  left[2],  left[3],
                               right[0], right[1], right[2], right[3]};
  ASSERT_EQ(engine.fitdim(xs.data(), ys.data(), 8, 1), 0);
  EXPECT_EQ(bits(a0), bits(engine.coefficient(0)));
  EXPECT_EQ(bits(a1), bits(engine.coefficient(1)));
  EXPECT_TRUE(same_entry(entry, expected_entry(engine, p, p, a0, a1)));
}

TEST_P(PeakScanTest, BackgroundWindowsAreLevelledOnlyOnANeighboursFlank) {
  struct Case {
    Windows windows;
    double left[4], right[4];  // the points the line is fitted through
    const char* why;
  };
  const Case cases[] = {
      {{{60, 60, 60, 60}, {10, 10, 10}, {60, 60, 60, 60}, {10, 10, 10}},
       {60, 60, 60, 60},
       {60, 60, 60, 60},
       "four equal counts stay"},
      {{{90, 80, 70, 60}, {65, 50, 55}, {40, 45, 41, 44}, {10, 10, 10}},
       {50, 50, 50, 50},
       {40, 45, 41, 44},
       "left falls toward the peak: the least of p-n .. p-n+3"},
      {{{90, 80, 70, 60}, {65, 75, 85}, {40, 45, 41, 44}, {10, 10, 10}},
       {60, 60, 60, 60},
       {40, 45, 41, 44},
       "left falls, inward channels higher: the window's own edge"},
      {{{44, 41, 45, 40}, {10, 10, 10}, {60, 70, 80, 90}, {65, 50, 55}},
       {44, 41, 45, 40},
       {50, 50, 50, 50},
       "right rises away from the peak: the least of p+n-3 .. p+n"},
      {{{200, 150, 120, 100}, {110, 95, 130}, {30, 35, 40, 300}, {20, 25, 28}},
       {95, 95, 95, 95},
       {20, 20, 20, 20},
       "both at once"},
      {{{90, 80, 80, 60}, {10, 10, 10}, {60, 70, 70, 90}, {10, 10, 10}},
       {90, 80, 80, 60},
       {60, 70, 70, 90},
       "a tie between neighbours leaves a window"},
      {{{60, 70, 80, 90}, {10, 10, 10}, {90, 80, 70, 60}, {10, 10, 10}},
       {60, 70, 80, 90},
       {90, 80, 70, 60},
       "rising toward the peak, falling away from it: kept"},
  };
  constexpr int32_t p = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    e().fill(0);
    load_centre(e(), p, 6.0);
    const int32_t n = half_width(e(), p);
    ASSERT_EQ(n, 10);  // a first width of about 6 channels: 10.45 truncated
    load_windows(e(), p, n, c.windows);
    expect_analysis(e(), p, n, c.left, c.right);
  }
}

TEST_P(PeakScanTest, WindowDistanceFollowsTheFirstWidth) {
  struct Case {
    double width;
    int32_t n;
    const char* why;
  };
  const Case cases[] = {
      {3.5, 6, "(3 x 3.5 + 2.9) / 2 = 6.7, the narrowest whose windows clear p + 2"},
      {6.0, 10, "10.45 truncated"},
      {11.0, 17, "17.95 truncated"},
      {19.9, 31, "the widest window: reads reach 34 channels from p"},
  };
  constexpr int32_t p = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    e().fill(0);
    load_centre(e(), p, c.width);
    ASSERT_EQ(half_width(e(), p), c.n);
    const Windows w{{31, 47, 29, 52}, {11, 12, 13}, {70, 66, 73, 64}, {14, 15, 16}};
    load_windows(e(), p, c.n, w);
    expect_analysis(e(), p, c.n, w.left, w.right);
  }
}

TEST_P(PeakScanTest, NoFirstWidthPutsTheWindowsNextToTheCandidate) {
  // Four equal counts give no width, so n = 1: points at p-4 .. p-1 and p+1 .. p+4, three of
  // them the equal counts themselves.
  constexpr int32_t p = 3000;
  e().fill(0);
  const int32_t counts[] = {20, 90, 40, 100, 100, 100, 100, 30, 70};  // p-4 .. p+4
  for (int32_t d = -4; d <= 4; ++d) e().sendspc(p + d, counts[d + 4]);
  ASSERT_EQ(half_width(e(), p), 1);
  expect_analysis(e(), p, 1, {20, 90, 40, 100}, {100, 100, 30, 70});
}

// Reads beyond either end of the spectrum give 0: an analysis whose windows leave the spectrum
// matches the same picture deep inside with zeros in place of the missing channels. The edges
// follow from the width; one below channel 0 truncates toward zero (-4.6 gives -4).
TEST_P(PeakScanTest, AnalysisNearTheEndsReadsZeroOutside) {
  struct Case {
    int32_t near, inside;
  };
  constexpr int32_t reach = 34;
  for (const Case c : {Case{5, 4005}, Case{8186, 4186}}) {
    SCOPED_TRACE(c.near);
    const auto load = [&](int32_t p) {
      e().fill(0);
      for (int32_t d = -reach; d <= reach; ++d) {
        const int32_t original = c.near + d;
        if (original < 0 || original >= SPC_CHANNELS) continue;
        e().sendspc(p + d, 40 + (d * d * 7) % 23);
      }
      load_centre(e(), p, 6.0);
    };
    load(c.near);
    PeakEntry near = analyse_at(e(), c.near);
    load(c.inside);
    PeakEntry inside = analyse_at(e(), c.inside);
    EXPECT_EQ(bits(near.centroid), bits(static_cast<double>(c.near)));
    EXPECT_EQ(near.left_edge, static_cast<int32_t>(c.near - 1.6 * near.fwhm));
    EXPECT_EQ(near.right_edge, static_cast<int32_t>(c.near + 1.8 * near.fwhm));
    EXPECT_EQ(inside.left_edge, static_cast<int32_t>(c.inside - 1.6 * inside.fwhm));
    EXPECT_EQ(inside.right_edge, static_cast<int32_t>(c.inside + 1.8 * inside.fwhm));
    inside.centroid = near.centroid;
    inside.left_edge = near.left_edge;
    inside.right_edge = near.right_edge;
    EXPECT_TRUE(same_entry(near, inside));
  }
}

// A scan whose filter and analyses reach past the ends: three single spikes under filter type 3
// (the first arms, the second and third are analysed at their centres), placed against each end
// and again deep inside with zeros around them.
TEST_P(PeakScanTest, ScanNearTheEndsReadsZeroOutside) {
  struct Case {
    std::vector<int32_t> spikes;
    int32_t first, last, shift;
  };
  for (const Case& c :
       {Case{{1, 6, 20}, 0, 40, 3000}, Case{{8171, 8185, 8190}, 8151, 8191, -4000}}) {
    SCOPED_TRACE(c.first);
    const auto scan = [&](int32_t offset, PeakTableBuffers& table) {
      e().fill(0);
      for (int32_t s : c.spikes) e().sendspc(s + offset, 100);
      return table.peak(e(), {3, static_cast<double>(c.first + offset),
                              static_cast<double>(c.last + offset), 20, 3.0});
    };
    PeakTableBuffers near(21), inside(21);
    const int32_t found = scan(0, near);
    ASSERT_EQ(found, 2);
    ASSERT_EQ(scan(c.shift, inside), found);
    for (std::size_t k = 0; k < 2; ++k) {
      PeakEntry moved = inside.entry(k);
      moved.centroid -= c.shift;
      moved.left_edge -= c.shift;
      moved.right_edge -= c.shift;
      EXPECT_TRUE(same_entry(near.entry(k), moved)) << "entry " << k;
      EXPECT_EQ(bits(near.entry(k).centroid), bits(static_cast<double>(c.spikes[k + 1])));
    }
  }
}

TEST_P(PeakScanTest, RangeBeyondTheSpectrumFindsWhatTheSpectrumHolds) {
  // Channels whose filter window lies wholly outside the spectrum have no response. The flat
  // background of the reference spectrum responds at both ends, where half the filter is cut.
  load_reference(e());
  for (double type : {2.0, 3.0}) {
    const double reach = type == 2.0 ? 6 : 3;
    PeakTableBuffers touching(41), everything(41);
    const int32_t found = touching.peak(e(), {type, -reach, 8191 + reach, 40, 3.0});
    ASSERT_GT(found, 4);
    ASSERT_EQ(everything.peak(e(), {type, -2147483648.0, 2147483647.0, 40, 3.0}), found);
    for (std::size_t k = 0; k < static_cast<std::size_t>(found); ++k) {
      EXPECT_TRUE(same_entry(everything.entry(k), touching.entry(k))) << "entry " << k;
    }
  }
}

// With a negative factor the threshold lies above zero, so the last channel whose window still
// touches the spectrum can be significant. Zeros and counts of 4 and 1 at channels 8190 and 8191
// under filter type 2 and factor -2: 8188 .. 8190 record (falling), 8191 arms (rising), 8192 is
// stepped over, 8193 records, and 8197 (window reaching channel 8191 only: response 1 against
// threshold 2) analyses 8193, which reaches max_peaks 1. The loop then evaluates channel 8198,
// stops there, and the final call analyses 8197 and records 8198. A later direct call analyses
// 8198.
TEST_P(PeakScanTest, StopAfterTheLastReachingChannelEndsTheLoopAtTheNextChannel) {
  e().sendspc(8190, 4);
  e().sendspc(8191, 1);
  PeakTableBuffers table(2);
  ASSERT_EQ(table.peak(e(), {2, 8150, 8300, 1, -2.0}), 2);
  EXPECT_EQ(bits(table.entry(0).centroid), bits(8193.0));
  EXPECT_EQ(bits(table.entry(1).centroid), bits(8197.0));
  if (const PeakSearchState* s = state_of(e())) {
    EXPECT_EQ(s->prev_channel, 8198);
  }
  PeakTableBuffers direct(3);
  ASSERT_EQ(direct.peak_find(e(), 9000), 0);
  EXPECT_EQ(bits(direct.entry(2).centroid), bits(8198.0));
  EXPECT_TRUE(direct.untouched_from(3));
}

}  // namespace
}  // namespace morvex::testing
