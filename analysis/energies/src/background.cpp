#include "morvexcalc_analysis/background.hpp"

#include <cmath>

namespace morvex::analysis {

namespace {

std::string shortest(double v) {
  std::string s = std::to_string(v);
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

BackgroundMatch::BackgroundMatch(const MeasuredSpectrum& foreground,
                                 const MeasuredSpectrum& background)
    : foreground_(foreground), background_(background) {
  if (!(foreground.live_time_s > 0) || !std::isfinite(foreground.live_time_s))
    throw BackgroundError("the spectrum has no live time, so its background cannot be scaled");
  if (!(background.live_time_s > 0) || !std::isfinite(background.live_time_s))
    throw BackgroundError("the background spectrum has no live time, so it cannot be scaled");
  if (background.counts.empty()) throw BackgroundError("the background spectrum is empty");
  const auto nf = static_cast<double>(foreground.counts.size());
  const auto nb = static_cast<double>(background.counts.size());
  if (!foreground.calibration.empty() && !background.calibration.empty()) {
    by_energy_ = true;
    how_ = "channels matched through both energy calibrations";
    return;
  }
  const std::string assumed =
      foreground.calibration.empty() && background.calibration.empty()
          ? ""
          : " (only one of the two has an energy calibration: taken to hold for both)";
  if (nf == nb) {
    ratio_ = 1;
    how_ = "same channels" + assumed;
  } else if (nf > nb && std::fmod(nf, nb) == 0) {
    ratio_ = nb / nf;
    how_ =
        "foreground channels summed by " + shortest(nf / nb) + " to match the background" + assumed;
  } else if (nb > nf && std::fmod(nb, nf) == 0) {
    ratio_ = nb / nf;
    how_ = "background channels summed by " + shortest(nb / nf) + " to match" + assumed;
  } else {
    throw BackgroundError("the spectrum (" + shortest(nf) + " channels) and its background (" +
                          shortest(nb) +
                          " channels) cannot be matched without an energy calibration for each");
  }
}

std::optional<double> BackgroundMatch::to_background(double channel) const {
  if (!by_energy_) return (channel + 0.5) * ratio_ - 0.5;
  const double energy = foreground_.calibration.energy(channel);
  return background_.calibration.channel(energy, -0.5,
                                         static_cast<double>(background_.counts.size()) - 0.5);
}

std::optional<double> BackgroundMatch::counts_between(double from, double to) const {
  const auto a = to_background(from);
  const auto b = to_background(to);
  const double last = static_cast<double>(background_.counts.size()) - 0.5;
  if (!a || !b || *a < -0.5 - 1e-9 || *b > last + 1e-9 || !(*a <= *b)) return std::nullopt;
  double sum = 0;
  // Channel k covers k - 0.5 .. k + 0.5; partly covered channels count in proportion.
  const auto first = static_cast<int64_t>(std::floor(*a + 0.5));
  const auto final = static_cast<int64_t>(std::floor(*b + 0.5));
  for (int64_t k = std::max<int64_t>(first, 0);
       k <= final && k < static_cast<int64_t>(background_.counts.size()); ++k) {
    const double lo = std::max(*a, static_cast<double>(k) - 0.5);
    const double hi = std::min(*b, static_cast<double>(k) + 0.5);
    if (hi > lo) sum += background_.counts[static_cast<size_t>(k)] * (hi - lo);
  }
  return sum;
}

std::vector<double> BackgroundMatch::scaled_counts_per_channel() const {
  const double scale = foreground_.live_time_s / background_.live_time_s;
  std::vector<double> counts(foreground_.counts.size(), std::nan(""));
  for (size_t c = 0; c < counts.size(); ++c) {
    const auto channel = static_cast<double>(c);
    if (const auto sum = counts_between(channel - 0.5, channel + 0.5)) counts[c] = *sum * scale;
  }
  return counts;
}

std::optional<BackgroundRegion> BackgroundMatch::measure(int64_t left, int64_t right,
                                                         int64_t edge) const {
  if (right < left) return std::nullopt;
  const double lo = static_cast<double>(left) - 0.5;
  const double hi = static_cast<double>(right) + 0.5;
  return measure_part(lo, hi, lo, hi, edge);
}

std::optional<BackgroundRegion> BackgroundMatch::measure_part(double background_from,
                                                              double background_to,
                                                              double area_from, double area_to,
                                                              int64_t edge) const {
  if (!(area_to >= area_from) || !(background_to >= background_from) || edge < 1)
    return std::nullopt;
  const double e = static_cast<double>(edge);
  const auto gross = counts_between(area_from, area_to);
  const auto below = counts_between(background_from - e, background_from);
  const auto above = counts_between(background_to, background_to + e);
  if (!gross || !below || !above) return std::nullopt;
  // The line through the two windows' means, each standing at its window's centre.
  const double below_at = background_from - e / 2.0;
  const double above_at = background_to + e / 2.0;
  const double width = area_to - area_from;
  const double t = ((area_from + area_to) / 2.0 - below_at) / (above_at - below_at);
  const double lower = width * (1.0 - t) / e;
  const double upper = width * t / e;
  BackgroundRegion region;
  region.net_counts = *gross - (lower * *below + upper * *above);
  region.net_sigma = std::sqrt(std::max(0.0, *gross) + lower * lower * std::max(0.0, *below) +
                               upper * upper * std::max(0.0, *above));
  region.scale = foreground_.live_time_s / background_.live_time_s;
  region.scaled_counts = region.net_counts * region.scale;
  region.scaled_sigma = region.net_sigma * region.scale;
  return region;
}

CorrectedArea BackgroundMatch::subtract(double net_counts, double net_sigma,
                                        const BackgroundRegion& region) const {
  CorrectedArea out;
  out.net_counts = net_counts - region.scaled_counts;
  out.net_sigma = std::hypot(net_sigma, region.scaled_sigma);
  out.rate_cps = out.net_counts / foreground_.live_time_s;
  out.rate_sigma_cps = out.net_sigma / foreground_.live_time_s;
  return out;
}

}  // namespace morvex::analysis
