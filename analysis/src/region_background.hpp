// What the peak list's stages share about counts and regions: the channels beside a region's
// edges that give its background, and how a row takes an area.
#ifndef MORVEXCALC_ANALYSIS_REGION_BACKGROUND_HPP
#define MORVEXCALC_ANALYSIS_REGION_BACKGROUND_HPP

#include <cmath>
#include <cstdint>
#include <span>

#include "morvexcalc_analysis/peak_list.hpp"

namespace morvex::analysis::detail {

// Channels beside each region edge whose mean counts give the background level there.
constexpr int64_t EDGE_CHANNELS = 3;

inline double count_at(std::span<const int32_t> counts, int64_t ch) noexcept {
  return ch >= 0 && ch < static_cast<int64_t>(counts.size())
             ? static_cast<double>(counts[static_cast<size_t>(ch)])
             : 0.0;
}

// The straight background of region_area channel by channel: the mean counts of the
// EDGE_CHANNELS channels beside each edge of left..right, each standing at the middle of its
// channels, joined by a line.
struct EdgeLine {
  double below = 0.0;
  double above = 0.0;
  double x0 = 0.0;
  double x1 = 1.0;
  EdgeLine(std::span<const int32_t> counts, int64_t left, int64_t right) noexcept {
    for (int64_t d = 1; d <= EDGE_CHANNELS; ++d) {
      below += count_at(counts, left - d);
      above += count_at(counts, right + d);
    }
    below /= static_cast<double>(EDGE_CHANNELS);
    above /= static_cast<double>(EDGE_CHANNELS);
    x0 = static_cast<double>(left) - static_cast<double>(EDGE_CHANNELS + 1) / 2.0;
    x1 = static_cast<double>(right) + static_cast<double>(EDGE_CHANNELS + 1) / 2.0;
  }
  double at(int64_t ch) const noexcept {
    return below + (above - below) * (static_cast<double>(ch) - x0) / (x1 - x0);
  }
  // How much of the background at position x the upper mean gives.
  double upper_weight(double x) const noexcept { return (x - x0) / (x1 - x0); }
  // Variances of the two means: their counts over EDGE_CHANNELS^2.
  double below_variance() const noexcept { return below / static_cast<double>(EDGE_CHANNELS); }
  double above_variance() const noexcept { return above / static_cast<double>(EDGE_CHANNELS); }
};

// Sets a row's summed area and what follows from it (significance, rates).
void set_area(PeakRow& row, double gross, double background, double net, double sigma,
              double live_time_s);

}  // namespace morvex::analysis::detail

#endif
