// Nuclide hints on peak lists built from the line library's own lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "morvexcalc_analysis/identification.hpp"

namespace {

using namespace morvex::analysis;

// Peaks of the sources' lines on an HPGe-like detector (FWHM 1 to 2.5 keV; significance from an
// area that falls with energy), lines weaker than min_pct dropped, plus random extra peaks.
std::vector<IdentifiedPeak> peaks_of(const std::vector<std::string>& sources, double min_pct,
                                     int extras, double fwhm_at_662 = 1.6) {
  std::vector<IdentifiedPeak> peaks;
  for (const ReferenceLine& l : lines_of_sources(line_library(), sources)) {
    if (l.intensity_pct < min_pct) continue;
    const double area = 5e4 * l.intensity_pct / 100.0 * std::pow(l.energy_kev / 200.0, -0.8);
    peaks.push_back(
        {l.energy_kev + 0.1, fwhm_at_662 * std::sqrt(l.energy_kev / 662.0), std::sqrt(area)});
  }
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> anywhere(50.0, 2500.0);
  for (int i = 0; i < extras; ++i) peaks.push_back({anywhere(rng), 1.8, 6.0});
  std::sort(peaks.begin(), peaks.end(), [](const IdentifiedPeak& a, const IdentifiedPeak& b) {
    return a.energy_kev < b.energy_kev;
  });
  return peaks;
}

struct Case {
  std::vector<std::string> sources;
  std::vector<std::string> first;  // any of these ranks first
  int extras;
};

TEST(Identification, TheMeasuredSourceRanksFirst) {
  const Case cases[] = {
      {{"Cs-137"}, {"Cs-137"}, 5},   {{"Co-60"}, {"Co-60"}, 5},
      {{"Ba-133"}, {"Ba-133"}, 8},   {{"Eu-152"}, {"Eu-152"}, 8},
      {{"Am-241"}, {"Am-241"}, 3},   {{"I-131"}, {"I-131"}, 5},
      {{"Cs-134"}, {"Cs-134"}, 5},   {{"Ir-192"}, {"Ir-192"}, 5},
      {{"Ag-110m"}, {"Ag-110m"}, 5}, {{"Th-232"}, {"Th-232"}, 5},
      {{"U-238"}, {"U-238"}, 5},     {{"K-40", "U-238", "Th-232"}, {"K-40", "U-238", "Th-232"}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sources.front());
    const auto candidates = identify(line_library(), peaks_of(c.sources, 1.0, c.extras), {});
    ASSERT_FALSE(candidates.empty());
    EXPECT_NE(std::find(c.first.begin(), c.first.end(), candidates.front().nuclide), c.first.end())
        << "first: " << candidates.front().nuclide << " " << candidates.front().score;
  }
}

TEST(Identification, SeriesCountTogetherAndHintsNameTheMember) {
  const auto peaks = peaks_of({"Th-232", "Cs-137"}, 2.0, 0);
  const auto candidates = identify(line_library(), peaks, {});
  ASSERT_GE(candidates.size(), 2u);
  for (const Candidate& c : candidates) {
    EXPECT_NE(c.nuclide, "Tl-208");  // a member never stands as a candidate of its own
    EXPECT_NE(c.nuclide, "Ac-228");
  }
  const auto hints = nuclide_hints(candidates, peaks.size());
  const std::pair<double, const char*> expected[] = {
      {2614.511, "Tl-208"}, {911.204, "Ac-228"}, {238.632, "Pb-212"}, {661.657, "Cs-137"}};
  for (const auto& [kev, nuclide] : expected) {
    size_t found = 0;
    for (size_t i = 0; i < peaks.size(); ++i)
      if (std::fabs(peaks[i].energy_kev - kev) < 0.5) {
        EXPECT_EQ(hints[i], nuclide) << kev;
        ++found;
      }
    EXPECT_EQ(found, 1u) << kev;
  }
}

TEST(Identification, AStrongLineThatIsMissingCountsAgainst) {
  // 1173 keV alone, strong: Co-60 would show 1332 keV as strongly.
  std::vector<IdentifiedPeak> peaks = {{1173.3, 1.9, 80.0}, {661.7, 1.6, 60.0}};
  const auto candidates = identify(line_library(), peaks, {});
  for (const Candidate& c : candidates) EXPECT_NE(c.nuclide, "Co-60");
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front().nuclide, "Cs-137");
  // Weak peaks below the significance floor identify nothing.
  EXPECT_TRUE(identify(line_library(), {{661.7, 1.6, 2.0}}, {}).empty());
  // Lines outside the spectrum's range neither count nor count against.
  IdentifyOptions low;
  low.energy_max_kev = 1200;
  std::vector<IdentifiedPeak> only_1173 = {{1173.3, 1.9, 80.0}};
  const auto in_range = identify(line_library(), only_1173, low);
  ASSERT_FALSE(in_range.empty());
  EXPECT_EQ(in_range.front().nuclide, "Co-60");
}

// Coincidences a spectroscopist strikes out: a nuclide whose strongest line in range is absent
// (U-235 without 185.7 keV, Na-22 without its 511 keV annihilation line) is no hint, and a
// scintillator's backscatter peak (184 keV beside Cs-137's 661.7 keV) is no line of its own.
TEST(Identification, NoHintWithoutTheNuclidesStrongestLine) {
  struct Coincidence {
    const char* what;
    std::vector<IdentifiedPeak> peaks;
    const char* not_a_hint;
  };
  const Coincidence cases[] = {
      {"U-235's weaker lines alone",
       {{143.76, 1.1, 30.0}, {163.36, 1.1, 20.0}, {205.3, 1.2, 20.0}, {661.7, 1.6, 200.0}},
       "U-235"},
      {"Na-22's 1274.5 keV without 511 keV", {{1274.5, 2.0, 60.0}, {661.7, 1.6, 200.0}}, "Na-22"},
      {"a NaI backscatter peak at U-235's 185.7 keV",
       {{184.3, 20.0, 40.0}, {661.7, 46.0, 300.0}, {32.0, 8.0, 50.0}},
       "U-235"},
  };
  for (const Coincidence& c : cases) {
    SCOPED_TRACE(c.what);
    const auto candidates = identify(line_library(), c.peaks, {});
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.front().nuclide, "Cs-137");
    for (const Candidate& candidate : candidates) EXPECT_NE(candidate.nuclide, c.not_a_hint);
  }
}

// The evidence of a candidate: each line's expected rate from the strongest matched line and the
// intensities, and the found rate of the peak it matched.
TEST(Identification, LinesCarryExpectedAndFoundRates) {
  // Co-60 at 2 cps in 1332.5 keV; 1173.2 keV found at 2.1 cps (expected 2 x 99.85 / 99.98).
  std::vector<IdentifiedPeak> peaks = {{1173.3, 1.9, 90.0, 2100.0, 2.1},
                                       {1332.5, 2.0, 85.0, 2000.0, 2.0}};
  const auto candidates = identify(line_library(), peaks, {});
  ASSERT_FALSE(candidates.empty());
  const Candidate& co = candidates.front();
  ASSERT_EQ(co.nuclide, "Co-60");
  ASSERT_EQ(co.matched.size(), 2u);
  for (const CandidateLine& l : co.matched) {
    const bool strongest = l.energy_kev > 1300;
    EXPECT_DOUBLE_EQ(l.found_rate_cps, strongest ? 2.0 : 2.1);
    EXPECT_NEAR(l.expected_rate_cps, strongest ? 2.0 : 2.0 * 99.85 / 99.9826, 1e-9);
    EXPECT_NEAR(l.expected_counts, strongest ? 2000.0 : 2000.0 * 99.85 / 99.9826, 1e-6);
  }
}

// A scintillator does not part lines within 1.5 FWHM of a peak: Ba-133's 383.8 keV is inside
// the broad 356 keV peak and 276.4 keV inside the 302.9 keV one, so neither is missing.
TEST(Identification, LinesInsideAMatchedPeakAreNotMissing) {
  const std::vector<IdentifiedPeak> peaks = {{301.1, 20.0, 43.0}, {341.6, 61.0, 101.0}};
  const auto candidates = identify(line_library(), peaks, {});
  const auto ba = std::find_if(candidates.begin(), candidates.end(),
                               [](const Candidate& c) { return c.nuclide == "Ba-133"; });
  ASSERT_NE(ba, candidates.end());
  EXPECT_EQ(ba->matched.size(), 2u);
  for (const CandidateLine& l : ba->missing) ADD_FAILURE() << "missing " << l.energy_kev;
}

}  // namespace

// A scintillator's own calibration is often a few percent off, and moves all lines alike: the
// candidate whose lines agree on one gain and explain every peak ranks first, before one that
// puts a single line on the strongest peak, and before one whose lines explain only part of the
// peaks another candidate explains. A germanium detector's narrow lines allow no such gain.
TEST(Identification, OneGainForAllLinesAndTheWiderExplanationFirst) {
  struct Ranking {
    const char* what;
    std::vector<IdentifiedPeak> peaks;
    const char* first;
    double gain_from, gain_to;  // the first candidate's gain
  };
  const Ranking cases[] = {
      // The handheld CsI Ba-133 spectrum with its own calibration (4 % low at 356 keV): I-131's
      // 364.5 keV fits the 342 keV peak as well as 356 keV does, but explains nothing else.
      {"Ba-133 in CsI, 4 % low",
       {{85.8, 6.5, 103.0}, {301.1, 20.0, 43.0}, {341.6, 61.0, 101.0}},
       "Ba-133",
       0.94,
       1.0},
      // The handheld Eu-152 spectrum: Co-57 explains 122 keV alone, Eu-152 122 and 344 keV.
      {"Eu-152 in CsI", {{121.7, 27.5, 117.0}, {332.6, 35.7, 13.2}}, "Eu-152", 0.94, 1.06},
      // Every Cs-134 line 5 % low in a NaI-like detector (FWHM 7 % at 662 keV).
      {"Cs-134 in NaI, 5 % low",
       {{0.95 * 604.7, 0.07 * 662 * std::sqrt(604.7 / 662), 60.0},
        {0.95 * 795.9, 0.07 * 662 * std::sqrt(795.9 / 662), 50.0}},
       "Cs-134",
       0.94,
       0.96},
  };
  for (const Ranking& c : cases) {
    SCOPED_TRACE(c.what);
    const auto candidates = identify(line_library(), c.peaks, {});
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.front().nuclide, c.first) << candidates.front().score;
    EXPECT_GE(candidates.front().gain, c.gain_from);
    EXPECT_LE(candidates.front().gain, c.gain_to);
  }
  // The same 5 % shift with germanium's widths is no calibration error but other lines.
  const std::vector<IdentifiedPeak> hpge = {{0.95 * 1173.228, 1.9, 80.0},
                                            {0.95 * 1332.492, 2.0, 75.0}};
  for (const Candidate& c : identify(line_library(), hpge, {})) EXPECT_NE(c.nuclide, "Co-60");
}

// A candidate seen only by a weak line on a strong peak is judged against its strong lines even
// where they lie beyond the reach of the missing-line test (Pr-144's 1.3 % line at 696.5 keV,
// Ce-144's 11 % at 133.5 keV, on a Cs-137 peak).
TEST(Identification, AWeakLineAloneOnAStrongPeakScoresLow) {
  const std::vector<IdentifiedPeak> peaks = {{662.0, 46.0, 300.0}};
  const auto candidates = identify(line_library(), peaks, {});
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front().nuclide, "Cs-137");
  const auto ce = std::find_if(candidates.begin(), candidates.end(),
                               [](const Candidate& c) { return c.nuclide == "Ce-144"; });
  if (ce != candidates.end()) {
    EXPECT_LT(ce->score, 0.2 * candidates.front().score);
  }
}
