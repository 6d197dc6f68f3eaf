/*
 * Tests the efficiency curve from three sides: fits to points drawn from a known curve, points
 * taken from simulated Eu-152 spectra, and the table that lists calibration sources. Fitted curves
 * are compared with true_efficiency, by pulls (deviation over stated uncertainty) where the
 * uncertainty itself is under test. Each random test seeds its own generator, so its draws do not
 * depend on which other tests run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "morvexcalc_analysis/efficiency.hpp"
#include "morvexcalc_analysis/spectrum_activity.hpp"
#include "synthetic.hpp"

namespace morvex::analysis {
namespace {

using namespace testing;

// A point of a known curve with a relative uncertainty, drawn.
EfficiencyPoint point(double e, double relative, std::mt19937_64& rng, const std::string& source,
                      const std::string& nuclide = "X") {
  EfficiencyPoint p;
  p.source = source;
  p.nuclide = nuclide;
  p.energy_kev = e;
  p.counting_relative = relative;
  // The scatter is normal in ln efficiency: with relative 0.02 a draw of one standard deviation
  // multiplies the true value by exp(0.02) = 1.0202, and the result stays positive. sigma then
  // follows the drawn value, not the true one.
  p.efficiency = true_efficiency(e) * std::exp(std::normal_distribution<double>(0, relative)(rng));
  p.sigma = p.efficiency * relative;
  return p;
}

TEST(FitEfficiency, RecoversTheCurveWithinItsUncertainty) {
  std::mt19937_64 rng(7);
  const double energies[] = {122, 245, 344, 411, 444, 662, 779, 867, 964, 1112, 1173, 1332, 1408};
  const double probes[] = {150, 400, 900, 1300};
  double sum[4] = {}, sum2[4] = {};
  const int runs = 300;
  // Indexed by the fitted degree, 0 to 5; a fit of higher degree would write past the end.
  std::vector<int> degrees(6);
  for (int run = 0; run < runs; ++run) {
    std::vector<EfficiencyPoint> points;
    for (double e : energies) points.push_back(point(e, 0.02, rng, "s"));
    const EfficiencyCurve curve = fit_efficiency(points);
    ++degrees[static_cast<size_t>(curve.degree)];
    for (int i = 0; i < 4; ++i) {
      // The difference of logarithms is a relative deviation when errors are small, so it is
      // divided by the relative, not the absolute, uncertainty.
      const double pull = std::log(curve.efficiency(probes[i]) / true_efficiency(probes[i])) /
                          curve.relative_sigma(probes[i]);
      sum[i] += pull;
      sum2[i] += pull * pull;
    }
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(probes[i]);
    // Over 300 runs the mean of unit pulls has a standard error of 1 / sqrt(300) = 0.058 and their
    // spread one of about 1 / sqrt(600) = 0.041, well inside the tolerances of 0.2.
    const double mean = sum[i] / runs;
    const double spread = std::sqrt(sum2[i] / runs - mean * mean);
    EXPECT_NEAR(mean, 0.0, 0.2);
    EXPECT_NEAR(spread, 1.0, 0.2);
  }
  // The truth is quadratic: mostly degree 2, never a line (the curvature is far beyond noise).
  EXPECT_EQ(degrees[1], 0);
  EXPECT_GT(degrees[2], runs / 2);
}

TEST(FitEfficiency, ACertificateSharedByPointsMovesTheCurveNotItsShape) {
  // Two sources with a 10 % certificate each: the curve's uncertainty at a source's energies is
  // at least its certificate's share, which independent points would average away.
  std::mt19937_64 rng(3);
  std::vector<EfficiencyPoint> points;
  for (double e : {122.0, 245.0, 344.0, 779.0, 964.0, 1408.0}) {
    EfficiencyPoint p = point(e, 0.005, rng, "a");
    // All six points name source a, so the 10 % is one common error. Treated as independent, it
    // would shrink to about 0.1 / sqrt(6) = 0.041 for a common factor, below the 0.09 asked for.
    p.certificate_relative = 0.1;
    p.sigma = p.efficiency * std::hypot(0.005, 0.1);
    points.push_back(p);
  }
  const EfficiencyCurve curve = fit_efficiency(points, {2, false});
  EXPECT_GT(curve.relative_sigma(400.0), 0.09);
  EXPECT_LT(curve.chi2, 20.0);  // the shared part does not count as scatter
}

TEST(FitEfficiency, LeavesOutAPointTheOthersDisagreeWithOnly) {
  std::mt19937_64 rng(5);
  const double energies[] = {122, 245, 344, 411, 444, 779, 867, 964, 1086, 1112, 1408};
  std::vector<EfficiencyPoint> points;
  for (double e : energies) points.push_back(point(e, 0.01, rng, "s"));
  // Index 8 is the 1086 keV point. Its sigma stays as drawn, so the drop is about 0.2 / 0.01 = 20
  // standard deviations, and the 1112 keV point close by holds the curve there.
  points[8].efficiency *= 0.8;  // a doublet's area taken for one of its lines
  const EfficiencyCurve cleaned = fit_efficiency(points);
  for (size_t i = 0; i < cleaned.points.size(); ++i) {
    EXPECT_EQ(cleaned.points[i].outlier, i == 8) << energies[i];
    EXPECT_EQ(cleaned.points[i].in_fit, i != 8);
  }
  EXPECT_NEAR(cleaned.efficiency(1086) / true_efficiency(1086), 1.0, 0.03);
  EXPECT_LT(cleaned.chi2 / cleaned.degrees_of_freedom, 3.0);
  const EfficiencyCurve kept = fit_efficiency(points, {5, false, false});
  EXPECT_FALSE(kept.points[8].outlier);
  // Points that all scatter ten times beyond their uncertainties: none is singled out.
  std::vector<EfficiencyPoint> scattered;
  for (double e : energies) {
    EfficiencyPoint p = point(e, 0.1, rng, "s");
    // Both uncertainties shrink together: the points scatter by 10 % but claim 1 %, so large
    // residuals are common to them and mark no single one.
    p.sigma /= 10;
    p.counting_relative /= 10;
    scattered.push_back(p);
  }
  for (const EfficiencyPoint& p : fit_efficiency(scattered).points) EXPECT_FALSE(p.outlier);
}

TEST(FitEfficiency, DegreeBoundsAndRefusals) {
  std::mt19937_64 rng(1);
  std::vector<EfficiencyPoint> two{point(200, 0.01, rng, "a"), point(800, 0.01, rng, "a")};
  EXPECT_EQ(fit_efficiency(two).degree, 1);  // a line through two energies
  std::vector<EfficiencyPoint> one{point(662, 0.01, rng, "a")};
  const EfficiencyCurve flat = fit_efficiency(one);
  EXPECT_EQ(flat.degree, 0);
  EXPECT_TRUE(flat.covers(662.0));
  EXPECT_FALSE(flat.covers(661.0));
  std::vector<EfficiencyPoint> many;
  for (int i = 0; i < 40; ++i) many.push_back(point(60.0 * std::pow(1.08, i), 0.01, rng, "a"));
  EXPECT_LE(fit_efficiency(many).degree, MAX_EFFICIENCY_DEGREE);
  EXPECT_LE(fit_efficiency(many, {1, false}).degree, 1);
  EXPECT_THROW(fit_efficiency(many, {6, false}), EfficiencyError);
  EXPECT_THROW(fit_efficiency({}), EfficiencyError);
  std::vector<EfficiencyPoint> bad = two;
  bad[0].sigma = 0;
  EXPECT_THROW(fit_efficiency(bad), EfficiencyError);
  std::vector<EfficiencyPoint> summing = two;
  summing[0].coincidence_summing = true;
  // With the second option true, points flagged for coincidence summing are left out: alone, the
  // flagged point leaves nothing to fit and the call throws; beside a good one it leaves a single
  // energy, hence degree 0.
  EXPECT_THROW(fit_efficiency({summing[0]}, {5, true}), EfficiencyError);
  const EfficiencyCurve kept = fit_efficiency(summing, {5, true});
  EXPECT_FALSE(kept.points[0].in_fit);
  EXPECT_EQ(kept.degree, 0);
}

// The whole path on spectra: points of synthetic calibration sources, their pulls against the
// known efficiency over many Poisson realisations. With an exact certificate and exact decay
// data only the counting varies, and the pulls must spread as a standard normal.
TEST(SourcePoints, SyntheticSourcesGiveTheTrueEfficiency) {
  std::mt19937_64 rng(11);
  const auto lib = std::make_unique<morvex::Library>();
  // The reference date equals the default start of poisson_record, so no decay lies between them
  // and the 5000 Bq behind the expected counts is also the activity at the start.
  SourceEntry eu{"eu.spe", "Eu-152", 5000.0, 0.0, parse_date("2024-03-01T10:00:00"), {}, {}, 2};
  const std::vector<double> mean = expected_counts({{"Eu-152", 5000.0}});
  const double probes[] = {121.78, 344.28, 778.90, 1408.01};
  double sum[4] = {}, sum2[4] = {};
  int seen[4] = {};
  const int runs = 40;
  for (int run = 0; run < runs; ++run) {
    const io::SpectrumRecord record = poisson_record(mean, rng);
    std::vector<std::string> notes;
    const auto points = source_points(*lib, record, nullptr, eu, exact_library(), notes);
    for (const EfficiencyPoint& p : points)
      for (int i = 0; i < 4; ++i)
        if (std::fabs(p.energy_kev - probes[i]) < 0.5) {
          // Holds only because exact_library zeroes the emission and half-life uncertainties and
          // the certificate's is 0; any other contribution would make sigma larger.
          EXPECT_DOUBLE_EQ(p.sigma, p.efficiency * p.counting_relative);
          EXPECT_TRUE(p.coincidence_summing);
          const double pull = (p.efficiency - true_efficiency(p.energy_kev)) / p.sigma;
          sum[i] += pull;
          sum2[i] += pull * pull;
          ++seen[i];
        }
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(probes[i]);
    ASSERT_EQ(seen[i], runs);
    const double m = sum[i] / runs;
    // With 40 runs the mean's standard error is 1 / sqrt(40) = 0.158, so 0.45 allows nearly three
    // of them.
    EXPECT_NEAR(m, 0.0, 0.45);
    EXPECT_NEAR(std::sqrt(sum2[i] / runs - m * m), 1.0, 0.35);
  }
}

TEST(ParseSources, ColumnsByNameAndRefusals) {
  const auto sources = parse_sources(
      "# calibration\n"
      "nuclide,file,activity_bq,reference_date,activity_uncertainty_percent,measured\n"
      "Ba-133,a.xml,82360,2017-12-30,1.5,2022-05-12T10:00\n"
      "Cs-137,b.xml,858900,2015-07-01,,\n");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].file, "a.xml");
  EXPECT_EQ(sources[0].nuclide, "Ba-133");
  EXPECT_DOUBLE_EQ(sources[0].activity_relative_sigma, 0.015);
  EXPECT_TRUE(sources[0].measured.has_value());
  // An empty uncertainty field becomes NaN, not 0, so an unknown uncertainty stays distinct from
  // an exact value.
  EXPECT_TRUE(std::isnan(sources[1].activity_relative_sigma));
  EXPECT_FALSE(sources[1].measured.has_value());
  const std::string header = "file,nuclide,activity_bq,reference_date\n";
  for (const std::string& text : {
           std::string("file,nuclide,activity_bq\na,Cs-137,1\n"),            // a column missing
           header + "a,Cs-137,-5,2020-01-01\n",                              // activity
           header + "a,Cs-137,1e5,2020-02-30\n",                             // no such day
           header + "a,Cs-137,1e5\n",                                        // fields missing
           header,                                                           // no source
           std::string("file,nuclide,activity_bq,reference_date,colour\n"),  // unknown column
           std::string("file,nuclide,activity_bq,reference_date,activity_uncertainty_percent\n"
                       "a,Cs-137,1e5,2020-01-01,150\n"),
       }) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_sources(text), EfficiencyError);
  }
}

}  // namespace
}  // namespace morvex::analysis
