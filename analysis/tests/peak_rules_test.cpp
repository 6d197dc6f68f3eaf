// The quality, area and merge rules of the peak list on constructed entries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "morvexcalc_analysis/peak_list.hpp"
#include "morvexcalc_analysis/peak_stages.hpp"
#include "morvexcalc_analysis/resolution.hpp"

namespace {

using morvex::PeakEntry;
using namespace morvex::analysis;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

struct QualityCase {
  const char* name;
  PeakEntry entry;
  double gross;
  double summed_net;
  std::vector<RejectReason> expected;
};

TEST(PeakQuality, EachRuleRejectsWithItsReason) {
  using R = RejectReason;
  const PeakEntry good{100.2, 500.0, 80.0, 30.0, 4.0, 93, 107};
  const std::vector<QualityCase> cases = {
      {"a sound entry", good, 600.0, 480.0, {}},
      {"NaN centroid",
       {NaN, 500, 80, 30, 4, 93, 107},
       600,
       480,
       {R::non_finite, R::centroid_outside_region}},
      {"infinite sigma", {100.2, 500, 80, Inf, 4, 93, 107}, 600, 480, {R::non_finite}},
      {"zero width and area",
       {100.0, 0, 80, 0, 0, 100, 100},
       50,
       10,
       {R::fwhm_not_positive, R::net_area_not_positive}},
      {"negative width", {100.2, 500, 80, 30, -1, 93, 107}, 600, 480, {R::fwhm_not_positive}},
      {"centroid left of region",
       {92.5, 500, 80, 30, 4, 93, 107},
       600,
       480,
       {R::centroid_outside_region}},
      {"centroid right of region",
       {107.01, 500, 80, 30, 4, 93, 107},
       600,
       480,
       {R::centroid_outside_region}},
      {"centroid on an edge is inside", {107.0, 500, 80, 30, 4, 93, 107}, 600, 480, {}},
      {"area far above the region's counts",
       {100.2, 4.1e6, 80, 30, 4, 93, 107},
       2.3e6,
       480,
       {R::area_above_gross}},
      {"area over 1.1 x the counts by just over 3 sigma",
       {100.2, 750.1, 80, 30, 4, 93, 107},
       600,
       480,
       {R::area_above_gross}},
      {"area over the counts within the tolerance", {100.2, 750, 80, 30, 4, 93, 107}, 600, 480, {}},
      {"no counts above the background", good, 600, 0.0, {R::summed_area_not_positive}},
      {"NaN summed area", good, 600, NaN, {R::summed_area_not_positive}},
      {"region below channel 0",
       {10.2, 500, 80, 30, 4, -3, 17},
       600,
       480,
       {R::region_outside_spectrum}},
      {"region past the last channel",
       {8185.2, 500, 80, 30, 4, 8178, 8192},
       600,
       480,
       {R::region_outside_spectrum}},
      {"three detector widths is still a line", {100.2, 500, 80, 30, 12, 93, 107}, 600, 480, {}},
      {"wider than three detector widths",
       {100.2, 500, 80, 30, 12.5, 93, 107},
       600,
       480,
       {R::wider_than_a_line}},
      {"wider than half its centroid",
       {20.2, 500, 80, 30, 10.5, 13, 27},
       600,
       480,
       {R::wider_than_a_line}},
  };
  for (const QualityCase& c : cases)
    EXPECT_EQ(quality_reasons(c.entry, {c.gross, c.summed_net, 8192, 4.0}), c.expected) << c.name;
}

TEST(RegionArea, StraightBackgroundFromTheChannelsBesideTheEdges) {
  // A background of 10 + ch, and a line of 20 counts per channel above it in 5..7.
  std::vector<int32_t> counts(20, 0);
  for (int i = 0; i < 20; ++i) counts[static_cast<size_t>(i)] = 10 + i;
  counts[5] += 20;
  counts[6] += 20;
  counts[7] += 20;
  const RegionArea a = region_area(counts, 5, 7);
  // Gross 15+16+17 + 60; the means beside the edges, 13 (2..4) and 19 (8..10), put the
  // straight background exactly on the line under the region: 48, leaving the 60 of the line.
  EXPECT_DOUBLE_EQ(a.gross, 108.0);
  EXPECT_DOUBLE_EQ(a.background, 48.0);
  EXPECT_DOUBLE_EQ(a.net, 60.0);
  // gross + (3/2)^2 (39 + 57) / 9
  EXPECT_DOUBLE_EQ(a.net_sigma, std::sqrt(108.0 + 2.25 * 96.0 / 9.0));
}

TEST(RegionArea, EdgesAtTheSpectrumsEndsReadZeroOutside) {
  const std::vector<int32_t> counts(10, 4);
  const RegionArea a = region_area(counts, 0, 2);
  EXPECT_DOUBLE_EQ(a.gross, 12.0);
  EXPECT_DOUBLE_EQ(a.background, 3.0 * (0.0 + 4.0) / 2.0);
  const RegionArea empty = region_area(counts, 5, 4);
  EXPECT_EQ(empty.gross, 0.0);
  EXPECT_EQ(empty.net_sigma, 0.0);
}

PeakRow row_at(double centroid, double fwhm, int32_t left, int32_t right, double significance) {
  PeakRow r;
  r.entry = {centroid, 100.0, 10.0, 5.0, fwhm, left, right};
  r.centroid_ch = centroid;
  r.library_centroid_ch = centroid;
  r.fwhm_ch = fwhm;
  r.left_ch = left;
  r.right_ch = right;
  r.library_left = left;
  r.library_right = right;
  r.significance = significance;
  return r;
}

struct MergeCase {
  const char* name;
  std::vector<PeakRow> rows;
  std::vector<double> kept_centroids;
  std::vector<int32_t> kept_entries;
};

TEST(PeakMerge, EntriesOfOneLineBecomeOneRow) {
  // The library analyses channel p into the region trunc(p - 1.6 w)..trunc(p + 1.8 w); a pair
  // from one line: its top (p = 200) and its rising flank (p = 203).
  const PeakRow top = row_at(199.71, 6.24, 190, 211, 40.0);
  const PeakRow flank = row_at(199.80, 6.40, 192, 214, 45.0);
  const std::vector<MergeCase> cases = {
      {"a line and its flank entry: the top stays", {top, flank}, {199.71}, {2}},
      {"in either order",
       {row_at(199.60, 6.40, 192, 214, 45), row_at(199.71, 6.24, 190, 211, 40)},
       {199.71},
       {2}},
      {"a doublet farther apart than half a FWHM stays two",
       {row_at(200.0, 6.0, 190, 210, 10), row_at(203.1, 6.0, 193, 213, 10)},
       {200.0, 203.1},
       {1, 1}},
      {"three entries of one line",
       {row_at(299.9, 5.0, 292, 309, 10), row_at(300.0, 5.0, 292, 309, 12),
        row_at(300.6, 5.0, 295, 312, 11)},
       {300.0},
       {3}},
      {"equally far off the top: the more significant stays",
       {row_at(399.5, 5.0, 392, 409, 10), row_at(400.5, 5.0, 392, 409, 20)},
       {400.5},
       {2}},
  };
  for (const MergeCase& c : cases) {
    std::vector<RejectedEntry> rejected;
    const auto kept = merge_rows(c.rows, rejected);
    ASSERT_EQ(kept.size(), c.kept_centroids.size()) << c.name;
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_DOUBLE_EQ(kept[i].centroid_ch, c.kept_centroids[i]) << c.name;
      EXPECT_EQ(kept[i].entries, c.kept_entries[i]) << c.name;
    }
    EXPECT_EQ(rejected.size(), c.rows.size() - kept.size()) << c.name;
    for (const RejectedEntry& r : rejected) {
      EXPECT_EQ(r.reasons, std::vector<RejectReason>{RejectReason::merged}) << c.name;
      EXPECT_GE(r.merged_into, 0) << c.name;
    }
  }
}

TEST(ChannelMap, LibraryPositionsStandAtTheCentreOfTheChannelsTheySum) {
  const ChannelMap map{4, 10};
  EXPECT_DOUBLE_EQ(map.input_position(0.0), 11.5);
  EXPECT_DOUBLE_EQ(map.input_position(2.25), 20.5);
  EXPECT_EQ(map.first_input_channel(3), 22);
  EXPECT_EQ(map.last_input_channel(3), 25);
  EXPECT_DOUBLE_EQ(map.library_position(map.input_position(7.3)), 7.3);
  const ChannelMap identity{1, 0};
  EXPECT_DOUBLE_EQ(identity.input_position(123.4), 123.4);
}

}  // namespace

namespace {

// A flat background of 50 with two lines whose regions overlap (40..60 and 55..75: 300 counts
// above it in 45..54 and 100 in 62..66) and one apart (120..130: 80 counts), with what lies
// between the first two and the first line's Gaussian area varied.
struct MultipletCase {
  const char* name;
  double second_centroid;  // library channels; the second line's FWHM is 4 like the first's
  int32_t bridge;          // counts added to every channel 55..61, between the two lines
  double first_gauss;      // the library's Gaussian area of the first line (sigma 20; 8 below 50)
  enum Outcome { cut_at_valley, gaussian_shares, own_counts } outcome;
  double first_net;  // for cut_at_valley and own_counts
  double second_net;
};

TEST(PeakMultiplet, ResolvedNeighboursAreCutAtTheValleyOthersShareByGaussianAreas) {
  const MultipletCase cases[] = {
      {"3.5 FWHM apart, empty valley", 64.0, 0, 290, MultipletCase::cut_at_valley, 300, 100},
      {"3.5 FWHM apart, valley above half the lower line", 64.0, 12, 290,
       MultipletCase::gaussian_shares, 0, 0},
      {"closer than 1.5 FWHM", 55.5, 0, 290, MultipletCase::gaussian_shares, 0, 0},
      // An analysis that missed its line's top: a Gaussian area of 30 for the first line would
      // hand most of its counts to the neighbour. Its share disagrees with its own counts, so
      // each line takes the counts of its side of the lowest channel between them (55, counted
      // half to each side: the first holds its 300 and 6 of the bridge, the second 100 and 78).
      {"not resolved, a Gaussian area that missed its line's top", 64.0, 12, 30,
       MultipletCase::own_counts, 306, 178},
  };
  for (const MultipletCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> counts(200, 50);
    for (int ch = 45; ch < 55; ++ch) counts[static_cast<size_t>(ch)] += 30;
    for (int ch = 62; ch < 67; ++ch) counts[static_cast<size_t>(ch)] += 20;
    for (int ch = 55; ch < 62; ++ch) counts[static_cast<size_t>(ch)] += c.bridge;
    for (int ch = 123; ch < 127; ++ch) counts[static_cast<size_t>(ch)] += 20;
    auto row = [&](double centroid, int32_t l, int32_t r, double gauss, double sigma) {
      PeakRow p = row_at(centroid, 4.0, l, r, 10.0);
      p.gauss_area_counts = gauss;
      p.gauss_area_sigma_counts = sigma;
      p.net_area_counts = region_area(counts, l, r).net;
      return p;
    };
    std::vector<PeakRow> rows = {row(50, 40, 60, c.first_gauss, c.first_gauss < 50 ? 8 : 20),
                                 row(c.second_centroid, 55, 75, 110, 15),
                                 row(125, 120, 130, 78, 12)};
    share_multiplet_areas(rows, counts, 10.0);
    const RegionArea joint = region_area(counts, 40, 75);
    EXPECT_EQ(rows[0].multiplet, 2);
    EXPECT_EQ(rows[1].multiplet, 2);
    // Whichever rule applies, the lines of the multiplet hold its whole net area, once.
    EXPECT_NEAR(rows[0].net_area_counts + rows[1].net_area_counts, joint.net, 1e-9);
    const double gauss = c.first_gauss + 110.0;
    switch (c.outcome) {
      case MultipletCase::cut_at_valley:
        // Each takes the counts on its side of channel 58, the middle of the empty valley.
        EXPECT_DOUBLE_EQ(rows[0].area_to, 58.0);
        EXPECT_DOUBLE_EQ(rows[1].area_from, 58.0);
        break;
      case MultipletCase::own_counts:
        EXPECT_DOUBLE_EQ(rows[0].area_to, 55.0);
        EXPECT_DOUBLE_EQ(rows[1].area_from, 55.0);
        break;
      case MultipletCase::gaussian_shares:
        EXPECT_DOUBLE_EQ(rows[0].net_area_counts, joint.net * c.first_gauss / gauss);
        EXPECT_DOUBLE_EQ(rows[1].net_area_counts, joint.net * 110.0 / gauss);
        EXPECT_DOUBLE_EQ(rows[0].area_share, c.first_gauss / gauss);
        EXPECT_DOUBLE_EQ(rows[0].area_to, 75.5);
        // Each share's sigma holds the joint area's and the share's own uncertainty.
        EXPECT_GT(rows[0].net_area_sigma_counts, c.first_gauss / gauss * joint.net_sigma);
        break;
    }
    if (c.outcome != MultipletCase::gaussian_shares) {
      EXPECT_NEAR(rows[0].net_area_counts, c.first_net, 1e-9);
      EXPECT_NEAR(rows[1].net_area_counts, c.second_net, 1e-9);
      for (const PeakRow& r : {rows[0], rows[1]}) {
        EXPECT_DOUBLE_EQ(r.area_share, 1.0);
        // Its own counts and the background line's uncertainty, no share's.
        EXPECT_GT(r.net_area_sigma_counts, std::sqrt(r.net_area_counts));
        EXPECT_LT(r.net_area_sigma_counts, joint.net_sigma);
      }
    }
    EXPECT_DOUBLE_EQ(rows[0].rate_cps, rows[0].net_area_counts / 10.0);
    EXPECT_DOUBLE_EQ(rows[0].background_from, 39.5);
    EXPECT_DOUBLE_EQ(rows[1].background_to, 75.5);
    // The isolated line keeps its own region's area.
    EXPECT_EQ(rows[2].multiplet, 1);
    EXPECT_DOUBLE_EQ(rows[2].net_area_counts, 80.0);
  }
}

// A scintillator's lines a few channels apart on the slope of a Compton continuum: the valley
// between them lies far below one straight background from the first line's left to the second
// one's right, so the background is broken through the valley and the line beyond it keeps its
// counts (1000 over a continuum of 50), where the straight line took half of them.
TEST(PeakMultiplet, AValleyBelowTheStraightBackgroundBreaksIt) {
  std::vector<int32_t> counts(200, 50);
  for (int ch = 0; ch < 55; ++ch) counts[static_cast<size_t>(ch)] = 400;
  for (int ch = 45; ch < 55; ++ch) counts[static_cast<size_t>(ch)] += 30;
  for (int ch = 62; ch < 67; ++ch) counts[static_cast<size_t>(ch)] += 200;
  auto row = [&](double centroid, int32_t l, int32_t r) {
    PeakRow p = row_at(centroid, 4.0, l, r, 10.0);
    p.gauss_area_counts = 100;
    p.gauss_area_sigma_counts = 10;
    return p;
  };
  std::vector<PeakRow> rows = {row(50, 40, 60), row(64, 55, 75)};
  share_multiplet_areas(rows, counts, 10.0);
  // Each piece is a multiplet of its own, judged as a lone row is.
  EXPECT_EQ(rows[0].multiplet, 1);
  EXPECT_EQ(rows[1].multiplet, 1);
  EXPECT_DOUBLE_EQ(rows[1].area_from, 58.0);
  EXPECT_NEAR(rows[1].net_area_counts, 1000.0, 1e-9);
  EXPECT_GT(rows[0].net_area_counts, 300.0);
  // A valley that lies on the straight background (a flat continuum) leaves it straight: the
  // joint area is held once.
  std::vector<int32_t> flat(200, 50);
  for (int ch = 45; ch < 55; ++ch) flat[static_cast<size_t>(ch)] += 30;
  for (int ch = 62; ch < 67; ++ch) flat[static_cast<size_t>(ch)] += 20;
  rows = {row(50, 40, 60), row(64, 55, 75)};
  share_multiplet_areas(rows, flat, 10.0);
  EXPECT_NEAR(rows[0].net_area_counts + rows[1].net_area_counts, region_area(flat, 40, 75).net,
              1e-9);
}

// Searches at narrower summing factors: only for summed spectra whose width, measured or from the
// shape calibration, widens enough with channel, and never when the summing or filter is given.
TEST(ResolutionMatching, NarrowerSearchesOnlyForLinesThatWidenWithChannel) {
  struct Case {
    const char* name;
    FwhmSource source;
    double fwhm_ch;
    double at_ch;
    int64_t rebin;
    bool rebin_chosen;
    std::vector<double> shape;  // the file's FWHM calibration in channels
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {"CsI, measured at 1088", FwhmSource::measured, 76.8, 1088.0, 25, true, {}, {18, 12}},
      {"NaI, the quarter too narrow to sum", FwhmSource::measured, 19.9, 491.0, 6, true, {}, {4}},
      {"NaI, half already too narrow", FwhmSource::measured, 16.1, 284.0, 5, true, {}, {}},
      {"HPGe at full resolution", FwhmSource::measured, 4.0, 1000.0, 1, true, {}, {}},
      {"--rebin given", FwhmSource::measured, 76.8, 1088.0, 25, false, {}, {}},
      {"--fwhm given", FwhmSource::option, 76.8, 4094.0, 25, true, {}, {}},
      {"shape calibration of constant width", FwhmSource::file, 60.0, 1000.0, 20, true, {60.0}, {}},
      {"shape calibration growing with channel",
       FwhmSource::file,
       60.0,
       1000.0,
       20,
       true,
       {0.0, 0.06},
       {10, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morvex::io::SpectrumRecord record;
    record.counts.assign(4096, 0.0);
    record.fwhm_calibration = c.shape;
    SearchSettings settings;
    settings.fwhm_source = c.source;
    settings.detector_fwhm_ch = c.fwhm_ch;
    settings.fwhm_at_ch = c.at_ch;
    settings.rebin = c.rebin;
    settings.rebin_chosen = c.rebin_chosen;
    std::vector<int64_t> rebins;
    for (const SearchSettings& s : narrower_searches(record, settings)) {
      rebins.push_back(s.rebin);
      // The filter suits the width at the channels the search answers for.
      EXPECT_GE(s.filter, 0);
      EXPECT_LE(s.filter, 2);
    }
    EXPECT_EQ(rebins, c.expected);
  }
}

// Each factor answers where the expected width suits it best; the first answers where no width
// is known.
TEST(ResolutionMatching, EachFactorAnswersForItsPartOfTheSpectrum) {
  morvex::io::SpectrumRecord record;
  record.counts.assign(4096, 0.0);
  SearchSettings settings;
  settings.fwhm_source = FwhmSource::measured;
  settings.detector_fwhm_ch = 76.8;
  settings.fwhm_at_ch = 1088.0;
  settings.rebin = 25;
  const int64_t rebins[] = {25, 18, 12};
  EXPECT_EQ(suited_rebin(record, settings, rebins, 2309.0), 25);
  EXPECT_EQ(suited_rebin(record, settings, rebins, 1088.0), 25);
  EXPECT_EQ(suited_rebin(record, settings, rebins, 590.0), 18);
  EXPECT_EQ(suited_rebin(record, settings, rebins, 250.0), 12);
  EXPECT_EQ(suited_rebin(record, settings, rebins, 10.0), 12);
  settings.detector_fwhm_ch = NOT_KNOWN;
  EXPECT_EQ(suited_rebin(record, settings, rebins, 590.0), 25);
}

}  // namespace

namespace {

// Counts of a flat background with Gaussian lines of given areas, centroids and widths, each
// channel holding the integral of the lines over it (rounded), so that a case's shape is exact.
struct Line {
  double area, centre, fwhm;
};
std::vector<int32_t> spectrum_of(size_t size, double background, const std::vector<Line>& lines) {
  std::vector<int32_t> counts(size);
  for (size_t ch = 0; ch < size; ++ch) {
    double c = background;
    for (const auto& [area, centre, fwhm] : lines) {
      const double s = fwhm / (2.0 * std::sqrt(2.0 * std::log(2.0))) * std::sqrt(2.0);
      const auto x = static_cast<double>(ch);
      c += area / 2.0 * (std::erf((x + 0.5 - centre) / s) - std::erf((x - 0.5 - centre) / s));
    }
    counts[ch] = static_cast<int32_t>(std::lround(c));
  }
  return counts;
}

TEST(SeparateMaxima, ARegionSplitsOnlyWhereItsMaximaStandApart) {
  struct Case {
    const char* name;
    std::vector<int32_t> counts;
    int64_t left, right;
    std::vector<double> centroids;  // expected, within 0.15 channel; empty: not split
  };
  // The CNF spectrum's Pb X-rays: three lines of 0.75-channel FWHM, 3.4 channels apart, on a
  // background of 1300 counts per channel, in one region of the library.
  const auto xrays =
      spectrum_of(60, 1300.0, {{650, 21.0, 0.9}, {3000, 24.4, 0.9}, {1300, 27.4, 0.9}});
  std::vector<int32_t> one_edge = spectrum_of(60, 100.0, {{4000, 30.0, 3.0}});
  one_edge[25] += 400;  // a step at the region's edge channel is not a line's top
  std::vector<int32_t> noisy_top = spectrum_of(60, 100.0, {{20000, 30.0, 5.0}});
  // A dip of under two standard deviations in the top of one line: 29 and 31 are maxima.
  noisy_top[30] -= 500;
  const std::vector<Case> cases = {
      {"three narrow lines in one region", xrays, 18, 30, {21.0, 24.4, 27.4}},
      {"two lines of the detector's width, well apart",
       spectrum_of(80, 50.0, {{3000, 30.0, 2.5}, {2000, 38.0, 2.5}}),
       24,
       44,
       {30.0, 38.0}},
      {"one line", spectrum_of(60, 100.0, {{4000, 30.0, 3.0}}), 24, 36, {}},
      {"one strong line with a shallow dip in its top", noisy_top, 22, 38, {}},
      {"two lines closer than their width: one maximum",
       spectrum_of(80, 50.0, {{3000, 30.0, 4.0}, {2000, 32.5, 4.0}}),
       22,
       42,
       {}},
      {"a second maximum that does not stand above the background",
       [] {
         auto c = spectrum_of(80, 400.0, {{3000, 30.0, 2.5}});
         c[40] += 60;  // three standard deviations of the background
         return c;
       }(),
       24,
       44,
       {}},
      {"a maximum on the region's edge channel", one_edge, 25, 36, {}},
      {"a region too short to hold two lines", xrays, 22, 25, {}},
      {"a region reaching outside the spectrum", xrays, -2, 30, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Component> parts = separate_maxima(c.counts, c.left, c.right);
    EXPECT_EQ(parts.size(), c.centroids.size());
    if (parts.size() != c.centroids.size()) continue;
    double total = 0.0;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_NEAR(parts[i].centroid, c.centroids[i], 0.15);
      EXPECT_GT(parts[i].net, 0.0);
      EXPECT_GT(parts[i].fwhm, 0.0);
      EXPECT_LE(parts[i].left, parts[i].top);
      EXPECT_GE(parts[i].right, parts[i].top);
      // The parts tile the region, a cut channel shared by both sides.
      EXPECT_EQ(parts[i].left, i == 0 ? c.left : parts[i - 1].right);
      total += parts[i].net;
    }
    if (!parts.empty()) {
      EXPECT_EQ(parts.back().right, c.right);
      // Together the parts hold the region's summed area.
      EXPECT_NEAR(total, region_area(c.counts, c.left, c.right).net, 1e-6 * total);
    }
  }
  // The X-rays' shares follow their areas, the middle line's within 5 %.
  const auto parts = separate_maxima(xrays, 18, 30);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_NEAR(parts[1].net / 3000.0, 1.0, 0.05);
  EXPECT_GT(parts[1].net, parts[2].net);
  EXPECT_GT(parts[2].net, parts[0].net);
}

TEST(LineWindow, CentroidFromTheCountsAndWindowsInsideTheSpectrum) {
  // A weak line at 100.6 on a sloping background: the window centred on a centroid 1.2
  // channels off still finds the line's own.
  std::vector<int32_t> counts = spectrum_of(200, 0.0, {{300, 100.6, 3.0}});
  for (size_t ch = 0; ch < counts.size(); ++ch) counts[ch] += static_cast<int32_t>(20 + ch / 10);
  EXPECT_NEAR(window_centroid(counts, 101.8, 3.0), 100.6, 0.2);
  EXPECT_NEAR(window_centroid(counts, 99.4, 3.0), 100.6, 0.2);
  const auto window = line_window(counts, 100.6, 3.0);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->first, 98);  // 100.6 -+ 3.0
  EXPECT_EQ(window->second, 104);
  // Two widths hold nearly all of the line.
  EXPECT_NEAR(region_area(counts, window->first, window->second).net, 300.0, 15.0);
  // Flat counts hold no line; windows that are no part of the spectrum measure nothing.
  EXPECT_TRUE(std::isnan(window_centroid(std::vector<int32_t>(200, 50), 100.0, 3.0)));
  EXPECT_FALSE(line_window(counts, -1.0, 3.0));
  EXPECT_FALSE(line_window(counts, 100.0, 1e300));
  EXPECT_FALSE(line_window(counts, 100.0, NaN));
  EXPECT_FALSE(line_window(counts, NaN, 3.0));
  EXPECT_FALSE(line_window(counts, 100.0, 0.0));
}

}  // namespace

namespace {

// A row of the summed list with a good fit of its region: 40 channels, reduced chi2 1.1.
PeakRow fitted_row() {
  PeakRow row;
  row.centroid_ch = 500.4;
  row.fwhm_ch = 4.0;
  row.net_area_counts = 900.0;
  row.net_area_sigma_counts = 40.0;
  row.significance = 22.5;
  row.energy_kev = 250.2;
  row.fit_centroid_ch = 500.1;
  row.fit_centroid_sigma_ch = 0.06;
  row.fit_fwhm_ch = 4.2;
  row.fit_area_counts = 1000.0;
  row.fit_area_sigma_counts = 35.0;
  row.fit_energy_kev = 250.05;
  row.fit_chi2_reduced = 1.1;
  row.fit_left_ch = 480;
  row.fit_right_ch = 519;
  return row;
}

}  // namespace

// One rule decides, for every consumer, whose centroid and area a row gives: the fit's where
// its region was fitted well, the summed list's otherwise.
TEST(ValuesToUse, TheFitWhereItIsGoodTheSummedListOtherwise) {
  struct Case {
    const char* name;
    void (*spoil)(PeakRow&);
    ValuesFrom expected;
  };
  const Case cases[] = {
      {"a good fit", [](PeakRow&) {}, ValuesFrom::fit},
      {"the fit off",
       [](PeakRow& r) {
         const PeakRow off;
         r.fit_centroid_ch = off.fit_centroid_ch;
         r.fit_centroid_sigma_ch = off.fit_centroid_sigma_ch;
         r.fit_fwhm_ch = off.fit_fwhm_ch;
         r.fit_area_counts = off.fit_area_counts;
         r.fit_area_sigma_counts = off.fit_area_sigma_counts;
         r.fit_chi2_reduced = off.fit_chi2_reduced;
         r.fit_left_ch = off.fit_left_ch;
         r.fit_right_ch = off.fit_right_ch;
       },
       ValuesFrom::summed},
      {"a note on the region", [](PeakRow& r) { r.fit_note = "the fit failed: x"; },
       ValuesFrom::summed},
      // 40 channels: 3 standard deviations of the reduced chi2 are 0.67.
      {"chi2 at the bound", [](PeakRow& r) { r.fit_chi2_reduced = 1.66; }, ValuesFrom::fit},
      {"chi2 past the bound", [](PeakRow& r) { r.fit_chi2_reduced = 1.68; }, ValuesFrom::summed},
      {"chi2 not known", [](PeakRow& r) { r.fit_chi2_reduced = NaN; }, ValuesFrom::summed},
      {"no area sigma", [](PeakRow& r) { r.fit_area_sigma_counts = NaN; }, ValuesFrom::summed},
      {"area sigma zero", [](PeakRow& r) { r.fit_area_sigma_counts = 0.0; }, ValuesFrom::summed},
      {"centroid sigma infinite", [](PeakRow& r) { r.fit_centroid_sigma_ch = Inf; },
       ValuesFrom::summed},
      {"no fitted width", [](PeakRow& r) { r.fit_fwhm_ch = NaN; }, ValuesFrom::summed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeakRow row = fitted_row();
    c.spoil(row);
    EXPECT_EQ(values_from(row), c.expected);
    const bool fit = c.expected == ValuesFrom::fit;
    EXPECT_EQ(area_to_use(row).value, fit ? row.fit_area_counts : row.net_area_counts);
    EXPECT_EQ(centroid_to_use(row).value, fit ? row.fit_centroid_ch : row.centroid_ch);
    EXPECT_EQ(energy_to_use(row), fit ? row.fit_energy_kev : row.energy_kev);
  }
  const PeakRow good = fitted_row();
  EXPECT_EQ(values_from_name(values_from(good)), "fit");
  EXPECT_EQ(centroid_to_use(good).sigma, 0.06);
  EXPECT_DOUBLE_EQ(significance_to_use(good), 1000.0 / 35.0);
  // The summed centroid's sigma: a Gaussian's mean, (FWHM / 2.3548) / sqrt(area).
  PeakRow summed = good;
  summed.fit_note = "x";
  EXPECT_DOUBLE_EQ(centroid_to_use(summed).sigma, 4.0 / 2.3548 / 30.0);
  EXPECT_EQ(significance_to_use(summed), 22.5);
  summed.net_area_counts = 0.0;
  EXPECT_TRUE(std::isnan(centroid_to_use(summed).sigma));
}

// The rates follow the area to use; a list without a live time keeps them unknown.
TEST(ValuesToUse, RatesComeFromTheAreaToUse) {
  PeakList list;
  list.live_time_s = 100.0;
  PeakRow summed = fitted_row();
  summed.fit_note = "the region is wider than a fit takes (2000 channels)";
  summed.rate_cps = 9.0;
  list.rows = {fitted_row(), summed};
  list.below_threshold = {fitted_row()};
  take_fitted_rates(list);
  EXPECT_DOUBLE_EQ(list.rows[0].rate_cps, 10.0);
  EXPECT_DOUBLE_EQ(list.rows[0].rate_sigma_cps, 0.35);
  EXPECT_EQ(list.rows[1].rate_cps, 9.0);
  EXPECT_DOUBLE_EQ(list.below_threshold[0].rate_cps, 10.0);
  list.live_time_s = NaN;
  list.rows = {fitted_row()};
  take_fitted_rates(list);
  EXPECT_TRUE(std::isnan(list.rows[0].rate_cps));
}
