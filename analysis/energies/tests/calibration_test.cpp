// Calibrations: the command-line and file forms, the inverse, and the matching of peaks to known
// lines without knowing the gain, on peak lists built from the line library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "morvexcalc_analysis/calibration.hpp"
#include "morvexcalc_analysis/calibration_match.hpp"
#include "morvexcalc_analysis/energies.hpp"

namespace {

using namespace morvex::analysis;

TEST(Calibration, CoefficientTextIsReadOrRefused) {
  struct Case {
    const char* text;
    std::vector<double> expected;  // empty: refused
  } cases[] = {
      {"0.5 0.2", {0.5, 0.2}},   {"-0.21,0.719,1e-7", {-0.21, 0.719, 1e-7}},
      {"  +1 2  ", {1, 2}},      {"0.5", {}},
      {"0.5 0.2 x", {}},         {"0.5 nan", {}},
      {"1 2 3 4 5 6 7 8 9", {}}, {"calibration.json", {}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_coefficients(c.text);
    if (c.expected.empty()) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->coefficients, c.expected) << c.text;
    }
  }
  EXPECT_THROW(calibration_argument("0 0"), CalibrationError);  // all zero
  EXPECT_THROW(calibration_argument("/no/such/calibration.json"), CalibrationError);
}

TEST(Calibration, ChannelIsTheInverseOnTheRisingStretch) {
  const Calibration quadratic{{-0.2, 0.72, 3e-6}, {}};
  for (double ch : {0.0, 17.25, 1000.5, 4095.0}) {
    const auto back = quadratic.channel(quadratic.energy(ch), -0.5, 4095.5);
    ASSERT_TRUE(back);
    EXPECT_NEAR(*back, ch, 1e-6);
  }
  EXPECT_FALSE(quadratic.channel(1e6, -0.5, 4095.5));  // beyond the spectrum
  const Calibration falling{{100, -0.1}, {}};
  EXPECT_FALSE(falling.channel(50));
  EXPECT_NEAR(quadratic.gain(1000), 0.72 + 2 * 3e-6 * 1000, 1e-12);
  EXPECT_TRUE(std::isnan(Calibration{}.energy(3)));
}

TEST(Calibration, TheWrittenFileReadsBack) {
  const Calibration written{{0.1234567890123, 0.378543210987, -1.5e-9}, {0.01, 2e-6, 1e-10}};
  const std::string path = ::testing::TempDir() + "calibration_round_trip.json";
  {
    std::ofstream out(path);
    out << calibration_file_text(written, {"spectrum.Spe", {{100, 38}, {200, 76}}});
  }
  const Calibration read = calibration_argument(path);
  EXPECT_EQ(read.coefficients, written.coefficients);  // shortest round-trip digits
  EXPECT_EQ(read.sigmas, written.sigmas);
  {
    std::ofstream out(path);
    out << "# a0 a1\n0.5 0.25\n";
  }
  EXPECT_EQ(read_calibration_file(path).coefficients, (std::vector<double>{0.5, 0.25}));
  {
    std::ofstream out(path);
    out << "{\"coefficients\": [1, \"2\"]}";
  }
  EXPECT_THROW(read_calibration_file(path), CalibrationError);
  std::remove(path.c_str());
}

// A detector for the synthetic peak lists: energy = offset + gain ch + quad ch^2, and a FWHM
// that grows with the square root of the energy.
struct Detector {
  const char* name;
  double offset, gain, quad;
  double fwhm_kev_at_662;
  double channels;
};

double channel_of(const Detector& d, double kev) {
  const Calibration c{{d.offset, d.gain, d.quad}, {}};
  return *c.channel(kev, -0.5, 1e6);
}

// Peaks of the sources' lines as the detector would show them: lines closer than the FWHM blend
// into one peak at their intensity-weighted energy; weaker lines than 2 % of the strongest are
// lost; extra peaks (from elsewhere) at random energies.
std::vector<CalibrationPeak> synthetic_peaks(const Detector& d,
                                             const std::vector<ReferenceLine>& lines,
                                             int distractors, unsigned seed) {
  double strongest = 0;
  for (const ReferenceLine& l : lines) strongest = std::max(strongest, l.intensity_pct);
  std::vector<std::pair<double, double>> blends;  // energy, intensity
  for (const ReferenceLine& l : lines) {
    if (l.intensity_pct < 0.02 * strongest) continue;
    const double fwhm = d.fwhm_kev_at_662 * std::sqrt(l.energy_kev / 662.0);
    if (!blends.empty() && l.energy_kev - blends.back().first < fwhm) {
      auto& b = blends.back();
      b.first =
          (b.first * b.second + l.energy_kev * l.intensity_pct) / (b.second + l.intensity_pct);
      b.second += l.intensity_pct;
    } else {
      blends.emplace_back(l.energy_kev, l.intensity_pct);
    }
  }
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> anywhere(40.0, 2000.0);
  for (int i = 0; i < distractors; ++i) blends.emplace_back(anywhere(rng), 0.1 * strongest);
  std::vector<CalibrationPeak> peaks;
  for (const auto& [kev, intensity] : blends) {
    const double ch = channel_of(d, kev);
    if (ch > d.channels) continue;
    const double fwhm_kev = d.fwhm_kev_at_662 * std::sqrt(kev / 662.0);
    const double area = 2e5 * intensity / strongest * std::pow(kev / 100.0, -0.7);
    CalibrationPeak p;
    p.channel = ch;
    p.fwhm_ch = fwhm_kev / d.gain;
    p.area = area;
    p.significance = std::sqrt(area) / 2.0;
    p.channel_sigma = p.fwhm_ch / 2.3548 / std::sqrt(area);
    peaks.push_back(p);
  }
  return peaks;
}

struct MatchCase {
  Detector detector;
  std::vector<std::string> sources;
  int degree;
  int distractors;
};

TEST(CalibrationMatch, RecoversUnknownGainsFromTheSourcesLines) {
  const MatchCase cases[] = {
      {{"HPGe 0.3785 keV/ch, background", 0.0, 0.3785, 0, 1.6, 8192},
       {"K-40", "U-238", "Th-232"},
       1,
       15},
      {{"HPGe 0.187 keV/ch, Ba-133", 0.14, 0.187, 0, 1.3, 16384}, {"Ba-133"}, 1, 6},
      {{"HPGe with a quadratic term, Eu-152", -0.21, 0.719, 2e-7, 1.8, 4096}, {"Eu-152"}, 2, 10},
      {{"CsI 0.6133 keV/ch", 0.0, 0.6133, 0, 50.0, 4094}, {"Ba-133", "Cs-137", "K-40"}, 1, 0},
      {{"NaI 2.33 keV/ch, Co-60", 3.0, 2.33, 0, 48.0, 2048}, {"Co-60", "K-40"}, 1, 0},
      {{"NaI 1.5 keV/ch, Cs-137 and Co-60", -4.0, 1.5, 0, 46.0, 2048}, {"Cs-137", "Co-60"}, 1, 1},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.detector.name);
    const auto lines = lines_of_sources(line_library(), c.sources);
    const auto peaks = synthetic_peaks(c.detector, lines, c.distractors, 7);
    CalibrationOptions options;
    options.degree = c.degree;
    options.channels = c.detector.channels;
    auto lib = std::make_unique<morvex::Library>();
    const CalibrationResult result = match_calibration(*lib, peaks, lines, options);
    ASSERT_GE(result.matched.size(), 2u);
    const double mid = c.detector.channels / 2;
    const Calibration truth{{c.detector.offset, c.detector.gain, c.detector.quad}, {}};
    EXPECT_NEAR(result.calibration.gain(mid) / truth.gain(mid), 1.0, 0.002);
    // The gain reported is the true mean slope over the matched lines' channels, also where
    // the calibration is curved (its a1 is not).
    EXPECT_EQ(result.gain_from_ch, result.matched.front().channel);
    EXPECT_EQ(result.gain_to_ch, result.matched.back().channel);
    EXPECT_NEAR(result.gain_kev_per_ch /
                    ((truth.energy(result.gain_to_ch) - truth.energy(result.gain_from_ch)) /
                     (result.gain_to_ch - result.gain_from_ch)),
                1.0, 0.002);
    const bool scintillator = c.detector.fwhm_kev_at_662 > 10;
    for (const MatchedLine& m : result.matched)
      EXPECT_LT(std::fabs(m.residual_kev), scintillator ? 0.02 * m.energy_kev : 0.5)
          << m.line.nuclide << " " << m.energy_kev;
    EXPECT_EQ(result.degree, c.degree);
    // Consistent residuals, and the gain through the origin that gain-only programs report: the
    // slope itself for a detector without an offset, below it for one whose offset is positive.
    EXPECT_LE(result.rms_residual_fwhm, MAX_RMS_RESIDUAL_FWHM);
    if (c.detector.offset == 0.0 && c.detector.quad == 0.0) {
      EXPECT_NEAR(result.gain_through_origin_kev_per_ch / c.detector.gain, 1.0, 0.002);
    } else if (c.detector.offset > 1.0) {
      EXPECT_GT(result.gain_through_origin_kev_per_ch, result.gain_kev_per_ch);
    } else if (c.detector.offset < -1.0) {
      EXPECT_LT(result.gain_through_origin_kev_per_ch, result.gain_kev_per_ch);
    }
  }
}

// Two peaks that Co-60's lines fit exactly at 2.346 keV/channel; that gain puts Cs-137's 661.7 keV
// line, also named, near channel 282, where no peak was found. The counts decide: a line there
// lets the calibration stand, a flat continuum (or no counts to look at) refuses it.
TEST(CalibrationMatch, AStrongLineWhereTheSpectrumShowsNoneRefusesTheSolution) {
  const auto lines = lines_of_sources(line_library(), {"Cs-137", "Co-60"});
  const std::vector<CalibrationPeak> peaks = {{500.0, 0.05, 8.0, 4e4, 150.0},
                                              {567.9, 0.05, 8.0, 3.6e4, 140.0}};
  std::vector<double> flat(1024, 400.0);
  std::vector<double> with_line = flat;
  for (int d = -6; d <= 6; ++d)
    with_line[static_cast<size_t>(282 + d)] += 3000.0 * std::exp(-0.5 * (d / 3.4) * (d / 3.4));
  struct Case {
    const char* what;
    const std::vector<double>* counts;
    bool accepted;
  };
  const std::vector<double> none;
  const Case cases[] = {{"a line in the counts", &with_line, true},
                        {"a flat continuum", &flat, false},
                        {"no counts", &none, false}};
  CalibrationOptions options;
  options.channels = 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto lib = std::make_unique<morvex::Library>();
    if (c.accepted) {
      const CalibrationResult r = match_calibration(*lib, peaks, lines, options, *c.counts);
      EXPECT_NEAR(r.gain_kev_per_ch, (1332.492 - 1173.228) / 67.9, 1e-6);
      EXPECT_TRUE(r.rejected.empty());
      continue;
    }
    try {
      match_calibration(*lib, peaks, lines, options, *c.counts);
      ADD_FAILURE() << "accepted";
    } catch (const CalibrationRefused& e) {
      ASSERT_EQ(e.candidates().size(), 1u);
      EXPECT_NE(e.candidates()[0].reason.find("Cs-137 661.66 keV at channel 28"), std::string::npos)
          << e.candidates()[0].reason;
      EXPECT_NE(std::string(e.what()).find("gain 2.346 keV/ch"), std::string::npos) << e.what();
    }
  }
}

// A weak line's peak far larger than a stronger line of the same nuclide nearby allows is no
// sign of that line: 53.2 keV (2.1 %) on the strongest peak against 81.0 keV (33 %).
TEST(CalibrationMatch, PeaksThatContradictTheIntensitiesRefuseTheSolution) {
  const std::vector<ReferenceLine> lines = {{53.1622, 2.14, "Ba-133", "Ba-133"},
                                            {80.9979, 33.31, "Ba-133", "Ba-133"}};
  CalibrationOptions options;
  options.channels = 1024;
  auto lib = std::make_unique<morvex::Library>();
  const std::vector<CalibrationPeak> inverted = {{200.0, 0.05, 4.0, 5e5, 700.0},
                                                 {305.0, 0.05, 4.0, 2e4, 140.0}};
  EXPECT_THROW(match_calibration(*lib, inverted, lines, options), CalibrationRefused);
  const std::vector<CalibrationPeak> as_expected = {{200.0, 0.05, 4.0, 1.5e3, 38.0},
                                                    {305.0, 0.05, 4.0, 2e4, 140.0}};
  EXPECT_EQ(match_calibration(*lib, as_expected, lines, options).matched.size(), 2u);
}

TEST(CalibrationMatch, RefusesWhenNothingMatches) {
  auto lib = std::make_unique<morvex::Library>();
  const auto lines = lines_of_sources(line_library(), {"Co-60"});
  std::vector<CalibrationPeak> one = {{1000, 0.05, 3, 1e4, 100}};
  EXPECT_THROW(match_calibration(*lib, one, lines, {}), CalibrationError);
  std::vector<ReferenceLine> single = {{661.657, 85.1, "Cs-137", "Cs-137"}};
  std::vector<CalibrationPeak> two = {{1000, 0.05, 3, 1e4, 100}, {2000, 0.05, 3, 1e4, 100}};
  EXPECT_THROW(match_calibration(*lib, two, single, {}), CalibrationError);
  CalibrationOptions cubic;
  cubic.degree = 3;
  EXPECT_THROW(match_calibration(*lib, two, lines, cubic), CalibrationError);
}

// The calibration and the nuclide hints take a row's fitted centroid, its sigma and its area
// where the row has a good fit, the summed list's elsewhere; the width stays the row's own.
TEST(PeaksForEnergies, TakeTheFittedCentroidWhereTheFitIsGood) {
  PeakList list;
  PeakRow row;
  row.centroid_ch = 700.6;
  row.fwhm_ch = 5.0;
  row.fwhm_kev = 2.5;
  row.net_area_counts = 400.0;
  row.net_area_sigma_counts = 25.0;
  row.significance = 16.0;
  row.energy_kev = 350.3;
  row.rate_cps = 4.4;
  row.fit_centroid_ch = 700.2;
  row.fit_centroid_sigma_ch = 0.1;
  row.fit_fwhm_ch = 5.2;
  row.fit_area_counts = 440.0;
  row.fit_area_sigma_counts = 22.0;
  row.fit_energy_kev = 350.1;
  row.fit_chi2_reduced = 1.0;
  row.fit_left_ch = 680;
  row.fit_right_ch = 720;
  PeakRow failed = row;
  failed.fit_note = "the fit failed: no convergence";
  list.rows = {row, failed};
  const auto peaks = calibration_peaks(list);
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_EQ(peaks[0].channel, 700.2);
  EXPECT_EQ(peaks[0].channel_sigma, 0.1);
  EXPECT_EQ(peaks[0].area, 440.0);
  EXPECT_EQ(peaks[0].significance, 20.0);
  EXPECT_EQ(peaks[0].fwhm_ch, 5.0);
  EXPECT_EQ(peaks[1].channel, 700.6);
  EXPECT_DOUBLE_EQ(peaks[1].channel_sigma, 5.0 / 2.3548 / 20.0);
  EXPECT_EQ(peaks[1].area, 400.0);
  EXPECT_EQ(peaks[1].significance, 16.0);
  const auto found = identified_peaks(list);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].energy_kev, 350.1);
  EXPECT_EQ(found[0].net_counts, 440.0);
  EXPECT_EQ(found[0].fwhm_kev, 2.5);
  EXPECT_EQ(found[1].energy_kev, 350.3);
  EXPECT_EQ(found[1].net_counts, 400.0);
}

}  // namespace
