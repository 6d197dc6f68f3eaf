// Lines read from the counts themselves: the separate maxima of a region, and the centroid and
// region of a line in a window of the detector's width.
#include <algorithm>
#include <cmath>

#include "morvexcalc_analysis/peak_list.hpp"
#include "region_background.hpp"

namespace morvex::analysis {

using detail::count_at;
using detail::EdgeLine;

std::vector<Component> separate_maxima(std::span<const int32_t> counts, int64_t left,
                                       int64_t right) {
  const auto size = static_cast<int64_t>(counts.size());
  if (left < 0 || right >= size || right - left < 4) return {};
  const EdgeLine edges(counts, left, right);
  const auto background = [&](int64_t ch) { return edges.at(ch); };
  const auto stands = [](double high, double low) {
    return high - low >= SEPARATE * std::sqrt(std::max(high + low, 1.0));
  };
  // Maxima inside the region (a level top counts once, at its first channel) that stand above
  // the background; the region's own edge channels are the background's side, not a line's top.
  std::vector<int64_t> tops;
  for (int64_t ch = left + 1; ch < right; ++ch) {
    const double c = count_at(counts, ch);
    if (c > count_at(counts, ch - 1) && c >= count_at(counts, ch + 1) &&
        c - background(ch) >= SEPARATE * std::sqrt(std::max(c, 1.0)))
      tops.push_back(ch);
  }
  const auto lowest_between = [&](int64_t a, int64_t b) {
    int64_t low = a + 1;
    for (int64_t ch = a + 1; ch < b; ++ch)
      if (count_at(counts, ch) < count_at(counts, low)) low = ch;
    return low;
  };
  // Maxima that do not stand out from their neighbour are taken with the higher of the two,
  // the lowest of them first, until every neighbouring pair stands apart.
  for (bool changed = true; changed && tops.size() >= 2;) {
    changed = false;
    size_t weakest = tops.size();
    for (size_t i = 0; i + 1 < tops.size(); ++i) {
      const int64_t a = tops[i];
      const int64_t b = tops[i + 1];
      const double low = b - a >= 2 ? count_at(counts, lowest_between(a, b)) : 1e300;
      if (stands(count_at(counts, a), low) && stands(count_at(counts, b), low)) continue;
      const size_t lower = count_at(counts, a) < count_at(counts, b) ? i : i + 1;
      if (weakest == tops.size() || count_at(counts, tops[lower]) < count_at(counts, tops[weakest]))
        weakest = lower;
    }
    if (weakest < tops.size()) {
      tops.erase(tops.begin() + static_cast<std::ptrdiff_t>(weakest));
      changed = true;
    }
  }
  if (tops.size() < 2) return {};
  std::vector<Component> parts;
  for (size_t i = 0; i < tops.size(); ++i) {
    Component part;
    part.top = tops[i];
    part.left = i == 0 ? left : lowest_between(tops[i - 1], tops[i]);
    part.right = i + 1 == tops.size() ? right : lowest_between(tops[i], tops[i + 1]);
    double sum = 0.0;
    double first = 0.0;
    double second = 0.0;
    for (int64_t ch = part.left; ch <= part.right; ++ch) {
      const bool cut = (ch == part.left && i > 0) || (ch == part.right && i + 1 < tops.size());
      const double net = (count_at(counts, ch) - background(ch)) * (cut ? 0.5 : 1.0);
      part.net += net;
      // The centroid and width from the counts above the background only: a channel below it
      // (noise at the region's edges) would pull them anywhere.
      if (net > 0.0) {
        const auto x = static_cast<double>(ch);
        sum += net;
        first += net * x;
        second += net * x * x;
      }
    }
    if (!(part.net > 0.0) || !(sum > 0.0)) return {};
    part.centroid = first / sum;
    // The variance of counts in whole channels holds 1/12 channel^2 of the binning itself.
    const double variance =
        std::max(second / sum - part.centroid * part.centroid - 1.0 / 12.0, 1.0 / 12.0);
    part.fwhm = 2.0 * std::sqrt(2.0 * std::log(2.0)) * std::sqrt(variance);
    parts.push_back(part);
  }
  return parts;
}

std::optional<std::pair<int64_t, int64_t>> line_window(std::span<const int32_t> counts,
                                                       double centroid, double fwhm,
                                                       double widths) noexcept {
  const auto size = static_cast<double>(counts.size());
  const double half = widths * fwhm / 2.0;
  if (!(centroid >= 0.0 && centroid < size) || !(fwhm > 0.0 && half > 0.0 && half < size))
    return std::nullopt;
  return std::pair{std::llround(centroid - half), std::llround(centroid + half)};
}

double window_centroid(std::span<const int32_t> counts, double centroid, double fwhm,
                       double widths) noexcept {
  const auto window = line_window(counts, centroid, fwhm, widths);
  if (!window) return NOT_KNOWN;
  const auto [left, right] = *window;
  const EdgeLine background(counts, left, right);
  double sum = 0.0;
  double first = 0.0;
  for (int64_t ch = left; ch <= right; ++ch) {
    const double net = count_at(counts, ch) - background.at(ch);
    if (net > 0.0) {
      sum += net;
      first += net * static_cast<double>(ch);
    }
  }
  return sum > 0.0 ? first / sum : NOT_KNOWN;
}

}  // namespace morvex::analysis
