#include "morvexcalc_analysis/peak_list.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#include "morvexcalc/peak_table_storage.hpp"
#include "morvexcalc_analysis/resolution.hpp"

namespace morvex::analysis {
namespace {

// Channels beside each region edge whose mean counts give the background level there.
constexpr int64_t EDGE_CHANNELS = 3;
// Library channels kept clear of the spectrum's ends by the scan: the 13-point filter reads six
// channels on either side of the channel it tests.
constexpr int32_t SCAN_MARGIN = 8;
// Entries a scan makes room for at first.
constexpr int32_t USUAL_ENTRIES = 1024;
// Channels per block in the search for the scan's first significant channel.
constexpr int32_t FIRST_RUN_BLOCK = 256;

double count_at(std::span<const int32_t> counts, int64_t ch) noexcept {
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

bool finite_entry(const PeakEntry& e) noexcept {
  return std::isfinite(e.centroid) && std::isfinite(e.net_area) && std::isfinite(e.background) &&
         std::isfinite(e.net_sigma) && std::isfinite(e.fwhm);
}

// The channel the library analysed for this entry: its region runs from trunc(p - 1.6 w) to
// trunc(p + 1.8 w), so p is the integer at or just above (left + right - 0.2 w) / 2.
double analysed_channel(const PeakEntry& e) noexcept {
  return std::ceil(
      (static_cast<double>(e.left_edge) + static_cast<double>(e.right_edge) - 0.2 * e.fwhm) / 2.0);
}

// The library's analysis of candidate channel p, as a scan would store it for that candidate:
// after a scan the state holds a pending candidate, so one call of peak_find records p and the
// next analyses it (a scan that never armed its analysis needs one call more).
std::optional<PeakEntry> analyse_candidate(morvex::Library& lib, PeakTableStorage& table, int32_t p,
                                           int32_t filter, double factor) {
  // A scan of two channels, storing nothing, makes room in the table again.
  if (lib.peak_search_state().peak_count + 3 > static_cast<int32_t>(table.size())) {
    const PeakSearchParams reset{static_cast<double>(filter), 8.0, 9.0, 1.0, factor};
    lib.peak(reset, PeakTable{});
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    const PeakSearchState& state = lib.peak_search_state();
    const bool analyses_p =
        state.candidate_pending != 0 && state.analysis_armed != 0 && state.prev_channel == p;
    const int32_t before = state.peak_count;
    if (before < 0 || static_cast<size_t>(before) >= table.size()) return std::nullopt;
    lib.peak_find(p, table.table());
    if (analyses_p && lib.peak_search_state().peak_count == before + 1)
      return table.entry(static_cast<size_t>(before));
  }
  return std::nullopt;
}

// The candidate of the scan's first significant run: the scan's first call that finds a pending
// candidate only arms the analysis, and when that call comes from the run's rising side the
// candidate is released unanalysed. The run is followed down its falling or level response as
// the scan does, from `first`.
std::optional<int32_t> first_run_candidate(morvex::Library& lib, int32_t filter, int32_t first,
                                           int32_t last, double factor) {
  const PeakSearchState& state = lib.peak_search_state();
  // The block that holds the first significant channel, found by scans of whole blocks: a scan
  // over a block without one makes only its final call, which records a channel past the block
  // and arms nothing.
  int32_t from = first;
  for (; from <= last; from += FIRST_RUN_BLOCK) {
    const int32_t to = std::min(last, from + FIRST_RUN_BLOCK - 1);
    const PeakSearchParams params{static_cast<double>(filter), static_cast<double>(from),
                                  static_cast<double>(to), 1.0, factor};
    const PeakTable none{};
    lib.peak(params, none);
    if (state.analysis_armed != 0 || state.peak_count != 0 || state.prev_channel <= to) break;
  }
  int32_t i = from;
  for (; i <= last; ++i) {
    lib.comp(i, factor);
    if (static_cast<double>(state.response) < state.threshold) break;
  }
  if (i > last) return std::nullopt;
  int32_t candidate = i;
  int32_t previous = state.response;
  for (++i; i <= last; ++i) {
    lib.comp(i, factor);
    if (!(static_cast<double>(state.response) < state.threshold) || state.response > previous)
      break;
    candidate = i;
    previous = state.response;
  }
  return candidate;
}

std::string range_text(int64_t a, int64_t b) {
  return std::to_string(a) + ".." + std::to_string(b);
}

std::string number_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

// How far a row's Gaussian area lies from its summed area, in parts of the summed area; the two
// agree within 20 % or three standard deviations of the summed area.
double area_disagreement(const PeakRow& row) {
  return std::abs(row.gauss_area_counts - row.net_area_counts) /
         std::max(std::abs(row.net_area_counts), 1.0);
}
bool areas_agree(const PeakRow& row) {
  const double d = std::abs(row.gauss_area_counts - row.net_area_counts);
  return d <= 0.2 * std::abs(row.net_area_counts) || d <= 3.0 * row.net_area_sigma_counts;
}

void set_area(PeakRow& row, double gross, double background, double net, double sigma,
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

}  // namespace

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
    set_area(row, area.gross, area.background, area.net, area.net_sigma, live_time_s);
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
  bool counts_share = false;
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
    const int64_t left = rows[first].library_left;
    const EdgeLine line(counts, left, right);
    const auto multiplet = static_cast<int32_t>(n);
    size_t part_first = first;
    double part_from = region_from;
    for (size_t i = first; i + 1 < end; ++i) {
      const std::optional<int64_t> valley = resolved_valley(counts, line, rows[i], rows[i + 1]);
      if (!valley) continue;
      const auto cut = static_cast<double>(*valley);
      share_part(rows, part_first, i + 1, counts, line, part_from, cut, region_from, region_to,
                 multiplet, live_time_s);
      part_first = i + 1;
      part_from = cut;
    }
    share_part(rows, part_first, end, counts, line, part_from, region_to, region_from, region_to,
               multiplet, live_time_s);
    first = end;
  }
}

std::string_view reason_name(RejectReason reason) noexcept {
  switch (reason) {
    case RejectReason::non_finite: return "non_finite";
    case RejectReason::fwhm_not_positive: return "fwhm_not_positive";
    case RejectReason::net_area_not_positive: return "net_area_not_positive";
    case RejectReason::centroid_outside_region: return "centroid_outside_region";
    case RejectReason::area_above_gross: return "area_above_gross";
    case RejectReason::summed_area_not_positive: return "summed_area_not_positive";
    case RejectReason::region_outside_spectrum: return "region_outside_spectrum";
    case RejectReason::wider_than_a_line: return "wider_than_a_line";
    case RejectReason::merged: return "merged";
  }
  return "unknown";
}

std::string_view fwhm_source_name(FwhmSource source) noexcept {
  switch (source) {
    case FwhmSource::option: return "option";
    case FwhmSource::file: return "file";
    case FwhmSource::measured: return "measured";
    case FwhmSource::none: return "none";
  }
  return "none";
}

double ChannelMap::input_position(double library_position) const noexcept {
  return static_cast<double>(offset) + library_position * static_cast<double>(rebin) +
         static_cast<double>(rebin - 1) / 2.0;
}
int64_t ChannelMap::first_input_channel(int64_t library_channel) const noexcept {
  return offset + library_channel * rebin;
}
int64_t ChannelMap::last_input_channel(int64_t library_channel) const noexcept {
  return offset + library_channel * rebin + rebin - 1;
}
double ChannelMap::library_position(double input_position) const noexcept {
  return (input_position - static_cast<double>(offset) - static_cast<double>(rebin - 1) / 2.0) /
         static_cast<double>(rebin);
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

std::vector<RejectReason> quality_reasons(const PeakEntry& entry,
                                          const QualityInputs& inputs) noexcept {
  std::vector<RejectReason> reasons;
  if (!finite_entry(entry)) reasons.push_back(RejectReason::non_finite);
  if (!(entry.fwhm > 0.0)) reasons.push_back(RejectReason::fwhm_not_positive);
  if (!(entry.net_area > 0.0)) reasons.push_back(RejectReason::net_area_not_positive);
  if (!(entry.centroid >= entry.left_edge && entry.centroid <= entry.right_edge))
    reasons.push_back(RejectReason::centroid_outside_region);
  // The four-point Gaussian area of a sound line can run up to about 10 % high; beyond that and
  // its own three standard deviations it claims counts the region does not hold.
  if (entry.net_area - 3.0 * entry.net_sigma > 1.1 * inputs.region_gross)
    reasons.push_back(RejectReason::area_above_gross);
  if (!(inputs.summed_net > 0.0)) reasons.push_back(RejectReason::summed_area_not_positive);
  if (entry.left_edge < 0 || entry.right_edge >= inputs.channels)
    reasons.push_back(RejectReason::region_outside_spectrum);
  if (entry.fwhm > 3.0 * inputs.detector_fwhm || entry.fwhm > entry.centroid / 2.0)
    reasons.push_back(RejectReason::wider_than_a_line);
  return reasons;
}

std::vector<PeakRow> merge_rows(std::vector<PeakRow> rows, std::vector<RejectedEntry>& rejected) {
  std::vector<PeakRow> kept;
  std::vector<std::pair<PeakRow, size_t>> merged;  // a row and the index of the row kept
  for (PeakRow& row : rows) {
    if (!kept.empty()) {
      PeakRow& last = kept.back();
      const double larger = std::max(last.fwhm_ch, row.fwhm_ch);
      if (std::abs(row.centroid_ch - last.centroid_ch) < 0.5 * larger) {
        const auto off_top = [](const PeakRow& r) {
          return std::abs(r.entry.centroid - analysed_channel(r.entry));
        };
        const int32_t together = last.entries + row.entries;
        // On a tie the more significant entry stays.
        // An entry whose own region shows no line (multiplet 0, see find_peak_list) gives way
        // to one whose region does.
        const bool row_better =
            (row.multiplet != 0) != (last.multiplet != 0)
                ? row.multiplet != 0
                : off_top(row) < off_top(last) ||
                      (off_top(row) == off_top(last) && row.significance > last.significance);
        if (row_better) std::swap(last, row);
        last.entries = together;
        row.entries = 1;
        merged.emplace_back(std::move(row), kept.size() - 1);
        continue;
      }
    }
    kept.push_back(std::move(row));
  }
  for (auto& [row, into] : merged)
    rejected.push_back(
        {row.entry, row.centroid_ch, {RejectReason::merged}, static_cast<int32_t>(into)});
  return kept;
}

namespace {

// One search of the spectrum at the summing factor and filter of `settings`.
PeakList search_once(morvex::Library& lib, const io::SpectrumRecord& record,
                     const PeakListOptions& options, SearchSettings settings,
                     io::LibrarySpectrum& full_resolution) {
  PeakList list;
  list.input_channels = static_cast<int64_t>(record.counts.size());
  list.live_time_s = record.live_time_s;
  list.calibration = options.calibration ? *options.calibration : record.energy_calibration;
  // The measurement's own fit at full resolution is the one wanted when nothing is summed.
  io::LibrarySpectrum fitted = settings.rebin == 1 && !full_resolution.counts.empty()
                                   ? std::move(full_resolution)
                                   : io::fit_to_library(record, {settings.rebin, options.offset});
  list.warnings = fitted.warnings;
  if (settings.rebin > 1 && settings.rebin_chosen)
    list.warnings.push_back(
        std::to_string(list.input_channels) + " channels: summed " +
        std::to_string(settings.rebin) + " channels into each library channel (" +
        (std::isfinite(settings.detector_fwhm_ch)
             ? "lines " + number_text(settings.detector_fwhm_ch) + " channels wide, " +
                   std::string(fwhm_source_name(settings.fwhm_source)) + "; "
             : std::string()) +
        "--rebin N or --fwhm CH choose otherwise)");
  lib.send_spectrum(fitted.counts);
  const ChannelMap map{settings.rebin, options.offset};
  const std::span<const int32_t> counts(fitted.counts);

  // Requested range, input channels; rows are kept by their centroid in it.
  const double first_in = options.first_ch ? static_cast<double>(*options.first_ch) : -1e300;
  const double last_in = options.last_ch ? static_cast<double>(*options.last_ch) : 1e300;
  if (first_in > last_in) throw std::invalid_argument("the first channel lies above the last");

  // The scan runs over every library channel that holds data (whatever the requested range), so
  // that a line at the range's first channel is analysed like any other.
  const auto filled = static_cast<int32_t>(std::max<int64_t>(fitted.filled_channels, 1));
  settings.first_library_ch = SCAN_MARGIN;
  settings.last_library_ch = std::max(SCAN_MARGIN, filled - 1 - SCAN_MARGIN);
  // Room for the entries of a usual spectrum first; a scan that reaches that many runs again
  // with room for every entry the range can hold (each takes two channels at least). Below the
  // stop the two scans are the same.
  const int32_t span = settings.last_library_ch - settings.first_library_ch + 1;
  int32_t max_entries = std::min(USUAL_ENTRIES, span / 2 + 2);
  std::unique_ptr<PeakTableStorage> scan;
  int32_t found = 0;
  for (;;) {
    const PeakSearchParams params{static_cast<double>(settings.filter),
                                  static_cast<double>(settings.first_library_ch),
                                  static_cast<double>(settings.last_library_ch),
                                  static_cast<double>(max_entries), settings.factor};
    // Two entries more for the analysis of the first run's candidate below.
    scan = std::make_unique<PeakTableStorage>(static_cast<size_t>(peak_table_capacity(params)) + 4);
    found = lib.peak(params, scan->table());
    if (found < max_entries || max_entries >= span / 2 + 2) break;
    max_entries = span / 2 + 2;
  }
  PeakTableStorage& table = *scan;
  std::vector<PeakEntry> entries;
  for (int32_t k = 0; k < found && static_cast<size_t>(k) < table.size(); ++k)
    entries.push_back(table.entry(static_cast<size_t>(k)));
  list.library_table = entries;
  if (const auto p = first_run_candidate(lib, settings.filter, settings.first_library_ch,
                                         settings.last_library_ch, settings.factor))
    if (const auto entry = analyse_candidate(lib, table, *p, settings.filter, settings.factor);
        entry && std::none_of(entries.begin(), entries.end(), [&](const PeakEntry& e) {
          return e.centroid == entry->centroid && e.left_edge == entry->left_edge;
        }))
      entries.push_back(*entry);

  // The quality reasons of an entry, and the row it makes.
  const auto reasons_of = [&](const PeakEntry& e) {
    const RegionArea area = region_area(counts, e.left_edge, e.right_edge);
    // The detector's width where this entry lies: the file's shape calibration gives it; a
    // width measured or given grows with energy, for scintillators about as its square root,
    // so above the channel it holds at lines may be wider by that much.
    const double position = std::isfinite(e.centroid) ? map.input_position(e.centroid) : 0.0;
    const double growth = std::sqrt(std::max(1.0, position / std::max(settings.fwhm_at_ch, 1.0)));
    const std::optional<double> from_file =
        settings.fwhm_source == FwhmSource::file ? file_fwhm(record, position) : std::nullopt;
    const double width_here = from_file ? *from_file : settings.detector_fwhm_ch * growth;
    const QualityInputs inputs{area.gross, area.net, filled,
                               width_here / static_cast<double>(settings.rebin)};
    return quality_reasons(e, inputs);
  };
  // The detector's expected FWHM at a library position, in library channels (NaN: not known).
  const auto library_width_at = [&](double library_position) {
    return expected_fwhm(record, settings, map.input_position(library_position)) /
           static_cast<double>(settings.rebin);
  };
  const auto row_of = [&](const PeakEntry& e, bool tentative) {
    const RegionArea area = region_area(counts, e.left_edge, e.right_edge);
    PeakRow row;
    row.multiplet = tentative ? 0 : 1;
    row.entry = e;
    row.library_centroid_ch = e.centroid;
    row.centroid_ch = map.input_position(e.centroid);
    row.fwhm_ch = e.fwhm * static_cast<double>(map.rebin);
    row.left_ch = map.first_input_channel(e.left_edge);
    row.right_ch = map.last_input_channel(e.right_edge);
    row.library_left = e.left_edge;
    row.library_right = e.right_edge;
    row.rebin = map.rebin;
    row.gauss_area_counts = e.net_area;
    row.gauss_area_sigma_counts = e.net_sigma;
    set_area(row, area.gross, area.background, area.net, area.net_sigma, list.live_time_s);
    if (!list.calibration.empty()) {
      row.energy_kev = io::channel_energy(list.calibration, row.centroid_ch);
      row.fwhm_kev = io::channel_energy(list.calibration, row.centroid_ch + row.fwhm_ch / 2.0) -
                     io::channel_energy(list.calibration, row.centroid_ch - row.fwhm_ch / 2.0);
    }
    return row;
  };
  std::vector<PeakRow> accepted;
  for (const PeakEntry& e : entries) {
    std::vector<RejectReason> reasons = reasons_of(e);
    const double centroid_in =
        std::isfinite(e.centroid) ? map.input_position(e.centroid) : NOT_KNOWN;
    // An entry whose own region shows no counts above its edges may still be a line of a
    // multiplet, whose edges lie on its neighbours: its area is settled with theirs below.
    const bool tentative =
        reasons == std::vector<RejectReason>{RejectReason::summed_area_not_positive};
    if (!reasons.empty() && !tentative) {
      list.rejected.push_back({e, centroid_in, std::move(reasons), -1});
      continue;
    }
    PeakRow row = row_of(e, tentative);
    accepted.push_back(std::move(row));
  }
  std::stable_sort(accepted.begin(), accepted.end(), [](const PeakRow& a, const PeakRow& b) {
    return a.centroid_ch < b.centroid_ch;
  });
  // Merged first, then kept by range, so a pair across the range's edge still counts once.
  std::vector<RejectedEntry> merged;
  std::vector<PeakRow> lines = merge_rows(std::move(accepted), merged);
  // A row whose two areas disagree came from an analysis the counts do not bear out (its
  // candidate channel's neighbours carried noise into its width or background): the library's
  // analyses of the channels beside that candidate are tried, and the one whose areas agree
  // best takes its place if it agrees better and is sound.
  for (PeakRow& row : lines) {
    if (row.multiplet == 0 || areas_agree(row)) continue;
    const auto p = static_cast<int32_t>(analysed_channel(row.entry));
    for (const int32_t q : {p - 1, p + 1}) {
      const auto e = analyse_candidate(lib, table, q, settings.filter, settings.factor);
      if (!e || !reasons_of(*e).empty()) continue;
      PeakRow other = row_of(*e, false);
      // The same line: its centroid within half a FWHM, its width within a factor 1.5.
      if (std::abs(other.centroid_ch - row.centroid_ch) < 0.5 * row.fwhm_ch &&
          other.fwhm_ch * 1.5 >= row.fwhm_ch && other.fwhm_ch <= 1.5 * row.fwhm_ch &&
          area_disagreement(other) < area_disagreement(row)) {
        other.entries = row.entries;
        row = std::move(other);
      }
    }
  }
  // Each line so far keeps its index in `lines` (the merged entries point at it); the rows added
  // below have none.
  std::vector<std::pair<PeakRow, int32_t>> tagged;
  const size_t lines_before = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    tagged.emplace_back(std::move(lines[i]), static_cast<int32_t>(i));
  lines.clear();
  // The two rules below are for lines a few channels wide (the detector's FWHM known and under
  // SUMMED_ABOVE input channels, as a semiconductor's): lines narrower than the filter, and
  // weak ones the filter's window holds little of. Where channels are summed for wide lines
  // (scintillators) the filter fits the lines, and a region's second maximum or a less strict
  // scan's entry is the continuum's shape (backscatter, Compton edges) far more often than a line.
  const bool narrow_lines = settings.detector_fwhm_ch < SUMMED_ABOVE;
  // Regions that hold several separate maxima: one row per maximum, the first in the place of
  // the entry's row (the entries merged into it stay with it).
  if (narrow_lines) {
    std::vector<std::pair<PeakRow, int32_t>> more_parts;
    // Only a region that stands alone: where regions overlap (or one's background channels lie
    // in the other), the scan has already given their lines entries of their own.
    const auto alone = [&](const PeakRow& row) {
      return std::none_of(tagged.begin(), tagged.end(), [&](const auto& t) {
        const PeakRow& o = t.first;
        return &o != &row && o.library_left - EDGE_CHANNELS <= row.library_right &&
               row.library_left - EDGE_CHANNELS <= o.library_right;
      });
    };
    for (auto& [row, index] : tagged) {
      if (row.multiplet == 0 || !alone(row)) continue;
      const std::vector<Component> split =
          separate_maxima(counts, row.library_left, row.library_right);
      if (split.empty()) continue;
      double total = 0.0;
      for (const Component& c : split) total += c.net;
      std::vector<PeakRow> parts;
      for (const Component& c : split) {
        PeakRow part = row;
        const double share = c.net / total;
        part.origin = PeakRow::Origin::separate_maximum;
        part.library_centroid_ch = c.centroid;
        part.centroid_ch = map.input_position(c.centroid);
        part.fwhm_ch = c.fwhm * static_cast<double>(map.rebin);
        part.left_ch = map.first_input_channel(c.left);
        part.right_ch = map.last_input_channel(c.right);
        part.library_left = static_cast<int32_t>(c.left);
        part.library_right = static_cast<int32_t>(c.right);
        // The library's Gaussian area is of the whole region: each line holds its share.
        part.gauss_area_counts = row.gauss_area_counts * share;
        part.gauss_area_sigma_counts = row.gauss_area_sigma_counts * share;
        part.energy_kev = part.fwhm_kev = NOT_KNOWN;
        if (!list.calibration.empty()) {
          part.energy_kev = io::channel_energy(list.calibration, part.centroid_ch);
          part.fwhm_kev =
              io::channel_energy(list.calibration, part.centroid_ch + part.fwhm_ch / 2.0) -
              io::channel_energy(list.calibration, part.centroid_ch - part.fwhm_ch / 2.0);
        }
        if (!parts.empty()) part.entries = 1;
        parts.push_back(std::move(part));
      }
      for (size_t i = 1; i < parts.size(); ++i) more_parts.emplace_back(std::move(parts[i]), -1);
      row = std::move(parts.front());
    }
    for (auto& p : more_parts) tagged.push_back(std::move(p));
  }
  // The more sensitive scan: its sound entries at no listed line whose counts stand out in a
  // window of the detector's width.
  if (narrow_lines) {
    // In the first scan's table, whose entries are copied out and whose room it shares.
    const PeakSearchParams params{
        static_cast<double>(settings.filter), static_cast<double>(settings.first_library_ch),
        static_cast<double>(settings.last_library_ch), static_cast<double>(table.size() - 1),
        settings.factor * SENSITIVE_PART};
    PeakTableStorage& sensitive = table;
    const int32_t more = lib.peak(params, sensitive.table());
    std::vector<PeakRow> added;
    for (int32_t k = 0; k < more && static_cast<size_t>(k) < sensitive.size(); ++k) {
      const PeakEntry e = sensitive.entry(static_cast<size_t>(k));
      // A listed line lies at a position when their centroids are closer than half the larger
      // FWHM: the entry's own and, once it has one, the centroid from its counts.
      const auto listed_at = [&](double position) {
        const auto near = [&](const PeakRow& r) {
          return std::abs(r.library_centroid_ch - position) <
                 0.5 * std::max(r.fwhm_ch / static_cast<double>(map.rebin), e.fwhm);
        };
        return std::any_of(tagged.begin(), tagged.end(),
                           [&](const auto& t) { return near(t.first); }) ||
               std::any_of(added.begin(), added.end(), near);
      };
      if (listed_at(e.centroid)) continue;
      const std::vector<RejectReason> reasons = reasons_of(e);
      if (!reasons.empty() &&
          reasons != std::vector<RejectReason>{RejectReason::summed_area_not_positive})
        continue;
      // Its centroid from the counts, and its region the window of the detector's width there:
      // the library's region of a weak entry is often far wider than its line.
      const double width = library_width_at(e.centroid);
      const double c = window_centroid(counts, e.centroid, width);
      const auto region = line_window(counts, c, width);
      if (!std::isfinite(c) || !region || region->first < 0 || region->second >= filled ||
          listed_at(c))
        continue;
      const RegionArea area = region_area(counts, region->first, region->second);
      if (!(area.net_sigma > 0.0 && area.net >= settings.factor * area.net_sigma)) continue;
      PeakRow row = row_of(e, false);
      row.origin = PeakRow::Origin::sensitive_scan;
      row.library_centroid_ch = c;
      row.centroid_ch = map.input_position(c);
      row.library_left = static_cast<int32_t>(region->first);
      row.library_right = static_cast<int32_t>(region->second);
      row.left_ch = map.first_input_channel(region->first);
      row.right_ch = map.last_input_channel(region->second);
      set_area(row, area.gross, area.background, area.net, area.net_sigma, list.live_time_s);
      if (!list.calibration.empty()) {
        row.energy_kev = io::channel_energy(list.calibration, row.centroid_ch);
        row.fwhm_kev = io::channel_energy(list.calibration, row.centroid_ch + row.fwhm_ch / 2.0) -
                       io::channel_energy(list.calibration, row.centroid_ch - row.fwhm_ch / 2.0);
      }
      added.push_back(std::move(row));
    }
    for (PeakRow& row : added) tagged.emplace_back(std::move(row), -1);
  }
  std::stable_sort(tagged.begin(), tagged.end(), [](const auto& a, const auto& b) {
    return a.first.centroid_ch < b.first.centroid_ch;
  });
  std::vector<int32_t> place_of(lines_before, -1);
  for (size_t j = 0; j < tagged.size(); ++j) {
    if (tagged[j].second >= 0)
      place_of[static_cast<size_t>(tagged[j].second)] = static_cast<int32_t>(j);
    lines.push_back(std::move(tagged[j].first));
  }
  for (RejectedEntry& m : merged) m.merged_into = place_of[static_cast<size_t>(m.merged_into)];
  share_multiplet_areas(lines, counts, list.live_time_s);
  // A line of a multiplet whose Gaussian area its share of the counts cannot hold (the quality
  // rule's bound, on its share) described its neighbour's counts, not a line of its own: it is
  // set aside, and the others share their joint area again without it.
  std::vector<std::optional<RejectReason>> no_line(lines.size());
  const auto holds_no_line = [](const PeakRow& r) {
    return r.multiplet > 1 &&
           r.gauss_area_counts - 3.0 * r.gauss_area_sigma_counts > 1.1 * r.gross_counts;
  };
  if (std::any_of(lines.begin(), lines.end(), holds_no_line)) {
    std::vector<PeakRow> others;
    std::vector<size_t> where;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (holds_no_line(lines[i])) {
        no_line[i] = RejectReason::area_above_gross;
        continue;
      }
      PeakRow r = lines[i];
      const RegionArea own = region_area(counts, r.library_left, r.library_right);
      set_area(r, own.gross, own.background, own.net, own.net_sigma, list.live_time_s);
      r.multiplet = 1;
      others.push_back(std::move(r));
      where.push_back(i);
    }
    share_multiplet_areas(others, counts, list.live_time_s);
    for (size_t k = 0; k < others.size(); ++k) lines[where[k]] = std::move(others[k]);
  }
  // The measured spans in input channel boundaries: library channel k holds the input channels
  // from first_input_channel(k), so its lower boundary k - 0.5 lies at that channel - 0.5.
  const auto to_input = [&](double b) {
    return static_cast<double>(map.first_input_channel(0)) - 0.5 +
           (b + 0.5) * static_cast<double>(settings.rebin);
  };
  for (PeakRow& row : lines) {
    row.area_from = to_input(row.area_from);
    row.area_to = to_input(row.area_to);
    row.background_from = to_input(row.background_from);
    row.background_to = to_input(row.background_to);
  }
  std::vector<int32_t> new_index(lines.size(), -1);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!no_line[i] && !(lines[i].net_area_counts > 0.0))
      no_line[i] = RejectReason::summed_area_not_positive;
    if (no_line[i]) {
      list.rejected.push_back({lines[i].entry, lines[i].centroid_ch, {*no_line[i]}, -1});
    } else if (lines[i].centroid_ch >= first_in && lines[i].centroid_ch <= last_in) {
      new_index[i] = static_cast<int32_t>(list.rows.size());
      list.rows.push_back(std::move(lines[i]));
    } else {
      ++list.outside_range;
    }
  }
  for (RejectedEntry& m : merged) {
    const auto into = static_cast<size_t>(m.merged_into);
    m.merged_into = new_index[into];
    if (no_line[into]) m.reasons = {*no_line[into]};
    if (m.merged_into >= 0 || no_line[into]) list.rejected.push_back(std::move(m));
  }
  // Rejected entries outside the requested range are not part of the answer.
  std::erase_if(list.rejected, [&](const RejectedEntry& r) {
    return std::isfinite(r.centroid_ch) && (r.centroid_ch < first_in || r.centroid_ch > last_in);
  });

  if (list.rows.empty()) {
    const double lib_fwhm = settings.detector_fwhm_ch / static_cast<double>(settings.rebin);
    list.nothing_found =
        "no line found: searched library channels " +
        range_text(settings.first_library_ch, settings.last_library_ch) + " (input channels " +
        range_text(map.first_input_channel(settings.first_library_ch),
                   map.last_input_channel(settings.last_library_ch)) +
        ") summing " + std::to_string(settings.rebin) + " channel(s), filter " +
        std::to_string(settings.filter) + ", factor " + number_text(settings.factor) +
        (std::isfinite(settings.detector_fwhm_ch)
             ? ", for a FWHM of " + number_text(settings.detector_fwhm_ch) + " input channels (" +
                   std::string(fwhm_source_name(settings.fwhm_source)) + "; " +
                   number_text(lib_fwhm) + " library channels)"
             : ", no line width known (none in the file, none measurable)") +
        "; " + std::to_string(found) + " library entries, " + std::to_string(list.rejected.size()) +
        " rejected. Try --fwhm CH with the detector's FWHM in channels, --rebin N (sum more "
        "channels for wide lines), a lower --factor, or --show-rejected / --raw to see the "
        "library's entries";
  }
  list.settings = settings;
  list.library = std::move(fitted);
  for (PeakRow& row : list.rows) row.rebin = settings.rebin;
  for (RejectedEntry& r : list.rejected) r.rebin = settings.rebin;
  return list;
}

}  // namespace

PeakList find_peak_list(morvex::Library& lib, const io::SpectrumRecord& record,
                        const PeakListOptions& options) {
  const auto input_channels = static_cast<int64_t>(record.counts.size());
  for (const double c : record.counts)
    if (!std::isfinite(c)) throw std::invalid_argument("counts must be finite numbers");
  if (options.offset < 0 || (options.offset > 0 && options.offset >= input_channels))
    throw std::invalid_argument("--offset " + std::to_string(options.offset) +
                                " lies outside the spectrum's " + std::to_string(input_channels) +
                                " channels");

  io::LibrarySpectrum full_resolution;
  const SearchSettings settings = match_resolution(lib, record, options, &full_resolution);
  const std::vector<SearchSettings> narrower = narrower_searches(record, settings);
  if (narrower.empty()) return search_once(lib, record, options, settings, full_resolution);

  // The narrower searches first, so that the library is left holding the spectrum at the first
  // factor.
  std::vector<int64_t> rebins{settings.rebin};
  std::vector<PeakList> others;
  for (const SearchSettings& s : narrower) {
    io::LibrarySpectrum none;
    others.push_back(search_once(lib, record, options, s, none));
    rebins.push_back(s.rebin);
  }
  PeakList list = search_once(lib, record, options, settings, full_resolution);
  list.settings.rebins = rebins;

  // Every row of the first search, and the rows of a narrower one in its own part of the
  // spectrum, by centroid; on a tie of centroids the first search's row comes first.
  struct Found {
    PeakRow row;
    int32_t search;     // 0: the first; i: narrower[i - 1]
    int32_t index;      // its index in that search's rows
    bool suits = true;  // its factor is the one that suits its channel
  };
  std::vector<Found> found;
  const auto suits = [&](const PeakRow& row) {
    return suited_rebin(record, settings, rebins, row.centroid_ch) == row.rebin;
  };
  for (size_t i = 0; i < list.rows.size(); ++i)
    found.push_back({list.rows[i], 0, static_cast<int32_t>(i), suits(list.rows[i])});
  for (size_t k = 0; k < others.size(); ++k)
    for (size_t i = 0; i < others[k].rows.size(); ++i)
      if (suits(others[k].rows[i]))
        found.push_back({others[k].rows[i], static_cast<int32_t>(k + 1), static_cast<int32_t>(i)});
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.row.centroid_ch < b.row.centroid_ch;
  });
  // One row per line across the searches: of two rows from different searches whose centroids
  // lie closer than half the larger FWHM, the one whose factor suits its channel is kept (on a
  // tie the more significant).
  std::vector<Found> kept;
  std::vector<Found> merged;
  std::vector<size_t> merged_into;
  for (Found& f : found) {
    if (!kept.empty()) {
      Found& last = kept.back();
      const double larger = std::max(last.row.fwhm_ch, f.row.fwhm_ch);
      if (last.search != f.search &&
          std::abs(f.row.centroid_ch - last.row.centroid_ch) < 0.5 * larger) {
        const bool better =
            f.suits != last.suits ? f.suits : f.row.significance > last.row.significance;
        if (better) std::swap(last, f);
        last.row.entries += f.row.entries;
        merged.push_back(std::move(f));
        merged_into.push_back(kept.size() - 1);
        continue;
      }
    }
    kept.push_back(std::move(f));
  }
  // Each search's own rejected entries, its merged ones pointing at their rows' new places.
  std::vector<std::vector<int32_t>> place(others.size() + 1);
  place[0].assign(list.rows.size(), -1);
  for (size_t k = 0; k < others.size(); ++k) place[k + 1].assign(others[k].rows.size(), -1);
  for (size_t i = 0; i < kept.size(); ++i)
    place[static_cast<size_t>(kept[i].search)][static_cast<size_t>(kept[i].index)] =
        static_cast<int32_t>(i);
  for (size_t j = 0; j < merged.size(); ++j)
    place[static_cast<size_t>(merged[j].search)][static_cast<size_t>(merged[j].index)] =
        static_cast<int32_t>(merged_into[j]);
  std::vector<RejectedEntry> rejected;
  const auto take_rejected = [&](const PeakList& from, size_t search) {
    for (RejectedEntry r : from.rejected) {
      if (search > 0 && suited_rebin(record, settings, rebins, r.centroid_ch) != r.rebin)
        continue;  // a narrower search answers for its own part only
      if (r.merged_into >= 0) {
        r.merged_into = place[search][static_cast<size_t>(r.merged_into)];
        if (r.merged_into < 0) continue;
      }
      rejected.push_back(std::move(r));
    }
  };
  take_rejected(list, 0);
  for (size_t k = 0; k < others.size(); ++k) take_rejected(others[k], k + 1);
  for (size_t j = 0; j < merged.size(); ++j)
    rejected.push_back({merged[j].row.entry,
                        merged[j].row.centroid_ch,
                        {RejectReason::merged},
                        static_cast<int32_t>(merged_into[j]),
                        merged[j].row.rebin});
  list.rows.clear();
  for (Found& f : kept) list.rows.push_back(std::move(f.row));
  list.rejected = std::move(rejected);
  if (!list.rows.empty()) list.nothing_found.clear();
  std::string factors;
  for (size_t k = 1; k < rebins.size(); ++k)
    factors += (k > 1 ? " and " : "") + std::to_string(rebins[k]);
  list.warnings.push_back("lines widen with channel: also searched summing " + factors +
                          " channels for the narrower lines of the lower channels");
  return list;
}

}  // namespace morvex::analysis
