/**
 * @file morvexcalc/shape_results.hpp
 * @brief What the peak-shape routines hand back to C++ callers.
 */
#ifndef MORVEXCALC_SHAPE_RESULTS_HPP
#define MORVEXCALC_SHAPE_RESULTS_HPP

#include <cstdint>

namespace morvex {

/// The Gaussian width fit of four values (Library::comp_fwhm(); the outputs of ::comp_fwhm()).
struct WidthFit {
  double fwhm = 0.0;    ///< position units; 0 when not fitted or above 20
  double height = 0.0;  ///< at the centroid
  double area = 0.0;    ///< 1.064 x unclipped width x height
};

/// The automatic region of interest around a peak (Library::aroi(); the outputs of ::aroi()).
struct RegionOfInterest {
  int32_t status = 0;        ///< 0, or -1 when a block sum was raised to 1
  int32_t peak_channel = 0;  ///< channel
  int32_t left = 0;          ///< first channel of the region
  int32_t right = 0;         ///< last channel of the region
  double gauss_area = 0.0;   ///< counts
  double net_area = 0.0;     ///< counts
  double background = 0.0;   ///< counts
  double fwhm = 0.0;         ///< channels
  double net_sigma = 0.0;    ///< counts
};

}  // namespace morvex

#endif
