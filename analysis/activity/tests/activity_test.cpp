#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "morvexcalc_analysis/activity.hpp"
#include "morvexcalc_analysis/activity_json.hpp"
#include "morvexcalc_analysis/energies.hpp"
#include "morvexcalc_analysis/spectrum_activity.hpp"
#include "synthetic.hpp"

namespace morvex::analysis {
namespace {

using namespace testing;

const NuclideActivity* find(const ActivityResult& r, const std::string& name) {
  for (const NuclideActivity& n : r.nuclides)
    if (n.nuclide == name) return &n;
  return nullptr;
}

// A calibration from synthetic Eu-152, Co-60 and Cs-137 sources with exact certificates and
// decay data: only the counting varies.
EfficiencyCurve synthetic_curve(morvex::Library& lib, std::mt19937_64& rng) {
  std::vector<EfficiencyPoint> points;
  for (const auto& [nuclide, activity] :
       {std::pair{"Eu-152", 20000.0}, std::pair{"Co-60", 5000.0}, std::pair{"Cs-137", 5000.0}}) {
    SourceEntry s{std::string(nuclide) + ".spe",     nuclide, activity, 0.005,
                  parse_date("2024-03-01T10:00:00"), {},      {},       2};
    std::vector<std::string> notes;
    const auto found =
        source_points(lib, poisson_record(expected_counts({{nuclide, activity}}), rng), nullptr, s,
                      line_library(), notes);
    points.insert(points.end(), found.begin(), found.end());
  }
  return fit_efficiency(points);
}

class SyntheticActivity : public ::testing::Test {
 protected:
  std::unique_ptr<morvex::Library> lib = std::make_unique<morvex::Library>();
  std::mt19937_64 rng{2024};
};

// Known activities in a mixture recovered within their uncertainties, over many realisations of
// both the calibration and the sample: the pulls spread as a standard normal.
TEST_F(SyntheticActivity, PullsOfAKnownMixture) {
  const std::vector<std::pair<std::string, double>> truth = {
      {"Ba-133", 800.0}, {"Cs-137", 300.0}, {"Co-60", 150.0}};
  ActivityOptions options;
  options.nuclides = {"Ba-133", "Cs-137", "Co-60"};
  const int runs = 40;
  std::vector<double> sum(truth.size()), sum2(truth.size());
  for (int run = 0; run < runs; ++run) {
    const EfficiencyCurve curve = synthetic_curve(*lib, rng);
    const io::SpectrumRecord sample = poisson_record(expected_counts(truth), rng);
    const ActivityResult r =
        spectrum_activities(*lib, sample, nullptr, curve, options, {}, exact_library());
    for (size_t i = 0; i < truth.size(); ++i) {
      const NuclideActivity* n = find(r, truth[i].first);
      ASSERT_NE(n, nullptr);
      ASSERT_TRUE(n->detected) << truth[i].first;
      const double pull = (n->activity_bq - truth[i].second) / n->activity_sigma_bq;
      sum[i] += pull;
      sum2[i] += pull * pull;
    }
  }
  for (size_t i = 0; i < truth.size(); ++i) {
    SCOPED_TRACE(truth[i].first);
    const double mean = sum[i] / runs;
    EXPECT_NEAR(mean, 0.0, 0.45);
    EXPECT_NEAR(std::sqrt(sum2[i] / runs - mean * mean), 1.0, 0.35);
  }
}

// A nuclide asked for and absent: not detected about as often as alpha says, never with an
// activity, always with a detection limit above its decision threshold.
TEST_F(SyntheticActivity, AbsentNuclidesGetLimitsNotNegativeActivities) {
  const EfficiencyCurve curve = synthetic_curve(*lib, rng);
  ActivityOptions options;
  options.nuclides = {"Mn-54", "Cs-137"};
  int detected = 0;
  const int runs = 40;
  for (int run = 0; run < runs; ++run) {
    const io::SpectrumRecord sample = poisson_record(expected_counts({{"Cs-137", 300.0}}), rng);
    const ActivityResult r =
        spectrum_activities(*lib, sample, nullptr, curve, options, {}, line_library());
    const NuclideActivity* mn = find(r, "Mn-54");
    ASSERT_NE(mn, nullptr);
    EXPECT_GT(mn->detection_limit_bq, mn->decision_threshold_bq);
    EXPECT_GT(mn->decision_threshold_bq, 0.0);
    if (mn->detected) {
      ++detected;
      EXPECT_GT(mn->activity_bq, mn->decision_threshold_bq);
    } else {
      EXPECT_TRUE(std::isnan(mn->activity_bq));
      for (const LineActivity& l : mn->lines) EXPECT_TRUE(std::isnan(l.activity_bq));
    }
    // The one line's limits are the closed form's, from the counts under its window.
    ASSERT_EQ(mn->lines.size(), 1u);
    const LineActivity& l = mn->lines[0];
    EXPECT_FALSE(l.found);
    const double k = normal_quantile(0.95);
    const double u_rel = std::hypot(l.efficiency_relative, l.emission_relative);
    const double ys = k * l.factor * std::sqrt(l.under_counts + l.under_variance);
    EXPECT_NEAR(mn->decision_threshold_bq, ys, 1e-9 * ys);
    EXPECT_NEAR(mn->detection_limit_bq, (2 * ys + k * k * l.factor) / (1 - k * k * u_rel * u_rel),
                1e-9 * mn->detection_limit_bq);
    const NuclideActivity* cs = find(r, "Cs-137");
    ASSERT_NE(cs, nullptr);
    EXPECT_TRUE(cs->detected);
    const nlohmann::ordered_json j = activity_json(r);
    for (const auto& n : j["nuclides"]) {
      EXPECT_TRUE(n["detected"].get<bool>() || n["activity_bq"].is_null());
    }
  }
  EXPECT_LE(detected, 8);  // alpha = 5 %: 2 expected of 40
}

TEST_F(SyntheticActivity, LinesAgreeAndTheDateMovesTheActivity) {
  const EfficiencyCurve curve = synthetic_curve(*lib, rng);
  ActivityOptions options;
  options.nuclides = {"Eu-152"};
  options.reference_date = parse_date("2014-03-01T10:00:00");  // about 10 years before
  const io::SpectrumRecord sample = poisson_record(expected_counts({{"Eu-152", 3000.0}}), rng);
  const ActivityResult r =
      spectrum_activities(*lib, sample, nullptr, curve, options, {}, line_library());
  const NuclideActivity* eu = find(r, "Eu-152");
  ASSERT_NE(eu, nullptr);
  ASSERT_TRUE(eu->detected);
  EXPECT_GE(eu->lines_used, 8);
  EXPECT_TRUE(eu->consistent);
  EXPECT_GT(eu->chi2_tail, 0.001);
  const double years = seconds_between(*options.reference_date, *r.times.start) / 3.15569e7;
  EXPECT_NEAR(eu->activity_at_date_bq / eu->activity_bq, std::exp2(years / 13.522), 1e-3);
  EXPECT_NEAR(eu->detection_limit_at_date_bq / eu->detection_limit_bq, std::exp2(years / 13.522),
              1e-3);
  // The budget adds up to the total (no widening here).
  const ActivityBudget& b = eu->budget;
  EXPECT_NEAR(
      std::sqrt(b.counting * b.counting + b.efficiency * b.efficiency + b.emission * b.emission +
                b.half_life * b.half_life + b.consistency * b.consistency),
      eu->activity_sigma_bq, 0.05 * eu->activity_sigma_bq);
  // A date with no start time to count from is refused.
  io::SpectrumRecord undated = sample;
  undated.start_time.clear();
  EXPECT_THROW(spectrum_activities(*lib, undated, nullptr, curve, options, {}, line_library()),
               ActivityError);
  EXPECT_NO_THROW(spectrum_activities(*lib, undated, nullptr, curve, options,
                                      parse_date("2024-03-01T10:00:00"), line_library()));
}

// Co-57 and Eu-152 both have a line at 122 keV: the peak counts for one of them at most, and
// both activities come out right.
TEST_F(SyntheticActivity, APeakOfTwoNuclidesCountsOnce) {
  const EfficiencyCurve curve = synthetic_curve(*lib, rng);
  ActivityOptions options;
  options.nuclides = {"Co-57", "Eu-152"};
  const io::SpectrumRecord sample =
      poisson_record(expected_counts({{"Co-57", 500.0}, {"Eu-152", 3000.0}}), rng);
  const ActivityResult r =
      spectrum_activities(*lib, sample, nullptr, curve, options, {}, exact_library());
  int counted_at_122 = 0;
  for (const auto& [name, truth] : {std::pair{"Co-57", 500.0}, std::pair{"Eu-152", 3000.0}}) {
    SCOPED_TRACE(name);
    const NuclideActivity* n = find(r, name);
    ASSERT_NE(n, nullptr);
    ASSERT_TRUE(n->detected);
    EXPECT_NEAR(n->activity_bq, truth, 4 * n->activity_sigma_bq);
    for (const LineActivity& l : n->lines)
      counted_at_122 += std::fabs(l.energy_kev - 122.0) < 1.0 && l.found ? 1 : 0;
  }
  EXPECT_LE(counted_at_122, 1);
}

TEST(EfficiencyJson, RoundTripsTheCurve) {
  EfficiencyCurve c;
  c.reference_energy_kev = 300.0;
  c.coefficients = {-5.0, -0.8, -0.1};
  c.covariance = {{1e-4, 0, 0}, {0, 4e-4, 1e-5}, {0, 1e-5, 9e-4}};
  c.degree = 2;
  c.energy_min_kev = 100.0;
  c.energy_max_kev = 1500.0;
  const EfficiencyCurve back = parse_efficiency_json(efficiency_json(c).dump());
  EXPECT_DOUBLE_EQ(back.efficiency(500.0), c.efficiency(500.0));
  EXPECT_DOUBLE_EQ(back.relative_sigma(500.0), c.relative_sigma(500.0));
  EXPECT_EQ(back.energy_max_kev, 1500.0);
  for (const char* text :
       {"", "[]", "{\"format\":\"other\"}", "{\"format\":\"morvex-efficiency\",\"version\":1}",
        "{\"format\":\"morvex-efficiency\",\"version\":1,\"curve\":{\"coefficients\":[1,2,3,4,5,6,"
        "7],"
        "\"covariance\":[],\"reference_energy_keV\":1,\"validity_keV\":[1,2]}}",
        "{\"format\":\"morvex-efficiency\",\"version\":1,\"curve\":{\"coefficients\":[1],"
        "\"covariance\":[[1,2]],\"reference_energy_keV\":1,\"validity_keV\":[1,2]}}",
        "{\"format\":\"morvex-efficiency\",\"version\":1,\"curve\":{\"coefficients\":[1],"
        "\"covariance\":[[1]],\"reference_energy_keV\":1,\"validity_keV\":[5,2]}}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_efficiency_json(text), EfficiencyError);
  }
}

// A fitted area replaces the summed one wherever a row has it.
TEST(RowArea, TakesTheFittedAreaWhenTheRowHasOne) {
  PeakRow fitted;
  fitted.net_area_counts = 100.0;
  fitted.net_area_sigma_counts = 12.0;
  fitted.gross_counts = 120.0;
  fitted.fit_centroid_ch = 500.2;
  fitted.fit_centroid_sigma_ch = 0.1;
  fitted.fit_fwhm_ch = 3.0;
  fitted.fit_chi2_reduced = 1.05;
  fitted.fit_left_ch = 480;
  fitted.fit_right_ch = 520;
  fitted.fit_area_counts = 110.0;
  fitted.fit_area_sigma_counts = 11.0;
  const PeakArea a = row_area(fitted);
  EXPECT_TRUE(a.fitted);
  EXPECT_EQ(a.counts, 110.0);
  EXPECT_EQ(a.under_counts, 10.0);
  fitted.fit_area_sigma_counts = std::nan("");
  EXPECT_FALSE(row_area(fitted).fitted);
  // A fit that does not describe its region gives no area; one at the bound still does.
  fitted.fit_area_sigma_counts = 11.0;
  fitted.fit_chi2_reduced = 1.0 + GOOD_FIT_CHI2_SDS * std::sqrt(2.0 / 41.0);  // 41 channels
  EXPECT_TRUE(row_area(fitted).fitted);
  fitted.fit_chi2_reduced = 5111.8;  // the handheld Eu-152 spectrum's region from channel 0 to 45
  EXPECT_FALSE(row_area(fitted).fitted);
  EXPECT_EQ(row_area(fitted).counts, 100.0);
  PeakRow plain;
  plain.net_area_counts = 100.0;
  plain.net_area_sigma_counts = 12.0;
  plain.gross_counts = 120.0;
  const PeakArea b = row_area(plain);
  EXPECT_FALSE(b.fitted);
  EXPECT_EQ(b.counts, 100.0);
  EXPECT_EQ(b.under_variance, 144.0 - 120.0);
}

// The handheld CsI(Tl) check sources, read in place: an efficiency from all four, and the Ba-133
// and Cs-137 sources' activities at their certificates' dates against the certificates. The
// curve has these sources' points in it, so this checks the path on real files (times from the
// file or the measured date, decay over seven years, the embedded background, live time taken
// from the one time the files give) rather than the curve: a wrong decay or time is off by far
// more than the tolerance. Co-57 and Eu-152 are not held to it: their 122 keV points come from
// sources of two types (EG 3X and EG 3), and the peak list takes Eu-152's 344 keV peak at a
// third of its counts in this 256-channel spectrum.
TEST(HandheldSources, ActivitiesAtTheCertificatesDates) {
  const char* env = std::getenv("MORVEXCALC_SPECTRA_DIR");
  const std::filesystem::path dir = env != nullptr && *env
                                        ? std::filesystem::path(env) / "handheld"
                                        : std::filesystem::path("../shared/spectra/handheld");
  if (!std::filesystem::exists(dir / "24_spectrum_EG_3X_source_Cs-137.xml"))
    GTEST_SKIP() << "no handheld spectra at " << dir << " (set MORVEXCALC_SPECTRA_DIR)";
  const auto lib = std::make_unique<morvex::Library>();
  struct Source {
    const char* file;
    const char* nuclide;
    double activity;
    const char* reference;
  };
  const Source sources[] = {
      {"67_spectrum_EG_3_source_Ba-133.xml", "Ba-133", 82.36e3, "2017-12-30"},
      {"74_spectrum_EG_3X_source_Co-57.xml", "Co-57", 495.2e3, "2017-12-30"},
      {"76_spectrum_EG_3_source_Eu-152.xml", "Eu-152", 441.8e3, "2017-12-30"},
      {"24_spectrum_EG_3X_source_Cs-137.xml", "Cs-137", 858.9e3, "2015-07-01"}};
  // The files without a start time were measured in 2022 (the README); the Cs-137 file says
  // 2022-05-12T13:00:31, and an error of months is small against these half-lives but for Co-57.
  std::vector<EfficiencyPoint> points;
  for (const Source& s : sources) {
    const io::SpectrumFile file = io::read_spectrum_file((dir / s.file).string());
    SourceEntry entry{
        s.file, s.nuclide, s.activity, NOT_KNOWN, parse_date(s.reference), parse_date("2022-05-12"),
        {},     2};
    std::vector<std::string> notes;
    const auto found =
        source_points(*lib, file.spectra[0], background_in_file(file, &file.spectra[0]), entry,
                      line_library(), notes);
    points.insert(points.end(), found.begin(), found.end());
  }
  const EfficiencyCurve curve = fit_efficiency(points);
  ASSERT_TRUE(curve.covers(661.6553));
  for (const Source& s : {sources[0], sources[3]}) {
    SCOPED_TRACE(s.nuclide);
    const io::SpectrumFile file = io::read_spectrum_file((dir / s.file).string());
    ActivityOptions options;
    options.nuclides = {s.nuclide};
    options.reference_date = parse_date(s.reference);
    const ActivityResult r =
        spectrum_activities(*lib, file.spectra[0], background_in_file(file, &file.spectra[0]),
                            curve, options, parse_date("2022-05-12"), line_library());
    const NuclideActivity* n = find(r, s.nuclide);
    ASSERT_NE(n, nullptr);
    ASSERT_TRUE(n->detected);
    EXPECT_NEAR(n->activity_at_date_bq / s.activity, 1.0, 0.1)
        << "activity at the certificate's date " << n->activity_at_date_bq;
  }
  // Each source's file, its nuclides left to identification, reports its source detected and no
  // other: the 122 keV peak of the Eu-152 file is Eu-152's, not Co-57's, and the fit that does
  // not describe these regions (chi2/dof in the hundreds) gives no areas, so Eu-152 is measured.
  for (const Source& s : sources) {
    SCOPED_TRACE(s.file);
    const io::SpectrumFile file = io::read_spectrum_file((dir / s.file).string());
    const ActivityResult r =
        spectrum_activities(*lib, file.spectra[0], background_in_file(file, &file.spectra[0]),
                            curve, {}, parse_date("2022-05-12"), line_library());
    const NuclideActivity* n = find(r, s.nuclide);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->detected);
    for (const NuclideActivity& other : r.nuclides)
      if (other.nuclide != s.nuclide && other.detected) ADD_FAILURE() << other.nuclide;
  }
}

}  // namespace
}  // namespace morvex::analysis
