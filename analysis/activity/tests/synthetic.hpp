// Spectra made from a known efficiency curve and known activities: Gaussian lines of every
// library line of the nuclides, on a falling continuum, drawn as Poisson counts.
#ifndef MORVEXCALC_ACTIVITY_TESTS_SYNTHETIC_HPP
#define MORVEXCALC_ACTIVITY_TESTS_SYNTHETIC_HPP

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "morvexcalc_analysis/line_library.hpp"
#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::analysis::testing {

inline constexpr int CHANNELS = 4096;
inline constexpr double KEV_PER_CH = 0.4;
inline constexpr double LIVE_S = 3600.0;

// ln eps = -5 - 0.8 x - 0.1 x^2, x = ln(E / 300 keV): a germanium detector's shape above 100 keV.
inline double true_efficiency(double e_kev) {
  const double x = std::log(e_kev / 300.0);
  return std::exp(-5.0 - 0.8 * x - 0.1 * x * x);
}

inline double fwhm_ch(double ch) {
  return 4.0 + 0.0005 * ch;
}

// Expected counts per channel of the nuclides at their activities (Bq during the count).
inline std::vector<double> expected_counts(
    const std::vector<std::pair<std::string, double>>& sources, double continuum = 200.0) {
  std::vector<double> mean(CHANNELS);
  for (int c = 0; c < CHANNELS; ++c)
    mean[static_cast<size_t>(c)] = continuum * std::exp(-c / 900.0) + 4.0;
  for (const auto& [name, activity] : sources) {
    const LibraryNuclide* n = line_library().find(name);
    for (const LibraryLine& l : n->lines) {
      if (l.kind == LineKind::annihilation) continue;
      const double area =
          activity * LIVE_S * l.intensity_pct / 100.0 * true_efficiency(l.energy_kev);
      const double centre = l.energy_kev / KEV_PER_CH;
      const double sigma = fwhm_ch(centre) / 2.3548200450309493;
      for (int c = std::max(0, static_cast<int>(centre - 6 * sigma));
           c <= std::min(CHANNELS - 1, static_cast<int>(centre + 6 * sigma)); ++c) {
        const double lo = (c - 0.5 - centre) / (sigma * std::sqrt(2.0));
        const double hi = (c + 0.5 - centre) / (sigma * std::sqrt(2.0));
        mean[static_cast<size_t>(c)] += area * 0.5 * (std::erf(hi) - std::erf(lo));
      }
    }
  }
  return mean;
}

// The line library with its emission and half-life uncertainties set to 0: the spectra are drawn
// from its values, so only the counting varies between realisations, and pulls of results whose
// uncertainty holds nothing else must spread as a standard normal.
inline const LineLibrary& exact_library() {
  static const LineLibrary exact = [] {
    LineLibrary copy = line_library();
    for (LibraryNuclide& n : copy.nuclides) {
      n.half_life_sigma_s = 0.0;
      for (LibraryLine& l : n.lines) l.intensity_sigma_pct = 0.0;
    }
    return copy;
  }();
  return exact;
}

inline io::SpectrumRecord poisson_record(const std::vector<double>& mean, std::mt19937_64& rng,
                                         const std::string& start = "2024-03-01T10:00:00") {
  io::SpectrumRecord r;
  r.name = "synthetic";
  r.counts.resize(mean.size());
  for (size_t c = 0; c < mean.size(); ++c)
    r.counts[c] = static_cast<double>(std::poisson_distribution<long>(mean[c])(rng));
  r.live_time_s = LIVE_S;
  r.real_time_s = LIVE_S;
  r.energy_calibration = {0.0, KEV_PER_CH};
  r.fwhm_calibration = {4.0, 0.0005};
  r.start_time = start;
  return r;
}

}  // namespace morvex::analysis::testing

#endif
