// The "too broad to be a photopeak" rule shared by the calibration matching and the hints.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "morvexcalc_analysis/photopeak_width.hpp"

namespace {

using namespace morvex::analysis;

// A germanium-like detector: FWHM 1.2 keV at 122 keV growing as sqrt(E + noise).
double detector_fwhm(double energy_kev) {
  return 1.2 * std::sqrt((energy_kev + PHOTOPEAK_NOISE_KEV) / (122.0 + PHOTOPEAK_NOISE_KEV));
}

struct Case {
  const char* name;
  std::vector<double> energies;  // the spectrum's peaks, all of the detector's width
  double peak_kev;               // the peak judged
  double broadening;             // its FWHM over the detector's
  bool photopeak;
};

class PhotopeakWidth : public ::testing::TestWithParam<Case> {};

TEST_P(PhotopeakWidth, JudgesThePeakInBothForms) {
  const Case& c = GetParam();
  std::vector<double> widths;
  std::vector<double> squared;
  for (double e : c.energies) {
    widths.push_back(photopeak_width(e, detector_fwhm(e)));
    squared.push_back(photopeak_width_squared(e, detector_fwhm(e)));
  }
  const double fwhm = c.broadening * detector_fwhm(c.peak_kev);
  const double limit = photopeak_width_limit(widths);
  const double limit_squared = photopeak_width_limit(squared, true);
  EXPECT_EQ(!(photopeak_width(c.peak_kev, fwhm) > limit), c.photopeak);
  EXPECT_EQ(!(photopeak_width_squared(c.peak_kev, fwhm) > limit_squared), c.photopeak);
}

const std::vector<double> FIVE = {59.5, 122.1, 661.7, 1173.2, 1332.5};

INSTANTIATE_TEST_SUITE_P(
    Cases, PhotopeakWidth,
    ::testing::Values(Case{"detector_width", FIVE, 1460.8, 1.0, true},
                      Case{"just_under_three_times", FIVE, 300.0, 2.9, true},
                      Case{"three_and_a_half_times", FIVE, 300.0, 3.5, false},
                      Case{"far_broader_at_low_energy", FIVE, 30.0, 6.0, false},
                      Case{"three_peaks_judge_nothing", {122.1, 661.7, 1332.5}, 300.0, 50.0, true},
                      Case{"no_peaks_judge_nothing", {}, 300.0, 50.0, true}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

// The limit is the factor times the lower quartile (element n / 4 in ascending order), whatever
// the order the widths come in; below the minimum count there is none.
TEST(PhotopeakWidthLimit, IsTheFactorTimesTheLowerQuartile) {
  std::vector<double> widths = {0.9, 0.1, 0.5, 0.3, 0.7, 0.2, 0.8, 0.4};
  EXPECT_DOUBLE_EQ(photopeak_width_limit(widths), PHOTOPEAK_BROAD_FACTOR * 0.3);
  std::vector<double> squared = {0.9, 0.1, 0.5, 0.3, 0.7, 0.2, 0.8, 0.4};
  EXPECT_DOUBLE_EQ(photopeak_width_limit(squared, true),
                   PHOTOPEAK_BROAD_FACTOR * PHOTOPEAK_BROAD_FACTOR * 0.3);
  std::vector<double> four = {4.0, 1.0, 3.0, 2.0};
  EXPECT_DOUBLE_EQ(photopeak_width_limit(four), PHOTOPEAK_BROAD_FACTOR * 2.0);
  std::vector<double> three = {4.0, 1.0, 3.0};
  EXPECT_TRUE(std::isinf(photopeak_width_limit(three)));
}

}  // namespace
