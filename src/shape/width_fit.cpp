#include <cmath>

#include "shape/peak_shape.hpp"

namespace morvex {
namespace {

// -4 ln 2 and the Gaussian area factor sqrt(pi / (4 ln 2)), rounded to three decimals on purpose
// (-2.773, not -2.7726; 1.064, not 1.0645). Results depend on these exact values.
constexpr double MINUS_FOUR_LN2 = -2.773;
constexpr double GAUSS_AREA_FACTOR = 1.064;
constexpr double MAX_REPORTED_FWHM = 20.0;

}  // namespace

// ln(y) = ln(H) - (4 ln 2 / W^2) (x - x0)^2 is a straight line in t = (x - x0)^2; its slope b
// gives W = sqrt(-4 ln 2 / b) and its intercept H.
WidthFit comp_fwhm(double centroid, int32_t channel, double count1, double count2, double count3,
                   double count4) noexcept {
  const double counts[4] = {count1, count2, count3, count4};
  double sum_l = 0.0;
  double sum_t = 0.0;
  double sum_tt = 0.0;
  double sum_tl = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double y = counts[i] == 0.0 ? 1.0 : counts[i];
    const double x = static_cast<double>(static_cast<int64_t>(channel) - 1 + i);
    const double l = std::log(y);
    const double d = x - centroid;
    const double t = d * d;
    sum_l += l;
    sum_t += t;
    sum_tt += t * t;
    sum_tl += l * t;
  }
  const double denominator = 4.0 * sum_tt - sum_t * sum_t;
  const double numerator = 4.0 * sum_tl - sum_t * sum_l;
  WidthFit fit;
  if (denominator == 0.0 || numerator == 0.0) return fit;

  const double slope = numerator / denominator;
  const double intercept = (sum_l - slope * sum_t) * 0.25;
  const double width = slope < 0.0 ? std::sqrt(MINUS_FOUR_LN2 / slope) : 0.0;
  const double height = std::exp(intercept);
  fit.fwhm = width;
  fit.height = height;
  fit.area = (GAUSS_AREA_FACTOR * width) * height;
  // Only the reported width is clipped; the area keeps the unclipped width.
  if (width > MAX_REPORTED_FWHM) fit.fwhm = 0.0;
  return fit;
}

}  // namespace morvex
