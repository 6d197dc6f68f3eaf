// The peak-shape fit: areas, centroids and widths of a spectrum's lines with their uncertainties,
// from a fit of a line shape to the counts of each region, multiplets fitted jointly.
//
// The model of a region (input channels x, u = x - centroid, sigma = FWHM / 2.3548):
//
//   m(x) = continuum(x) + sum over peaks of A * [(1 - eta) G(u) + eta T(u)] + step(x)
//
// - G: the Gaussian of unit area, evaluated at the channel's centre.
// - T: the low-energy tail of unit area, an exponential of slope beta convolved with the same
//   Gaussian (gf3's skew form): T(u) = exp(u/beta + sigma^2/(2 beta^2))
//   erfc(u/(sqrt(2) sigma) + sigma/(sqrt(2) beta)) / (2 beta). It joins the Gaussian smoothly.
//   eta is the fraction of the area in the tail; beta is tail_slope times the FWHM.
// - step: under each peak, step_fraction times its height A / (sigma sqrt(2 pi)), times
//   erfc(u / (sqrt(2) sigma)) / 2: the counts of events that left part of their energy in the
//   detector, above the continuum on the low side of the line only.
// - continuum: the exponential of a straight line (of a quadratic where the region is wider
//   than WIDE_REGION_FWHM widths of its widest line): as straight as a line over a few widths,
//   and positive everywhere, as a Poisson mean must be.
//
// The fit runs in two passes, as a spectroscopist calibrates the shape first:
// 1. Isolated strong lines (one seed in its region, summed significance at least
//    CALIBRATION_SIGNIFICANCE) are fitted with their own width (and step where a region holds
//    STEP_MIN_AREA counts above its continuum); where one of them holds TAIL_MIN_AREA counts or
//    more, they are fitted again all together, sharing one tail.
// 2. The FWHM is fitted as sqrt(c0 + c1 ch + c2 ch^2) of the channel over those lines (a
//    straight line in FWHM^2 from two lines, the quadratic from six; outliers such as the
//    Doppler-broadened annihilation line dropped). Then every region is fitted with one width scale
//    per region, kept near 1 by a Gaussian prior as wide as the calibration's uncertainty
//    (fwhm_prior), and the tail kept near the calibrated one by priors of its uncertainty: the
//    widths tied this way are what resolves a doublet one FWHM apart, and the priors carry the
//    shape's uncertainty into the areas'. A line alone in its region whose counts pull its
//    width more than four prior sigmas from the curve, or whose fit is poor, is fitted again
//    with its own width, kept where that lowers chi2 by 16 or more (the annihilation line).
//
// Statistics: Poisson maximum likelihood in every region (the residuals given to the solver are
// the deviance residuals, so that their sum of squares is the Poisson deviance); least squares
// is not used, since it costs the same and is biased where channels hold few counts. The
// uncertainties come from the inverse Fisher information at the optimum, times
// sqrt(chi2_reduced) where the reduced Pearson chi2 of the region stands above 1 by more than
// chance gives (two of its standard deviations, 2 sqrt(2 / dof)).
//
// Shoulders: after a region's fit, a window of one FWHM whose counts stand SHOULDER_SIGNIFICANCE
// standard deviations above the model becomes a further peak of the region; it is kept when its
// fitted area is that significant too, the fit with it is good (reduced chi2 within three of
// its standard deviations of 1) and it settles 0.7 FWHM or more from the region's other lines.
// An excess the model cannot explain that way is a line shape it does not follow (a
// scintillator's, a line's own top), not a line. Such peaks have seed -1.
//
// The work is bounded: at most max_iterations of the solver per fit, max_peaks_per_region peaks
// and max_region_channels channels per region (larger regions are not fitted, and say so), and
// a region whose fit fails says why; nothing here throws for any counts.
#ifndef MORVEXCALC_ANALYSIS_PEAK_FIT_HPP
#define MORVEXCALC_ANALYSIS_PEAK_FIT_HPP

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::analysis::fit {

inline constexpr double NOT_FITTED = std::numeric_limits<double>::quiet_NaN();

// Summed significance (net counts over the sigma of the gross counts) from which an isolated
// line calibrates the shape.
inline constexpr double CALIBRATION_SIGNIFICANCE = 30.0;
// Counts in a line from which its tail and its step can be measured at all.
inline constexpr double TAIL_MIN_AREA = 5000.0;
inline constexpr double STEP_MIN_AREA = 5000.0;
// A region this many FWHM of its widest line wide gets a quadratic continuum.
inline constexpr double WIDE_REGION_FWHM = 12.0;
// Standard deviations by which a shoulder's counts must stand above the model.
inline constexpr double SHOULDER_SIGNIFICANCE = 5.0;

// One line to fit, as the peak list found it (input channels).
struct SeedPeak {
  double centroid_ch = 0.0;
  double fwhm_ch = 0.0;
  int64_t left_ch = 0;  // the line's region, inclusive
  int64_t right_ch = 0;
};

struct FitOptions {
  int32_t max_iterations = 50;        // of the solver, per fit
  int32_t max_peaks_per_region = 16;  // seeds and shoulders
  int64_t max_region_channels = 1024;
  int32_t max_shoulders_per_region = 2;
  bool find_shoulders = true;
};

// The line shape shared by the spectrum (input channels).
struct ShapeCalibration {
  // FWHM^2 = fwhm2[0] + fwhm2[1] ch + fwhm2[2] ch^2; lines == 0: no calibration, the widths are
  // free in each region.
  std::array<double, 3> fwhm2{};
  int32_t lines = 0;
  double fwhm_scatter = 0.0;  // relative rms of the lines about the curve
  // The relative sigma of the width prior: how far a line's FWHM may stand from the curve.
  double fwhm_prior = 0.0;
  // The tail: fraction of the area and slope in FWHM; tail_lines == 0: no tail.
  double tail_fraction = 0.0;
  double tail_slope = 1.0;
  double tail_fraction_sigma = 0.0;
  double tail_slope_sigma = 0.0;
  int32_t tail_lines = 0;
  double fwhm_at(double channel) const noexcept;
};

enum class RegionStatus { fitted, failed, too_many_peaks, too_wide };
// "fitted", "failed", "too_many_peaks", "too_wide".
std::string_view region_status_name(RegionStatus status) noexcept;

struct FittedPeak {
  double centroid_ch = NOT_FITTED;
  double centroid_sigma_ch = NOT_FITTED;
  double fwhm_ch = NOT_FITTED;
  double fwhm_sigma_ch = NOT_FITTED;
  double area_counts = NOT_FITTED;
  double area_sigma_counts = NOT_FITTED;
  int32_t region = -1;  // index into PeakFit::regions
  int32_t seed = -1;    // index into the seeds; -1: a shoulder found by the fit
};

struct FittedRegion {
  int64_t left_ch = 0;  // the channels fitted, inclusive
  int64_t right_ch = 0;
  RegionStatus status = RegionStatus::failed;
  std::string note;          // why a region is not fitted; empty when it is
  double chi2 = NOT_FITTED;  // Pearson chi2 of the counts about the model
  int32_t dof = 0;
  double chi2_reduced = NOT_FITTED;
  // The fitted shape, for drawing it: continuum = exp(sum continuum[i] (x - mid)^i).
  double mid_ch = 0.0;
  std::array<double, 3> continuum{};
  double step_fraction = 0.0;
  double tail_fraction = 0.0;
  double tail_slope = 1.0;
  bool width_from_calibration = false;
  std::vector<int32_t> peaks;  // indices into PeakFit::peaks
  int32_t iterations = 0;
};

struct PeakFit {
  // One per seed, in the seeds' order (NaN where its region is not fitted), then the shoulders.
  std::vector<FittedPeak> peaks;
  std::vector<FittedRegion> regions;  // by channel, rising
  ShapeCalibration shape;
};

// Fits the lines `seeds` of `counts` (one value per input channel). Never throws for any counts
// or seeds; seeds with a centroid or width that is not finite and positive, or outside the
// counts, are not fitted (their region says so).
PeakFit fit_peaks(std::span<const double> counts, std::span<const SeedPeak> seeds,
                  const FitOptions& options = {});

// The fitted continuum and the whole model (continuum, steps and peaks) of a fitted region at
// channel x, for drawing them over the counts.
double region_continuum(const FittedRegion& region, double x) noexcept;
// The background under the lines: the continuum and the lines' steps.
double region_background(const PeakFit& fit, const FittedRegion& region, double x) noexcept;
double region_model(const PeakFit& fit, const FittedRegion& region, double x) noexcept;
// Both over the region's channels at once, from left_ch on (as many as the spans hold, at most
// the region's): each line's shape set up once for all of them.
void region_curves(const PeakFit& fit, const FittedRegion& region, std::span<double> model,
                   std::span<double> background) noexcept;

}  // namespace morvex::analysis::fit

#endif
