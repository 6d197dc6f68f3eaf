// The peak-shape fit against synthetic spectra of known truth. The spectra are HPGe-like: a
// falling continuum, six strong calibration lines whose widths follow FWHM^2 = 4 + 0.004 ch,
// with a low-energy tail and a step, and the lines of each case near channel 1000. Over many
// Poisson realisations (one fixed seed) the pulls (fitted - true) / sigma of the areas must have
// mean 0 and spread 1: a biased area or a wrong uncertainty shows there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "morvexcalc_analysis/peak_fit.hpp"

namespace morvex::analysis::fit {
namespace {

constexpr int CHANNELS = 2048;
constexpr double TAIL_FRACTION = 0.08;
constexpr double TAIL_SLOPE = 1.0;  // FWHM
constexpr double CAL_STEP = 0.005;

double true_fwhm(double ch) {
  return std::sqrt(4.0 + 0.004 * ch);
}

struct TrueLine {
  double centroid;
  double area;
  double step = 0.0;  // fraction of the height
};

// The expected counts of a line at channel x, written out here apart from the fit's own code:
// Gaussian plus gf3's skew tail, step below.
double line_mean(double x, const TrueLine& line, double eta, double slope) {
  const double f = true_fwhm(line.centroid);
  const double sigma = f / (2.0 * std::sqrt(2.0 * std::log(2.0)));
  const double beta = slope * f;
  const double u = x - line.centroid;
  const double gauss = std::exp(-u * u / (2.0 * sigma * sigma)) / (sigma * std::sqrt(2.0 * M_PI));
  const double arg = u / (std::sqrt(2.0) * sigma) + sigma / (std::sqrt(2.0) * beta);
  const double tail = arg > 25.0 ? 0.0
                                 : std::exp(u / beta + sigma * sigma / (2.0 * beta * beta)) *
                                       std::erfc(arg) / (2.0 * beta);
  const double height = line.area / (sigma * std::sqrt(2.0 * M_PI));
  return line.area * ((1.0 - eta) * gauss + eta * tail) +
         line.step * height * 0.5 * std::erfc(u / (std::sqrt(2.0) * sigma));
}

struct Spectrum {
  std::vector<double> mean;
  std::vector<TrueLine> calibration;
};

Spectrum spectrum_with(const std::vector<TrueLine>& lines, double continuum_scale,
                       double calibration_step) {
  Spectrum s;
  s.mean.resize(CHANNELS);
  for (int x = 0; x < CHANNELS; ++x) {
    s.mean[static_cast<std::size_t>(x)] = continuum_scale * (200.0 * std::exp(-x / 1500.0) + 20.0);
  }
  for (double c : {150.0, 400.0, 650.0, 1300.0, 1550.0, 1850.0}) {
    s.calibration.push_back({c, 40000.0, calibration_step});
  }
  auto add = [&](const TrueLine& line) {
    for (int x = 0; x < CHANNELS; ++x) {
      s.mean[static_cast<std::size_t>(x)] +=
          line_mean(static_cast<double>(x), line, TAIL_FRACTION, TAIL_SLOPE);
    }
  };
  for (const TrueLine& line : s.calibration) add(line);
  for (const TrueLine& line : lines) add(line);
  return s;
}

std::vector<double> realise(const std::vector<double>& mean, std::mt19937_64& rng) {
  std::vector<double> counts(mean.size());
  for (std::size_t i = 0; i < mean.size(); ++i) {
    counts[i] = static_cast<double>(std::poisson_distribution<long>(mean[i])(rng));
  }
  return counts;
}

// Seeds as a peak list gives them: centroids a little off, widths a little wide, regions of
// about two widths.
SeedPeak seed_of(double centroid) {
  const double f = true_fwhm(centroid);
  return {centroid + 0.15 * f, 1.15 * f, static_cast<int64_t>(std::floor(centroid - f)),
          static_cast<int64_t>(std::ceil(centroid + f))};
}

struct Pulls {
  double mean = 0.0;
  double spread = 0.0;
  int32_t count = 0;
};

Pulls pulls_of(const std::vector<double>& p) {
  Pulls out;
  out.count = static_cast<int32_t>(p.size());
  if (p.empty()) return out;
  for (double v : p) out.mean += v;
  out.mean /= static_cast<double>(p.size());
  for (double v : p) out.spread += (v - out.mean) * (v - out.mean);
  out.spread = std::sqrt(out.spread / static_cast<double>(p.size() - 1));
  return out;
}

struct PullCase {
  std::string name;
  std::vector<TrueLine> lines;
  double continuum_scale = 1.0;
  // The steps of the strong lines add up below them: where the continuum is to be low, they
  // have none.
  double calibration_step = CAL_STEP;
};

std::vector<PullCase> pull_cases() {
  std::vector<PullCase> cases;
  cases.push_back({"isolated", {{1000.0, 5000.0}}});
  // About 2.5 counts per channel under a line of 150.
  cases.push_back({"low_count", {{1000.0, 150.0}}, 0.02, 0.0});
  cases.push_back({"on_a_step", {{1000.0, 10000.0, 0.03}}});
  for (double separation : {0.7, 1.0, 1.5, 2.0}) {
    for (double ratio : {1.0, 3.0, 10.0}) {
      const double f = true_fwhm(1000.0);
      cases.push_back({"doublet_" + std::to_string(static_cast<int>(separation * 10.0)) +
                           "tenths_fwhm_1to" + std::to_string(static_cast<int>(ratio)),
                       {{1000.0 - 0.5 * separation * f, 20000.0},
                        {1000.0 + 0.5 * separation * f, 20000.0 / ratio}}});
    }
  }
  return cases;
}

constexpr int REALISATIONS = 1000;

class AreaPulls : public ::testing::TestWithParam<PullCase> {};

TEST_P(AreaPulls, MeanZeroSpreadOne) {
  const PullCase& c = GetParam();
  const Spectrum s = spectrum_with(c.lines, c.continuum_scale, c.calibration_step);
  std::vector<SeedPeak> seeds;
  for (const TrueLine& line : s.calibration) seeds.push_back(seed_of(line.centroid));
  const std::size_t first = seeds.size();
  for (const TrueLine& line : c.lines) seeds.push_back(seed_of(line.centroid));

  std::mt19937_64 rng(20270104);
  std::vector<std::vector<double>> pulls(c.lines.size());
  int32_t failed = 0;
  int32_t shoulders = 0;
  for (int r = 0; r < REALISATIONS; ++r) {
    const std::vector<double> counts = realise(s.mean, rng);
    const PeakFit fit = fit_peaks(counts, seeds);
    shoulders += static_cast<int32_t>(fit.peaks.size() - seeds.size());
    for (std::size_t j = 0; j < c.lines.size(); ++j) {
      const FittedPeak& p = fit.peaks[first + j];
      if (!std::isfinite(p.area_counts) || !(p.area_sigma_counts > 0.0)) {
        ++failed;
        continue;
      }
      pulls[j].push_back((p.area_counts - c.lines[j].area) / p.area_sigma_counts);
    }
  }
  EXPECT_EQ(failed, 0);
  // A shoulder in a spectrum that has none takes counts from the lines next to it.
  EXPECT_LE(shoulders, REALISATIONS / 100);
  for (std::size_t j = 0; j < c.lines.size(); ++j) {
    const Pulls p = pulls_of(pulls[j]);
    SCOPED_TRACE("line " + std::to_string(j) + ": pull mean " + std::to_string(p.mean) +
                 ", spread " + std::to_string(p.spread));
    EXPECT_NEAR(p.mean, 0.0, 0.1);
    EXPECT_NEAR(p.spread, 1.0, 0.1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AreaPulls, ::testing::ValuesIn(pull_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// One realisation of the spectrum with `lines`, and the seeds of its calibration lines and of
// `seeded` of them.
struct Realised {
  Spectrum spectrum;
  std::vector<double> counts;
  std::vector<SeedPeak> seeds;
};

Realised realised(const std::vector<TrueLine>& lines, std::size_t seeded, uint64_t seed) {
  Realised r{spectrum_with(lines, 1.0, CAL_STEP), {}, {}};
  std::mt19937_64 rng(seed);
  r.counts = realise(r.spectrum.mean, rng);
  for (const TrueLine& line : r.spectrum.calibration) r.seeds.push_back(seed_of(line.centroid));
  for (std::size_t i = 0; i < seeded; ++i) r.seeds.push_back(seed_of(lines[i].centroid));
  return r;
}

TEST(ShapeCalibration, WidthsAndTailFromTheStrongLines) {
  const Realised r = realised({}, 0, 7);
  const PeakFit fit = fit_peaks(r.counts, r.seeds);
  EXPECT_EQ(fit.shape.lines, 6);
  for (double ch : {150.0, 500.0, 1000.0, 1500.0, 1850.0}) {
    EXPECT_NEAR(fit.shape.fwhm_at(ch), true_fwhm(ch), 0.01 * true_fwhm(ch)) << "at " << ch;
  }
  EXPECT_EQ(fit.shape.tail_lines, 6);
  EXPECT_NEAR(fit.shape.tail_fraction, TAIL_FRACTION, 4.0 * fit.shape.tail_fraction_sigma);
  EXPECT_NEAR(fit.shape.tail_slope, TAIL_SLOPE, 4.0 * fit.shape.tail_slope_sigma);
}

// Poisson maximum likelihood with a free scale of the continuum and of each line puts exactly
// the counts of a region into its model (least squares would not): the drawn model and the
// fitted parameters must agree with that.
TEST(RegionModel, HoldsTheRegionsCounts) {
  const Realised r = realised({{1000.0, 5000.0}, {1003.0, 2000.0}}, 2, 11);
  const PeakFit fit = fit_peaks(r.counts, r.seeds);
  ASSERT_EQ(fit.regions.size(), 7U);
  for (const FittedRegion& region : fit.regions) {
    ASSERT_EQ(region.status, RegionStatus::fitted) << region.note;
    double counts = 0.0, model = 0.0;
    for (int64_t c = region.left_ch; c <= region.right_ch; ++c) {
      counts += r.counts[static_cast<std::size_t>(c)];
      model += region_model(fit, region, static_cast<double>(c));
      EXPECT_GT(region_continuum(region, static_cast<double>(c)), 0.0);
      EXPECT_LE(region_background(fit, region, static_cast<double>(c)),
                region_model(fit, region, static_cast<double>(c)) + 1e-9);
    }
    EXPECT_NEAR(model, counts, 1e-3 * std::sqrt(counts)) << "region " << region.left_ch;
    EXPECT_GT(region.chi2_reduced, 0.3);
    EXPECT_LT(region.chi2_reduced, 2.0);
  }
  // The doublet is one region of two lines.
  const FittedPeak& a = fit.peaks[6];
  const FittedPeak& b = fit.peaks[7];
  EXPECT_EQ(a.region, b.region);
  EXPECT_EQ(fit.regions[static_cast<std::size_t>(a.region)].peaks.size(), 2U);
}

// A line 1.5 FWHM above a line five times stronger, with no seed of its own: the fit finds it
// in the residuals, and the strong line's area is not inflated by it.
TEST(Shoulders, FoundInTheResidualsAndListed) {
  const double f = true_fwhm(1000.0);
  const std::vector<TrueLine> lines{{1000.0, 20000.0}, {1000.0 + 1.5 * f, 4000.0}};
  int32_t found = 0;
  constexpr int TRIES = 50;
  for (int t = 0; t < TRIES; ++t) {
    const Realised r = realised(lines, 1, 100 + static_cast<uint64_t>(t));
    const PeakFit fit = fit_peaks(r.counts, r.seeds);
    ASSERT_LE(fit.peaks.size(), r.seeds.size() + 1) << "realisation " << t;
    if (fit.peaks.size() == r.seeds.size()) continue;  // missed: counted below
    const FittedPeak& shoulder = fit.peaks.back();
    EXPECT_EQ(shoulder.seed, -1);
    EXPECT_EQ(shoulder.region, fit.peaks[6].region);
    if (std::abs(shoulder.centroid_ch - lines[1].centroid) < 0.3 * f &&
        std::abs(shoulder.area_counts - lines[1].area) < 4.0 * shoulder.area_sigma_counts) {
      ++found;
    }
    EXPECT_NEAR(fit.peaks[6].area_counts, lines[0].area, 4.0 * fit.peaks[6].area_sigma_counts);
  }
  EXPECT_GE(found, TRIES - 2);
}

TEST(Shoulders, NoneWhenTurnedOff) {
  const double f = true_fwhm(1000.0);
  const Realised r = realised({{1000.0, 20000.0}, {1000.0 + 1.5 * f, 4000.0}}, 1, 5);
  FitOptions options;
  options.find_shoulders = false;
  EXPECT_EQ(fit_peaks(r.counts, r.seeds, options).peaks.size(), r.seeds.size());
}

// The work is bounded, and what is not fitted says why; nothing throws.
TEST(Bounds, RegionsBeyondTheLimitsAreNotFitted) {
  std::vector<TrueLine> comb;
  for (int i = 0; i < 20; ++i) comb.push_back({960.0 + 4.0 * i, 3000.0});
  const Realised r = realised(comb, comb.size(), 3);
  const PeakFit fit = fit_peaks(r.counts, r.seeds);
  const FittedRegion& region = fit.regions[static_cast<std::size_t>(fit.peaks[6].region)];
  EXPECT_EQ(region.status, RegionStatus::too_many_peaks);
  EXPECT_NE(region.note.find("20 > 16"), std::string::npos) << region.note;
  for (std::size_t i = 6; i < fit.peaks.size(); ++i)
    EXPECT_TRUE(std::isnan(fit.peaks[i].area_counts));
  // The calibration lines are fitted all the same.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(std::isfinite(fit.peaks[i].area_counts));

  FitOptions narrow;
  narrow.max_region_channels = 10;
  const PeakFit none = fit_peaks(r.counts, r.seeds, narrow);
  for (const FittedRegion& g : none.regions) {
    if (&g != &none.regions[static_cast<std::size_t>(none.peaks[6].region)]) {
      EXPECT_EQ(g.status, RegionStatus::too_wide);
    }
  }
  EXPECT_EQ(none.shape.lines, 0);
}

TEST(Bounds, InputsThatCannotBeFitted) {
  Realised r = realised({{1000.0, 5000.0}}, 1, 9);
  r.counts[1000] = std::numeric_limits<double>::quiet_NaN();
  r.seeds.push_back({std::numeric_limits<double>::quiet_NaN(), 3.0, 10, 20});
  r.seeds.push_back({5000.0, 3.0, 4990, 5010});  // beyond the counts
  r.seeds.push_back({500.0, 0.0, 495, 505});     // no width
  PeakFit fit;
  ASSERT_NO_THROW(fit = fit_peaks(r.counts, r.seeds));
  const FittedPeak& line = fit.peaks[6];
  ASSERT_GE(line.region, 0);
  EXPECT_EQ(fit.regions[static_cast<std::size_t>(line.region)].status, RegionStatus::failed);
  EXPECT_FALSE(fit.regions[static_cast<std::size_t>(line.region)].note.empty());
  EXPECT_TRUE(std::isnan(line.area_counts));
  for (std::size_t i = 7; i < 10; ++i) {
    EXPECT_EQ(fit.peaks[i].region, -1);
    EXPECT_TRUE(std::isnan(fit.peaks[i].area_counts));
  }
  EXPECT_EQ(fit.shape.lines, 6);

  const std::vector<double> zeros(512, 0.0);
  const std::vector<SeedPeak> one{{256.0, 3.0, 250, 262}};
  ASSERT_NO_THROW(fit = fit_peaks(zeros, one));
  ASSERT_EQ(fit.peaks.size(), 1U);
  EXPECT_FALSE(fit.peaks[0].area_counts > 1.0);
  ASSERT_NO_THROW(fit = fit_peaks({}, {}));
  EXPECT_TRUE(fit.peaks.empty());
}

}  // namespace
}  // namespace morvex::analysis::fit
