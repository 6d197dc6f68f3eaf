// Summed region areas, and the areas of lines whose regions overlap: one straight background
// under a multiplet, cut at the valleys between resolved lines, shared out among the others.
#include <algorithm>
#include <cmath>
#include <optional>

#include "morvexcalc_analysis/peak_list.hpp"
#include "region_background.hpp"

namespace morvex::analysis {

using detail::count_at;
using detail::EDGE_CHANNELS;
using detail::EdgeLine;

// Standard deviations by which a resolved valley lies below a multiplet's straight background
// before the background is broken through it.
constexpr double VALLEY_BELOW_SIGMA = 3.0;

void detail::set_area(PeakRow& row, double gross, double background, double net, double sigma,
                      double live_time_s) {
  row.gross_counts = gross;
  row.background_counts = background;
  row.net_area_counts = net;
  row.net_area_sigma_counts = sigma;
  row.significance = sigma > 0.0 ? net / sigma : NOT_KNOWN;
  row.rate_cps = row.rate_sigma_cps = NOT_KNOWN;
  if (std::isfinite(live_time_s) && live_time_s > 0.0) {
    row.rate_cps = net / live_time_s;
    row.rate_sigma_cps = sigma / live_time_s;
  }
}

RegionArea region_area(std::span<const int32_t> counts, int64_t left, int64_t right) noexcept {
  RegionArea area;
  if (right < left) return area;
  for (int64_t ch = left; ch <= right; ++ch) area.gross += count_at(counts, ch);
  double below = 0.0;
  double above = 0.0;
  for (int64_t d = 1; d <= EDGE_CHANNELS; ++d) {
    below += count_at(counts, left - d);
    above += count_at(counts, right + d);
  }
  const double m = static_cast<double>(EDGE_CHANNELS);
  const double n = static_cast<double>(right - left + 1);
  area.background = n * (below / m + above / m) / 2.0;
  area.net = area.gross - area.background;
  // Poisson counts: var(gross) = gross; var(background) = (n / 2)^2 (var(mean below) + var(mean
  // above)), each mean of m channels having the variance (sum of its counts) / m^2.
  const double variance = area.gross + (n / 2.0) * (n / 2.0) * (below + above) / (m * m);
  area.net_sigma = variance > 0.0 ? std::sqrt(variance) : 0.0;
  return area;
}

namespace {

// Counts of a part of a multiplet between two channel boundaries (channel c spans c - 0.5 to
// c + 0.5; a boundary at a valley channel's centre gives half of it to either side), less the
// background line integrated over the same span.
RegionArea part_area(std::span<const int32_t> counts, const EdgeLine& line, double from,
                     double to) {
  RegionArea area;
  const auto first = static_cast<int64_t>(std::floor(from + 0.5));
  const auto last = static_cast<int64_t>(std::ceil(to - 0.5));
  for (int64_t ch = first; ch <= last; ++ch) {
    const double x = static_cast<double>(ch);
    const double inside = std::min(to, x + 0.5) - std::max(from, x - 0.5);
    if (inside > 0.0) area.gross += inside * count_at(counts, ch);
  }
  const double width = to - from;
  const double t = line.upper_weight((from + to) / 2.0);
  const double lower_weight = width * (1.0 - t);
  const double upper_weight = width * t;
  area.background = lower_weight * line.below + upper_weight * line.above;
  area.net = area.gross - area.background;
  const double variance = area.gross + lower_weight * lower_weight * line.below_variance() +
                          upper_weight * upper_weight * line.above_variance();
  area.net_sigma = variance > 0.0 ? std::sqrt(variance) : 0.0;
  return area;
}

// Where two neighbouring lines of a multiplet are resolved, the channel of the valley between
// them. They are resolved when their centroids lie at least 1.5 of the wider FWHM apart (a
// Gaussian line puts less than 4 % of its area beyond 0.75 FWHM of its centre) and the valley,
// the mean of three channels around the lowest channel between them, stands above the
// background by at most half the lower line's height (its mean of three channels at its
// centroid); otherwise their counts cannot be told apart by channel.
std::optional<int64_t> resolved_valley(std::span<const int32_t> counts, const EdgeLine& line,
                                       const PeakRow& a, const PeakRow& b) {
  const double rebin = static_cast<double>(std::max<int64_t>(a.rebin, 1));
  const double wider = std::max(a.fwhm_ch, b.fwhm_ch) / rebin;
  if (!(b.library_centroid_ch - a.library_centroid_ch >= 1.5 * wider)) return std::nullopt;
  const auto first = static_cast<int64_t>(std::llround(a.library_centroid_ch));
  const auto last = static_cast<int64_t>(std::llround(b.library_centroid_ch));
  auto mean3 = [&](int64_t ch) {
    return (count_at(counts, ch - 1) + count_at(counts, ch) + count_at(counts, ch + 1)) / 3.0 -
           line.at(ch);
  };
  // The lowest run between the centroids; its middle is the valley.
  int64_t low_from = first + 1;
  int64_t low_to = first + 1;
  double lowest = count_at(counts, first + 1);
  for (int64_t ch = first + 2; ch < last; ++ch) {
    const double c = count_at(counts, ch);
    if (c < lowest) {
      lowest = c;
      low_from = low_to = ch;
    } else if (c == lowest && low_to == ch - 1) {
      low_to = ch;
    }
  }
  const int64_t valley = low_from + (low_to - low_from) / 2;
  if (valley <= first || valley >= last) return std::nullopt;
  const double lower_line = std::min(mean3(first), mean3(last));
  if (!(lower_line > 0.0) || !(mean3(valley) <= 0.5 * lower_line)) return std::nullopt;
  return valley;
}

// A resolved valley whose counts (the mean of three channels around it) lie more than
// VALLEY_BELOW_SIGMA standard deviations below the straight background under the whole
// multiplet shows that the continuum is no straight line there: lines on the slope of a
// scintillator's Compton continuum, a few channels apart in 256 (Eu-152's 244.7 and 344.3 keV).
// Returns that level, through which the background is then broken; nullopt otherwise.
std::optional<double> level_below_line(std::span<const int32_t> counts, const EdgeLine& line,
                                       int64_t valley) {
  const double level =
      (count_at(counts, valley - 1) + count_at(counts, valley) + count_at(counts, valley + 1)) /
      3.0;
  if (!(line.at(valley) - level > VALLEY_BELOW_SIGMA * std::sqrt(level / 3.0 + 1.0)))
    return std::nullopt;
  return level;
}

// The channel of fewest counts between two centroids (the first of equals), where the counts of
// two neighbouring lines are cut when each must take its own.
int64_t lowest_between(std::span<const int32_t> counts, double a, double b, double from,
                       double to) {
  auto lo = static_cast<int64_t>(std::ceil(a));
  auto hi = static_cast<int64_t>(std::floor(b));
  if (hi < lo) lo = hi = std::llround((a + b) / 2);
  lo = std::clamp<int64_t>(lo, static_cast<int64_t>(std::ceil(from)), static_cast<int64_t>(to));
  hi = std::clamp<int64_t>(hi, lo, static_cast<int64_t>(to));
  int64_t cut = lo;
  for (int64_t ch = lo; ch <= hi; ++ch)
    if (count_at(counts, ch) < count_at(counts, cut)) cut = ch;
  return cut;
}

// Settles the rows first..end-1 of one part of a multiplet (from..to, channel boundaries). A part
// of one row is that row's area. Rows that cannot be told apart share the part's net area in
// proportion to their Gaussian areas, the share's own uncertainty added to each sigma, unless
// one share disagrees with that line's own counts (those of its piece of the part, cut at the
// lowest channel between neighbouring centroids, a cut channel counted half to each side) by
// more than 20 % and three standard deviations: an analysis that missed its line's top would
// hand its share to the neighbour, so each line takes its own counts instead.
void share_part(std::vector<PeakRow>& rows, size_t first, size_t end,
                std::span<const int32_t> counts, const EdgeLine& line, double from, double to,
                double background_from, double background_to, int32_t multiplet,
                double live_time_s) {
  const auto settle = [&](PeakRow& row, const RegionArea& area, double area_from, double area_to,
                          double share) {
    row.multiplet = multiplet;
    row.area_from = area_from;
    row.area_to = area_to;
    row.background_from = background_from;
    row.background_to = background_to;
    row.area_share = share;
    detail::set_area(row, area.gross, area.background, area.net, area.net_sigma, live_time_s);
  };
  // A multiplet not cut anywhere is measured as any region is.
  const bool whole = from == background_from && to == background_to;
  const RegionArea part = whole ? region_area(counts, static_cast<int64_t>(std::ceil(from)),
                                              static_cast<int64_t>(std::floor(to)))
                                : part_area(counts, line, from, to);
  if (end - first == 1) {
    settle(rows[first], part, from, to, 1.0);
    return;
  }
  double gauss = 0.0;
  double gauss_variance = 0.0;
  for (size_t i = first; i < end; ++i) {
    gauss += rows[i].gauss_area_counts;
    gauss_variance += rows[i].gauss_area_sigma_counts * rows[i].gauss_area_sigma_counts;
  }
  std::vector<RegionArea> by_gauss;
  for (size_t i = first; i < end; ++i) {
    const double g = rows[i].gauss_area_counts;
    const double share = g / gauss;
    // var(share) from the Gaussian areas' own: d share / d g_i = (G - g_i) / G^2, and
    // -g_i / G^2 for every other line.
    const double own = rows[i].gauss_area_sigma_counts * rows[i].gauss_area_sigma_counts;
    const double share_variance =
        ((gauss - g) * (gauss - g) * own + g * g * (gauss_variance - own)) /
        (gauss * gauss * gauss * gauss);
    by_gauss.push_back({share * part.gross, share * part.background, share * part.net,
                        std::sqrt(share * share * part.net_sigma * part.net_sigma +
                                  part.net * part.net * share_variance)});
  }
  bool centroids_known = true;
  for (size_t i = first; i < end; ++i)
    centroids_known = centroids_known && std::isfinite(rows[i].library_centroid_ch) &&
                      std::abs(rows[i].library_centroid_ch) <= static_cast<double>(counts.size());
  std::vector<double> cuts{from};
  std::vector<RegionArea> by_counts;
  if (centroids_known) {
    for (size_t i = first + 1; i < end; ++i)
      cuts.push_back(static_cast<double>(lowest_between(
          counts, rows[i - 1].library_centroid_ch, rows[i].library_centroid_ch, cuts.back(), to)));
    cuts.push_back(to);
    for (size_t k = 0; k + 1 < cuts.size(); ++k)
      by_counts.push_back(part_area(counts, line, cuts[k], cuts[k + 1]));
  }
  // A line whose width came from the counts has no Gaussian area to share by.
  bool counts_share =
      std::any_of(rows.begin() + static_cast<std::ptrdiff_t>(first),
                  rows.begin() + static_cast<std::ptrdiff_t>(end),
                  [](const PeakRow& r) { return r.fwhm_from == PeakRow::WidthFrom::counts; });
  for (size_t k = 0; k < by_counts.size(); ++k) {
    const double d = std::abs(by_gauss[k].net - by_counts[k].net);
    counts_share =
        counts_share || (d > 0.2 * std::abs(by_counts[k].net) &&
                         d > 3.0 * std::max(by_gauss[k].net_sigma, by_counts[k].net_sigma));
  }
  for (size_t k = 0; k < end - first; ++k) {
    if (counts_share)
      settle(rows[first + k], by_counts[k], cuts[k], cuts[k + 1], 1.0);
    else
      settle(rows[first + k], by_gauss[k], from, to, rows[first + k].gauss_area_counts / gauss);
  }
}

}  // namespace

void share_multiplet_areas(std::vector<PeakRow>& rows, std::span<const int32_t> counts,
                           double live_time_s) {
  for (size_t first = 0; first < rows.size();) {
    size_t end = first + 1;
    int32_t right = rows[first].library_right;
    // Regions that overlap, or whose background channels lie in the other's region.
    while (end < rows.size() && rows[end].library_left - EDGE_CHANNELS <= right) {
      right = std::max(right, rows[end].library_right);
      ++end;
    }
    const size_t n = end - first;
    const double region_from = static_cast<double>(rows[first].library_left) - 0.5;
    const double region_to = static_cast<double>(right) + 0.5;
    if (n == 1) {
      PeakRow& row = rows[first];
      if (row.multiplet == 0) row.multiplet = 1;  // its own region: no line
      row.area_from = row.background_from = region_from;
      row.area_to = row.background_to = region_to;
      row.area_share = 1.0;
      first = end;
      continue;
    }
    // One background line under the whole multiplet; the region is cut at the valleys between
    // resolved neighbours (half of each valley channel to either side), each part's net counts
    // go to its one line, or are shared by Gaussian areas among the lines it still holds.
    // A valley below that line breaks it: each part lies under its own piece, and the lines of
    // a piece are a multiplet of their own (a piece of one line is judged as a lone row is).
    const int64_t left = rows[first].library_left;
    const EdgeLine line(counts, left, right);
    const auto multiplet = static_cast<int32_t>(n);
    size_t part_first = first;
    double part_from = region_from;
    EdgeLine part_line = line;
    std::vector<size_t> pieces{first};
    for (size_t i = first; i + 1 < end; ++i) {
      const std::optional<int64_t> valley = resolved_valley(counts, line, rows[i], rows[i + 1]);
      if (!valley) continue;
      const auto cut = static_cast<double>(*valley);
      const std::optional<double> level = level_below_line(counts, line, *valley);
      EdgeLine below_cut = part_line;
      if (level) {
        below_cut.above = *level;
        below_cut.x1 = cut;
      }
      share_part(rows, part_first, i + 1, counts, below_cut, part_from, cut, region_from, region_to,
                 multiplet, live_time_s);
      if (level) {
        part_line = line;
        part_line.below = *level;
        part_line.x0 = cut;
        pieces.push_back(i + 1);
      }
      part_first = i + 1;
      part_from = cut;
    }
    share_part(rows, part_first, end, counts, part_line, part_from, region_to, region_from,
               region_to, multiplet, live_time_s);
    pieces.push_back(end);
    for (size_t k = 0; pieces.size() > 2 && k + 1 < pieces.size(); ++k)
      for (size_t i = pieces[k]; i < pieces[k + 1]; ++i)
        rows[i].multiplet = static_cast<int32_t>(pieces[k + 1] - pieces[k]);
    first = end;
  }
}

}  // namespace morvex::analysis
