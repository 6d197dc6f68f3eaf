// The peak list's stages one at a time, on constructed spectra and entries, and the option rules
// every front end shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "../src/library_candidates.hpp"
#include "morvexcalc_analysis/option_rules.hpp"
#include "morvexcalc_analysis/peak_stages.hpp"

namespace {

using morvex::PeakEntry;
using namespace morvex::analysis;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Line {
  double area, centre, fwhm;
};
// Library channels (8192) of a flat background and Gaussian lines, their counts exact.
std::vector<int32_t> library_counts(double background, const std::vector<Line>& lines) {
  std::vector<int32_t> counts(8192);
  for (size_t ch = 0; ch < counts.size(); ++ch) {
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

// A search over `counts` as find_peak_list sets one up: summing `rebin` input channels, the
// detector's FWHM known (input channels), the scan over every filled channel.
struct Search {
  morvex::io::SpectrumRecord record;
  std::vector<int32_t> counts;
  SearchSettings settings;
  std::unique_ptr<morvex::Library> lib = std::make_unique<morvex::Library>();
  Search(std::vector<int32_t> library, double fwhm_ch, int64_t rebin = 1, int32_t filled = 8192)
      : counts(std::move(library)) {
    record.counts.assign(static_cast<size_t>(filled) * static_cast<size_t>(rebin), 0.0);
    settings.rebin = rebin;
    settings.filter = 1;
    settings.detector_fwhm_ch = fwhm_ch;
    settings.fwhm_at_ch = 1000.0;
    settings.fwhm_source = FwhmSource::option;
    set_scan_range(settings, filled);
    lib->send_spectrum(counts);
  }
  SearchContext context(std::vector<double> calibration = {}) const {
    return {record, settings, {settings.rebin, 0}, counts, 8192, 100.0, std::move(calibration)};
  }
};

TEST(PeakStages, ScanThenMakeRowsGivesOneSoundRowPerLineByCentroid) {
  Search s(library_counts(50.0, {{20000, 3000.0, 4.0}, {8000, 1200.0, 4.0}}), 4.0);
  const SearchContext context = s.context({10.0, 0.5});
  const Scan scan = scan_spectrum(*s.lib, context);
  // The scan releases its first run's candidate unanalysed; the stage analyses it.
  EXPECT_EQ(scan.found, 1);
  EXPECT_EQ(scan.library_table.size(), 1u);
  ASSERT_EQ(scan.entries.size(), 2u);
  const MadeRows made = make_rows(context, scan.entries);
  std::vector<RejectedEntry> merged;
  const std::vector<PeakRow> rows = merge_rows(made.rows, merged);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NEAR(rows[0].centroid_ch, 1200.0, 0.2);
  EXPECT_NEAR(rows[1].centroid_ch, 3000.0, 0.2);
  EXPECT_NEAR(rows[1].net_area_counts, 20000.0, 400.0);
  EXPECT_NEAR(rows[1].rate_cps, rows[1].net_area_counts / 100.0, 1e-9);
  EXPECT_NEAR(rows[1].energy_kev, 10.0 + 0.5 * rows[1].centroid_ch, 1e-9);
  EXPECT_NEAR(rows[1].fwhm_kev, 0.5 * rows[1].fwhm_ch, 1e-9);
}

TEST(PeakStages, MakeRowsRejectsUnsoundEntriesAndKeepsTentativeOnes) {
  Search s(library_counts(50.0, {{20000, 3000.0, 4.0}}), 4.0);
  const SearchContext context = s.context();
  const PeakEntry line{3000.0, 20000.0, 500.0, 150.0, 4.0, 2993, 3007};
  // The library found no width here, and the counts show no line either.
  const PeakEntry no_width{6000.0, 20000.0, 500.0, 150.0, 0.0, 5993, 6007};
  // Its own region holds only the flat background: a line of a multiplet at most.
  const PeakEntry flat{5000.0, 300.0, 500.0, 50.0, 4.0, 4993, 5007};
  const std::vector<PeakEntry> entries{flat, no_width, line};
  const MadeRows made = make_rows(context, entries);
  ASSERT_EQ(made.rows.size(), 2u);
  EXPECT_EQ(made.rows[0].multiplet, 1);  // by centroid: the line first
  EXPECT_EQ(made.rows[1].multiplet, 0);  // tentative
  ASSERT_EQ(made.rejected.size(), 1u);
  EXPECT_EQ(made.rejected[0].reasons.front(), RejectReason::fwhm_not_positive);
}

TEST(PeakStages, AnEntryTheLibraryCouldNotAnalyseIsReadFromTheCountsWhereTheyShowALine) {
  // A narrow line beside a stronger one: the library finds its position but no width; the
  // channels just beside it lie on the stronger line's flank, the valley a little further.
  Search s(library_counts(100.0, {{60000, 3000.0, 3.0}, {20000, 3008.0, 2.0}}), 3.0);
  s.settings.fwhm_at_ch = 3000.0;
  const SearchContext context = s.context();
  const PeakEntry failed{3008.2, 0.0, 5000.0, 0.0, 0.0, 3008, 3008};
  const MadeRows made = make_rows(context, std::vector<PeakEntry>{failed});
  ASSERT_EQ(made.rows.size(), 1u);
  const PeakRow& row = made.rows[0];
  EXPECT_EQ(row.fwhm_from, PeakRow::WidthFrom::counts);
  EXPECT_NEAR(row.centroid_ch, 3008.0, 0.3);
  // Its width from the counts above the valleys: the stronger line's tail under the valley
  // narrows it, within a factor 2.
  EXPECT_GT(row.fwhm_ch, 1.0);
  EXPECT_LT(row.fwhm_ch, 4.0);
  EXPECT_NEAR(row.net_area_counts, 20000.0, 3000.0);
  EXPECT_TRUE(std::isnan(row.gauss_area_counts));
}

TEST(PeakStages, SeparateMaximaSplitOnlyARegionThatStandsAlone) {
  // Two narrow lines in one region at 2000; one region at 4000 that touches another.
  const auto counts = library_counts(
      200.0, {{3000, 2000.0, 1.0}, {3000, 2004.0, 1.0}, {5000, 4000.0, 1.0}, {5000, 4004.0, 1.0}});
  Search s(counts, 2.0);
  const SearchContext context = s.context();
  PeakRow alone;
  alone.library_left = 1994;
  alone.library_right = 2010;
  alone.gauss_area_counts = 6000.0;
  PeakRow first = alone;
  first.library_left = 3994;
  first.library_right = 4010;
  PeakRow touching = first;
  touching.library_left = 4012;  // its edge channels lie in the other's region
  touching.library_right = 4020;
  std::vector<TaggedRow> rows = tag_rows({alone, first, touching});
  split_separate_maxima(context, rows);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].row.origin, PeakRow::Origin::separate_maximum);
  EXPECT_NEAR(rows[0].row.centroid_ch, 2000.0, 0.2);
  EXPECT_EQ(rows[0].line, 0);
  EXPECT_EQ(rows[1].row.origin, PeakRow::Origin::scan);  // not alone: left as it is
  EXPECT_EQ(rows[3].line, -1);                           // the second maximum, added
  EXPECT_NEAR(rows[3].row.centroid_ch, 2004.0, 0.2);
  EXPECT_NEAR(rows[0].row.gauss_area_counts + rows[3].row.gauss_area_counts, 6000.0, 1e-6);
}

TEST(PeakStages, TheSensitiveScanAddsAWeakLineAtNoListedLineOnly) {
  // A strong line and a weak one that the scan at the full factor leaves out.
  const auto counts = library_counts(400.0, {{40000, 2000.0, 3.0}, {400, 3000.0, 3.0}});
  Search s(counts, 3.0);
  s.settings.fwhm_at_ch = 3000.0;  // the detector's width holds there
  s.settings.factor = 5.0;
  const SearchContext context = s.context();
  Scan scan = scan_spectrum(*s.lib, context);
  const MadeRows made = make_rows(context, scan.entries);
  std::vector<RejectedEntry> merged;
  std::vector<TaggedRow> rows = tag_rows(merge_rows(made.rows, merged));
  ASSERT_EQ(rows.size(), 1u);
  s.settings.factor = 4.0;  // the weak line stands 4 to 5 deviations above the background
  add_sensitive_rows(*s.lib, *scan.table, s.context(), rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].row.origin, PeakRow::Origin::sensitive_scan);
  EXPECT_NEAR(rows[1].row.centroid_ch, 3000.0, 0.5);
  EXPECT_EQ(rows[1].line, -1);
  // Both lines listed now: nothing more to add.
  add_sensitive_rows(*s.lib, *scan.table, s.context(), rows);
  EXPECT_EQ(rows.size(), 2u);
}

TEST(PeakStages, SettleMultipletsSetsAsideLinesThatHoldNoCountsOfTheirOwn) {
  const auto counts = library_counts(100.0, {{10000, 1000.0, 4.0}, {10000, 1020.0, 4.0}});
  Search s(counts, 4.0, 2, 4096);
  const SearchContext context = s.context();
  const auto row_at = [&](double centre, int32_t left, int32_t right, double gauss) {
    PeakRow r;
    r.library_centroid_ch = centre;
    r.centroid_ch = context.map.input_position(centre);
    r.fwhm_ch = 8.0;
    r.rebin = 2;
    r.library_left = left;
    r.library_right = right;
    r.gauss_area_counts = gauss;
    r.gauss_area_sigma_counts = std::sqrt(gauss);
    return r;
  };
  // A claimed line between the two whose Gaussian area its share of the counts cannot hold, and
  // one far from any counts above the background.
  std::vector<PeakRow> rows{row_at(1000.0, 993, 1007, 10000.0), row_at(1010.0, 1006, 1012, 90000.0),
                            row_at(1020.0, 1011, 1027, 10000.0), row_at(3000.0, 2993, 3007, 50.0)};
  const auto set_aside = settle_multiplets(context, rows);
  ASSERT_EQ(set_aside.size(), 4u);
  EXPECT_FALSE(set_aside[0]);
  EXPECT_EQ(set_aside[1], RejectReason::area_above_gross);
  EXPECT_FALSE(set_aside[2]);
  EXPECT_EQ(set_aside[3], RejectReason::summed_area_not_positive);
  EXPECT_NEAR(rows[0].net_area_counts, 10000.0, 300.0);
  EXPECT_NEAR(rows[2].net_area_counts, 10000.0, 300.0);
  // Spans in input channel boundaries: library channel 993 holds input channels 1986 and 1987.
  EXPECT_EQ(rows[0].area_from, 1985.5);
}

TEST(PeakStages, KeepRangeKeepsRowsByCentroidAndTheirMergedEntries) {
  PeakList list;
  std::vector<PeakRow> rows(3);
  rows[0].centroid_ch = 100.0;
  rows[1].centroid_ch = 200.0;
  rows[2].centroid_ch = 300.0;
  const std::vector<std::optional<RejectReason>> set_aside{std::nullopt, std::nullopt,
                                                           RejectReason::area_above_gross};
  std::vector<RejectedEntry> merged{{{}, 101.0, {RejectReason::merged}, 0, 1},
                                    {{}, 199.0, {RejectReason::merged}, 1, 1},
                                    {{}, 301.0, {RejectReason::merged}, 2, 1}};
  keep_range(list, rows, set_aside, merged, 150.0, 1000.0);
  ASSERT_EQ(list.rows.size(), 1u);
  EXPECT_EQ(list.rows[0].centroid_ch, 200.0);
  EXPECT_EQ(list.outside_range, 1);
  // The set-aside line and the entry merged into it carry its reason; the entry merged into the
  // row outside the range is not part of the answer.
  ASSERT_EQ(list.rejected.size(), 3u);
  EXPECT_EQ(list.rejected[0].centroid_ch, 300.0);
  EXPECT_EQ(list.rejected[1].merged_into, 0);
  EXPECT_EQ(list.rejected[2].reasons, std::vector<RejectReason>{RejectReason::area_above_gross});
}

TEST(PeakStages, OrderRowsMovesMergedEntriesWithTheirRows) {
  std::vector<TaggedRow> rows(3);
  rows[0] = {PeakRow{}, 0};
  rows[0].row.centroid_ch = 300.0;
  rows[1] = {PeakRow{}, 1};
  rows[1].row.centroid_ch = 100.0;
  rows[2] = {PeakRow{}, -1};
  rows[2].row.centroid_ch = 200.0;
  std::vector<RejectedEntry> merged{{{}, 301.0, {RejectReason::merged}, 0, 1}};
  const std::vector<PeakRow> ordered = order_rows(rows, 2, merged);
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].centroid_ch, 100.0);
  EXPECT_EQ(merged[0].merged_into, 2);
}

TEST(OptionRules, EachOptionRefusesWhatBreaksItsRule) {
  struct Case {
    Option option;
    double value;
    bool accepted;
  };
  const std::vector<Case> numbers = {
      {Option::factor, 4.0, true},
      {Option::factor, 0.01, true},
      {Option::factor, NaN, false},
      {Option::factor, -5.0, false},
      {Option::factor, 1001.0, false},
      {Option::fwhm_ch, 0.05, false},
      {Option::fwhm_ch, 3.0, true},
      {Option::live_time_s, -1.0, false},
      {Option::live_time_s, 0.0, false},
      {Option::live_time_s, 1e-3, true},
      {Option::live_time_s, HUGE_VAL, false},
  };
  for (const Case& c : numbers) {
    if (c.accepted) {
      EXPECT_NO_THROW(check_number(c.option, c.value)) << option_name(c.option) << " " << c.value;
    } else {
      try {
        check_number(c.option, c.value);
        ADD_FAILURE() << option_name(c.option) << " " << c.value << " accepted";
      } catch (const OptionError& e) {
        EXPECT_EQ(e.option, c.option);
        EXPECT_EQ(e.requirement, requirement(c.option));
      }
    }
  }
  EXPECT_THROW(check_integer(Option::filter, 6), OptionError);
  EXPECT_THROW(check_integer(Option::offset, -1), OptionError);
  EXPECT_THROW(check_integer(Option::rebin, REBIN_HIGHEST + 1), OptionError);
  EXPECT_NO_THROW(check_integer(Option::rebin, 0));
  EXPECT_THROW(check_calibration(std::vector<double>{0.0, NaN}), OptionError);
  EXPECT_THROW(check_calibration(std::vector<double>{0.0, 0.0}), OptionError);
  EXPECT_THROW(check_calibration(std::vector<double>{1.0}), OptionError);
  EXPECT_NO_THROW(check_calibration(std::vector<double>{0.5, 0.2}));
  EXPECT_THROW(check_range(500, 100), OptionError);
  EXPECT_THROW(check_range(100, 100), OptionError);
  EXPECT_NO_THROW(check_range(std::nullopt, 100));
  try {
    check_number(Option::factor, NaN);
  } catch (const OptionError& e) {
    EXPECT_STREQ(e.what(), "factor nan: must be a finite number from 0.01 to 1000");
  }
}

TEST(OptionRules, ThePeakListRefusesOptionsItCannotApply) {
  morvex::io::SpectrumRecord record;
  record.counts.assign(1024, 10.0);
  auto lib = std::make_unique<morvex::Library>();
  PeakListOptions factor;
  factor.factor = -5.0;
  EXPECT_THROW(find_peak_list(*lib, record, factor), OptionError);
  PeakListOptions offset;
  offset.offset = 1024;
  EXPECT_THROW(find_peak_list(*lib, record, offset), OptionError);
  PeakListOptions calibration;
  calibration.calibration = std::vector<double>{0.0, NaN};
  EXPECT_THROW(find_peak_list(*lib, record, calibration), OptionError);
}

TEST(PeakListNotes, NothingFoundSaysWhatWasSearchedAndWhatToTry) {
  morvex::io::SpectrumRecord record;
  record.counts.assign(1024, 10.0);
  auto lib = std::make_unique<morvex::Library>();
  const PeakList list = find_peak_list(*lib, record);
  ASSERT_TRUE(list.rows.empty());
  ASSERT_TRUE(list.nothing_found);
  EXPECT_EQ(list.nothing_found->code, NoteCode::nothing_found);
  EXPECT_EQ(list.nothing_found->text.find("--"), std::string::npos);
  const auto value = [&](const std::string& name) {
    for (const auto& [n, v] : list.nothing_found->values)
      if (n == name) return v;
    return FieldValue{};
  };
  EXPECT_EQ(value("last_input_ch"), FieldValue{int64_t{1024 - 1 - SCAN_MARGIN}});
  EXPECT_EQ(value("rebin"), FieldValue{int64_t{1}});
  EXPECT_EQ(list.nothing_found->try_next.front(), Setting::fwhm);
}

}  // namespace

namespace {

// An earlier scan stands for the stage's own only where it is the same scan: the same channels,
// filter and factor, and stopped short of its room (so it ran to the last channel). A marked
// entry shows which was taken.
TEST(PeakStages, ScanTakesAnEarlierScanOnlyWhereItIsTheSameScan) {
  Search s(library_counts(50.0, {{20000, 3000.0, 4.0}, {8000, 1200.0, 4.0}}), 4.0);
  const SearchContext context = s.context();
  const Scan own = scan_spectrum(*s.lib, context);
  const SearchSettings& settings = context.settings;
  const morvex::PeakSearchParams same{
      static_cast<double>(settings.filter), static_cast<double>(settings.first_library_ch),
      static_cast<double>(settings.last_library_ch), 400.0, settings.factor};
  const auto earlier_with = [&](morvex::PeakSearchParams params) {
    LibraryScan earlier{params, own.found, own.library_table};
    earlier.entries.at(0).net_area = -123.0;  // the mark
    return earlier;
  };
  struct Case {
    const char* what;
    morvex::PeakSearchParams params;
    bool taken;
  };
  morvex::PeakSearchParams other_filter = same, other_factor = same, other_last = same,
                           out_of_room = same;
  other_filter.filter_type += 1.0;
  other_factor.factor *= 0.75;
  other_last.last_channel -= 1.0;
  out_of_room.max_peaks = static_cast<double>(own.found);
  const Case cases[] = {{"the same scan", same, true},
                        {"another filter", other_filter, false},
                        {"another factor", other_factor, false},
                        {"another last channel", other_last, false},
                        {"a scan that filled its room", out_of_room, false}};
  for (const Case& c : cases) {
    const LibraryScan earlier = earlier_with(c.params);
    const Scan scan = scan_spectrum(*s.lib, context, &earlier);
    ASSERT_EQ(scan.library_table.size(), own.library_table.size()) << c.what;
    EXPECT_EQ(scan.library_table[0].net_area == -123.0, c.taken) << c.what;
    // The rest of the stage is the same either way: the first run's candidate analysed.
    EXPECT_EQ(scan.entries.size(), own.entries.size()) << c.what;
  }
}

TEST(PeakStages, ChainedAnalysesAreTheLibrarysAnalysesOfEachCandidate) {
  // Lines on a sloping background, some close enough to share their flanks.
  std::vector<int32_t> counts = library_counts(
      30.0, {{20000, 900.0, 3.0}, {6000, 912.0, 3.0}, {900, 2500.0, 4.0}, {50000, 4000.0, 5.0}});
  for (size_t ch = 0; ch < counts.size(); ++ch) counts[ch] += static_cast<int32_t>(ch / 200);
  Search s(counts, 3.0);
  const SearchContext context = s.context();
  const Scan scan = scan_spectrum(*s.lib, context);
  ASSERT_GE(scan.library_table.size(), 3u);
  const auto bits = [](const PeakEntry& e) {
    return std::vector<uint64_t>{
        std::bit_cast<uint64_t>(e.centroid),   std::bit_cast<uint64_t>(e.net_area),
        std::bit_cast<uint64_t>(e.background), std::bit_cast<uint64_t>(e.net_sigma),
        std::bit_cast<uint64_t>(e.fwhm),       static_cast<uint64_t>(e.left_edge),
        static_cast<uint64_t>(e.right_edge)};
  };
  // The scan's own candidates backwards, their neighbours, a repeat and channels beside any line.
  std::vector<int32_t> channels;
  std::vector<const PeakEntry*> scanned;
  for (auto e = scan.library_table.rbegin(); e != scan.library_table.rend(); ++e) {
    channels.push_back(static_cast<int32_t>(morvex::analysis::detail::analysed_channel(*e)));
    scanned.push_back(&*e);
  }
  const size_t own = channels.size();
  for (size_t k = 0; k < own; ++k) channels.push_back(channels[k] + (k % 2 == 0 ? 1 : -1));
  channels.insert(channels.end(), {channels[0], 100, 7000, 901});
  const auto& settings = context.settings;
  // Tables with room for many calls and for so few that the chain must make room as it goes.
  for (const size_t room : {size_t{400}, size_t{5}}) {
    morvex::PeakTableStorage table(room);
    std::vector<std::optional<PeakEntry>> one_by_one;
    for (const int32_t p : channels)
      one_by_one.push_back(morvex::analysis::detail::analyse_candidate(
          *s.lib, table, p, settings.filter, settings.factor));
    const auto chained = morvex::analysis::detail::analyse_candidates(
        *s.lib, table, channels, settings.filter, settings.factor);
    ASSERT_EQ(chained.size(), channels.size());
    for (size_t k = 0; k < channels.size(); ++k) {
      ASSERT_TRUE(chained[k] && one_by_one[k]) << "channel " << channels[k] << ", room " << room;
      EXPECT_EQ(bits(*chained[k]), bits(*one_by_one[k])) << "channel " << channels[k];
      if (k < own) {
        EXPECT_EQ(bits(*chained[k]), bits(*scanned[k])) << "channel " << channels[k];
      }
    }
  }
}

}  // namespace

namespace {

TEST(HeaderValues, AShapeCalibrationIsUsedOnlyWhereTheCountsAgree) {
  const auto counts = library_counts(30.0, {{30000, 1000.0, 4.0},
                                            {20000, 2000.0, 4.0},
                                            {25000, 3000.0, 4.0},
                                            {15000, 4000.0, 4.0},
                                            {20000, 5000.0, 4.0},
                                            {10000, 6000.0, 4.0}});
  struct Case {
    const char* name;
    std::vector<double> shape;
    FwhmSource expected;
  };
  const std::vector<Case> cases = {
      {"agrees", {4.2}, FwhmSource::file},
      {"a factor 3 too wide", {12.0}, FwhmSource::measured},
      {"lines wider than the spectrum", {7.6e7}, FwhmSource::measured},
      {"negative at the spectrum's end", {4.0, -0.001}, FwhmSource::measured},
  };
  for (const Case& c : cases) {
    morvex::io::SpectrumRecord record;
    record.counts.assign(counts.begin(), counts.end());
    record.fwhm_calibration = c.shape;
    auto lib = std::make_unique<morvex::Library>();
    const PeakList list = find_peak_list(*lib, record);
    EXPECT_EQ(list.settings.fwhm_source, c.expected) << c.name;
    const bool noted = std::any_of(list.warnings.begin(), list.warnings.end(), [](const Note& n) {
      return n.code == NoteCode::header_value_ignored && !n.values.empty() &&
             n.values.front().second == FieldValue{std::string("fwhm_calibration")};
    });
    EXPECT_EQ(noted, c.expected != FwhmSource::file) << c.name;
    EXPECT_NEAR(list.settings.detector_fwhm_ch, 4.0, 0.5) << c.name;
    EXPECT_EQ(list.rows.size(), 6u) << c.name;
  }
}

TEST(HeaderValues, ImplausibleLiveTimesAndCalibrationsAreIgnoredWithANote) {
  const auto counts = library_counts(30.0, {{30000, 1000.0, 4.0}});
  struct Case {
    const char* name;
    double live_time_s;
    std::vector<double> calibration;
    bool rates, energies;
  };
  const std::vector<Case> cases = {
      {"plausible", 100.0, {1.0, 0.5}, true, true},
      {"a live time of 1e-300 s", 1e-300, {1.0, 0.5}, false, true},
      {"an energy calibration that falls", 100.0, {3000.0, -0.5}, true, false},
      {"an energy calibration that turns over", 100.0, {0.0, 1.0, -0.001}, true, false},
  };
  for (const Case& c : cases) {
    morvex::io::SpectrumRecord record;
    record.counts.assign(counts.begin(), counts.end());
    record.live_time_s = c.live_time_s;
    record.energy_calibration = c.calibration;
    auto lib = std::make_unique<morvex::Library>();
    const PeakList list = find_peak_list(*lib, record);
    ASSERT_EQ(list.rows.size(), 1u) << c.name;
    EXPECT_EQ(std::isfinite(list.rows[0].rate_cps), c.rates) << c.name;
    EXPECT_EQ(std::isfinite(list.rows[0].energy_kev), c.energies) << c.name;
    const auto ignored =
        std::count_if(list.warnings.begin(), list.warnings.end(),
                      [](const Note& n) { return n.code == NoteCode::header_value_ignored; });
    EXPECT_EQ(ignored, c.rates && c.energies ? 0 : 1) << c.name;
  }
}

}  // namespace

namespace {

// The threshold channel by counting is the one by selection, on spectra whose median and first
// channels sit where the walk's shortcuts could go wrong: a slow rise (more records than the
// walk tests), zeros and negative counts, a median whose tenth lands on a count exactly, one
// filled channel, and spikes before the threshold.
TEST(PeakStages, ThresholdChannelByCountingIsTheOneBySelection) {
  std::vector<std::pair<const char*, std::vector<int32_t>>> cases;
  std::vector<int32_t> rise(8192);
  for (size_t ch = 0; ch < rise.size(); ++ch) rise[ch] = static_cast<int32_t>(ch / 4);
  cases.emplace_back("a slow rise", rise);
  std::vector<int32_t> step(8192, 0);
  for (size_t ch = 300; ch < step.size(); ++ch) step[ch] = 50;
  step[10] = -7;
  step[20] = 4;  // below a tenth of the median of 50
  step[30] = 5;  // a tenth exactly
  cases.emplace_back("zeros, a negative count, a count at a tenth of the median", step);
  cases.emplace_back("all zero", std::vector<int32_t>(8192, 0));
  std::vector<int32_t> spikes(8192, 1000);
  for (size_t ch = 0; ch < 40; ++ch) spikes[ch] = static_cast<int32_t>((ch * 37) % 120);
  cases.emplace_back("spikes before the threshold", spikes);
  std::vector<int32_t> huge(8192, 2000000000);
  huge[0] = 199999999;
  huge[1] = 200000000;
  cases.emplace_back("counts near the top of the range", huge);
  for (const auto& [what, counts] : cases) {
    for (const int32_t filled : {1, 2, 301, 4096, 8192}) {
      EXPECT_EQ(morvex::analysis::detail::threshold_channel(counts, filled),
                morvex::analysis::detail::threshold_channel_by_selection(counts, filled))
          << what << ", " << filled << " channels filled";
    }
  }
  // Seeded noise of every size of spectrum: the two agree channel for channel.
  uint64_t state = 0x5EED;
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<int32_t> counts(8192);
    for (int32_t& c : counts) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<int32_t>((state >> 33) % static_cast<uint64_t>(1 + trial * 3)) - trial % 5;
    }
    const auto filled = static_cast<int32_t>(1 + (state >> 20) % 8192);
    EXPECT_EQ(morvex::analysis::detail::threshold_channel(counts, filled),
              morvex::analysis::detail::threshold_channel_by_selection(counts, filled))
        << "trial " << trial;
  }
}

}  // namespace

namespace {

std::string long_words(Setting s) {
  return "long-" + std::string(setting_name(s));
}
std::string short_words(Setting s) {
  return "short-" + std::string(setting_name(s));
}

TEST(PeakListNotes, EachFrontEndsWordsJoinTheNotesSentence) {
  const Note summed{NoteCode::channels_summed, "summed", {}, {Setting::rebin, Setting::fwhm}};
  EXPECT_EQ(note_with_settings(summed, long_words, short_words),
            "summed (short-rebin or short-fwhm choose otherwise)");
  const Note none{NoteCode::nothing_found,
                  "no line found",
                  {},
                  {Setting::fwhm, Setting::rebin, Setting::lower_factor}};
  EXPECT_EQ(note_with_settings(none, long_words, short_words),
            "no line found. Try long-fwhm, long-rebin, or long-lower_factor");
  const Note header{NoteCode::header_value_ignored, "ignored", {}, {Setting::fwhm}};
  EXPECT_EQ(note_with_settings(header, long_words, short_words), "ignored; try long-fwhm");
  const Note plain{NoteCode::library_fit, "rounded", {}, {}};
  EXPECT_EQ(note_with_settings(plain, long_words, short_words), "rounded");
}

}  // namespace
