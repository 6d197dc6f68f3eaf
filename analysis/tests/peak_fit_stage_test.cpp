// The peak-shape fit as a stage of the peak list: what it adds to the rows, the model it leaves
// for drawing, and that turning it off leaves the summed list as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc_analysis/peak_list.hpp"

namespace morvex::analysis {
namespace {

struct Line {
  double centroid;
  double area;
};

// An HPGe-like spectrum: 2048 channels, FWHM^2 = 4 + 0.004 ch, strong isolated lines, a doublet
// 1.5 FWHM apart and a line with a weaker one 2 FWHM above it.
const std::vector<Line> LINES{{300.0, 30000.0}, {700.0, 20000.0}, {1100.0, 25000.0},
                              {1500.0, 8000.0}, {1504.5, 4000.0}, {1800.0, 15000.0},
                              {1806.5, 1500.0}};

io::SpectrumRecord synthetic_record() {
  std::vector<double> mean(2048);
  for (std::size_t x = 0; x < mean.size(); ++x) {
    mean[x] = 80.0 * std::exp(-static_cast<double>(x) / 1200.0) + 10.0;
  }
  for (const Line& l : LINES) {
    const double sigma = std::sqrt(4.0 + 0.004 * l.centroid) / 2.3548200450309493;
    for (std::size_t x = 0; x < mean.size(); ++x) {
      const double u = static_cast<double>(x) - l.centroid;
      mean[x] += l.area * std::exp(-0.5 * u * u / (sigma * sigma)) / (sigma * 2.5066282746310002);
    }
  }
  std::mt19937_64 rng(42);
  io::SpectrumRecord record;
  for (double m : mean)
    record.counts.push_back(static_cast<double>(std::poisson_distribution<long>(m)(rng)));
  record.live_time_s = 1000.0;
  record.energy_calibration = {0.0, 0.5};
  return record;
}

TEST(PeakFitStage, EveryLineFittedAndTheModelHoldsTheCounts) {
  const io::SpectrumRecord record = synthetic_record();
  auto lib = std::make_unique<morvex::Library>();
  const PeakList list = find_peak_list(*lib, record);
  ASSERT_TRUE(list.shapes_fitted);
  for (const Line& line : LINES) {
    const PeakRow* best = nullptr;
    for (const PeakRow& r : list.rows) {
      if (std::abs(r.fit_centroid_ch - line.centroid) < 1.0) best = &r;
    }
    ASSERT_NE(best, nullptr) << "no fitted row at " << line.centroid;
    EXPECT_TRUE(best->fit_note.empty()) << best->fit_note;
    EXPECT_NEAR(best->fit_area_counts, line.area, 4.0 * best->fit_area_sigma_counts)
        << "at " << line.centroid;
    EXPECT_NEAR(best->fit_energy_kev, 0.5 * best->fit_centroid_ch, 1e-9);
    EXPECT_GE(best->fit_centroid_ch, static_cast<double>(best->fit_left_ch));
    EXPECT_LE(best->fit_centroid_ch, static_cast<double>(best->fit_right_ch));
  }
  for (std::size_t i = 1; i < list.rows.size(); ++i) {
    EXPECT_LE(list.rows[i - 1].centroid_ch, list.rows[i].centroid_ch) << "rows by centroid";
  }
  // The model covers exactly the fitted regions and holds their counts (Poisson likelihood).
  ASSERT_EQ(list.fit_model.size(), record.counts.size());
  std::vector<bool> fitted(record.counts.size(), false);
  for (const PeakRow& r : list.rows) {
    if (r.fit_left_ch < 0) continue;
    double model = 0.0, counts = 0.0;
    for (int64_t c = r.fit_left_ch; c <= r.fit_right_ch; ++c) {
      const auto k = static_cast<std::size_t>(c);
      fitted[k] = true;
      model += list.fit_model[k];
      counts += record.counts[k];
      EXPECT_LT(list.fit_continuum[k], list.fit_model[k] + 1e-9);
    }
    EXPECT_NEAR(model, counts, 1e-3 * std::sqrt(counts)) << "region at " << r.fit_left_ch;
  }
  for (std::size_t k = 0; k < fitted.size(); ++k) {
    if (!fitted[k]) {
      EXPECT_TRUE(std::isnan(list.fit_model[k])) << "channel " << k;
    }
  }
}

TEST(PeakFitStage, OffLeavesTheSummedListAsItWas) {
  const io::SpectrumRecord record = synthetic_record();
  auto lib = std::make_unique<morvex::Library>();
  PeakListOptions off;
  off.fit = false;
  const PeakList summed = find_peak_list(*lib, record, off);
  const PeakList fitted = find_peak_list(*lib, record);
  EXPECT_FALSE(summed.shapes_fitted);
  EXPECT_TRUE(summed.fit_model.empty());
  std::size_t k = 0;
  for (const PeakRow& r : fitted.rows) {
    if (r.origin == PeakRow::Origin::fit_shoulder) continue;
    ASSERT_LT(k, summed.rows.size());
    const PeakRow& s = summed.rows[k++];
    EXPECT_EQ(r.centroid_ch, s.centroid_ch);
    EXPECT_EQ(r.net_area_counts, s.net_area_counts);
    EXPECT_TRUE(std::isnan(s.fit_area_counts));
  }
  EXPECT_EQ(k, summed.rows.size());
  // Entries merged into a row point at the same line with the fit as without.
  ASSERT_EQ(fitted.rejected.size(), summed.rejected.size());
  for (std::size_t i = 0; i < summed.rejected.size(); ++i) {
    const int32_t a = summed.rejected[i].merged_into;
    const int32_t b = fitted.rejected[i].merged_into;
    ASSERT_EQ(a < 0, b < 0);
    if (a >= 0) {
      EXPECT_EQ(summed.rows[static_cast<std::size_t>(a)].centroid_ch,
                fitted.rows[static_cast<std::size_t>(b)].centroid_ch);
    }
  }
}

}  // namespace
}  // namespace morvex::analysis
