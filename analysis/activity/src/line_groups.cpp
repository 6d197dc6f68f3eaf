/*
 * Groups a nuclide's library lines that the detector cannot separate and measures the counts of
 * the groups in a spectrum. line_groups merges close lines, match_rows assigns found peaks to the
 * groups, and measure_groups sums those peaks or, where a group has none, integrates a window
 * around its expected place. Window work happens in library channels, which ChannelMap relates to
 * the input channels of the calibration and the peak rows. Groups must arrive in rising energy, as
 * line_groups returns them, since joining looks at the next group alone. A group that cannot be
 * measured carries a reason instead of an area.
 */
#include "morvexcalc_analysis/line_groups.hpp"

#include <algorithm>
#include <cstdio>
#include <numbers>

#include "morvexcalc_analysis/polynomial_fit.hpp"
#include "morvexcalc_analysis/resolution.hpp"

namespace morvex::analysis {

// Walks the lines in rising energy and keeps one group open at a time; variance and sigma_known
// belong to that group and are reset when a new one starts. Annihilation lines are left out, as
// are lines outside the given energies.
std::vector<LineGroup> line_groups(const LibraryNuclide& nuclide,
                                   const std::function<double(double)>& fwhm_kev_at,
                                   double energy_min_kev, double energy_max_kev) {
  std::vector<const LibraryLine*> lines;
  for (const LibraryLine& l : nuclide.lines)
    if (l.kind != LineKind::annihilation && l.energy_kev >= energy_min_kev &&
        l.energy_kev <= energy_max_kev)
      lines.push_back(&l);
  std::sort(lines.begin(), lines.end(), [](const LibraryLine* a, const LibraryLine* b) {
    return a->energy_kev < b->energy_kev;
  });
  std::vector<LineGroup> groups;
  double variance = 0.0;  // of the current group's emission probability
  bool sigma_known = true;
  // Turns the running sums into means, so it must run once per group and before the shared
  // variance is reset. Lines of 30 % at 1000 keV and 10 % at 1002 keV give (300 + 100.2) / 0.4 =
  // 1000.5 keV.
  const auto close = [&](LineGroup& g) {
    if (g.emission_probability <= 0) return;
    g.energy_kev /= g.emission_probability;
    g.emission_relative_sigma =
        sigma_known ? std::sqrt(variance) / g.emission_probability : NOT_KNOWN;
  };
  for (const LibraryLine* l : lines) {
    const double p = l->intensity_pct / 100.0;
    bool joins = false;
    if (!groups.empty()) {
      const double last = groups.back().line_energies_kev.back();
      const double fwhm = fwhm_kev_at(0.5 * (last + l->energy_kev));
      // The gap is measured from the previous line and not from the group's start, so a chain of
      // close lines can grow wider than the limit. Where the resolution is unknown, lines stay
      // apart.
      joins = std::isfinite(fwhm) && fwhm > 0 && l->energy_kev - last < GROUP_WIDTHS * fwhm;
    }
    if (!joins) {
      if (!groups.empty()) close(groups.back());
      groups.push_back(LineGroup{});
      groups.back().nuclide = nuclide.name;
      // Starts as true because each line is combined with it by a logical and; one gamma line
      // makes the group a gamma group.
      groups.back().xray = true;
      variance = 0.0;
      sigma_known = true;
    }
    LineGroup& g = groups.back();
    g.line_energies_kev.push_back(l->energy_kev);
    g.line_probabilities.push_back(p);
    g.energy_kev += p * l->energy_kev;  // divided by the sum when the group closes
    g.emission_probability += p;
    g.xray = g.xray && l->kind == LineKind::xray;
    // Line intensities are taken as independent, so absolute sigmas of 3 % and 4 % add up to 5 %.
    // One line without a sigma leaves the whole group's uncertainty unknown.
    if (std::isfinite(l->intensity_sigma_pct))
      variance += (l->intensity_sigma_pct / 100.0) * (l->intensity_sigma_pct / 100.0);
    else
      sigma_known = false;
  }
  if (!groups.empty()) close(groups.back());
  // Weak groups are dropped after merging, so faint lines that lie close together are judged by
  // their sum.
  std::erase_if(groups, [](const LineGroup& g) { return g.emission_probability < MIN_EMISSION; });
  return groups;
}

// Inverts the energy calibration and returns a fractional input channel. An energy outside the
// spectrum or a calibration that does not rise gives NOT_KNOWN, so callers must test the result
// before using it.
double channel_of_energy_in(const PeakList& list, double energy_kev) {
  if (list.calibration.empty() || list.input_channels < 2 || !std::isfinite(energy_kev))
    return NOT_KNOWN;
  const auto last = static_cast<double>(list.input_channels - 1);
  const auto at = [&](double ch) { return polynomial_value(list.calibration, ch); };
  double lo = 0.0;
  double hi = last;
  if (!(at(hi) > at(lo)) || energy_kev < at(lo) || energy_kev > at(hi)) return NOT_KNOWN;
  // Bisection: the calibrations met are monotonic over the spectrum, and 60 halvings reach
  // the last digit of any channel.
  for (int i = 0; i < 60; ++i) {
    // The channel sought stays between lo and hi: at(lo) does not exceed the energy, and the half
    // that would break this is discarded.
    const double mid = 0.5 * (lo + hi);
    (at(mid) <= energy_kev ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// The returned function refers to the list and the record, so both must outlive it; the median is
// copied. It asks the resolution model first and falls back on the found peaks, and with neither
// it gives a value that is not finite, which callers check for.
std::function<double(double)> detector_fwhm_kev(const PeakList& list,
                                                const io::SpectrumRecord& record) {
  std::vector<double> ratios;  // FWHM / sqrt(E) of the rows
  for (const PeakRow& r : list.rows)
    if (std::isfinite(r.fwhm_kev) && std::isfinite(r.energy_kev) && r.energy_kev > 0)
      ratios.push_back(r.fwhm_kev / std::sqrt(r.energy_kev));
  double median_ratio = NOT_KNOWN;
  if (!ratios.empty()) {
    // nth_element sorts just enough to place the middle value; for an even number it is the upper
    // of the two, the third of four. A ratio of 0.05 gives 1.5 keV at 900 keV.
    std::nth_element(ratios.begin(),
                     ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    median_ratio = ratios[ratios.size() / 2];
  }
  return [&list, &record, median_ratio](double energy_kev) {
    const double ch = channel_of_energy_in(list, energy_kev);
    if (std::isfinite(ch)) {
      const double fwhm_ch = expected_fwhm(record, list.settings, ch);
      if (std::isfinite(fwhm_ch) && fwhm_ch > 0) {
        // The width is converted by the calibration's energies half a width to either side, which
        // follows a curved calibration better than one fixed gain.
        const double step = polynomial_value(list.calibration, ch + 0.5 * fwhm_ch) -
                            polynomial_value(list.calibration, ch - 0.5 * fwhm_ch);
        if (std::isfinite(step) && step > 0) return step;
      }
    }
    return median_ratio * std::sqrt(std::fmax(energy_kev, 0.0));
  };
}

// Gives a row to at most one group, the nearest within reach, while a group may collect several
// rows. The result has one entry per group, holding row indices. Each group needs at least one
// line, as its first and last energies are read.
std::vector<std::vector<size_t>> match_rows(const std::vector<LineGroup>& groups,
                                            const std::vector<PeakRow>& rows) {
  std::vector<std::vector<size_t>> matched(groups.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const PeakRow& row = rows[r];
    if (!std::isfinite(row.energy_kev) || !std::isfinite(row.fwhm_kev) || row.fwhm_kev <= 0)
      continue;
    std::optional<size_t> best;
    double best_distance = MATCH_WIDTHS * row.fwhm_kev;
    for (size_t g = 0; g < groups.size(); ++g) {
      const double lo = groups[g].line_energies_kev.front();
      const double hi = groups[g].line_energies_kev.back();
      // A row anywhere between a group's outer lines has distance 0. For a group from 100 to 104
      // keV, a row at 102 is at 0 and one at 105 at 1.
      const double distance = row.energy_kev < lo   ? lo - row.energy_kev
                              : row.energy_kev > hi ? row.energy_kev - hi
                                                    : 0.0;
      // On equal distance the later group wins: with groups at 100 and 104 keV and both in reach,
      // a row at 102 goes to 104.
      if (distance <= best_distance) {
        best = g;
        best_distance = distance;
      }
    }
    if (best) matched[*best].push_back(r);
  }
  return matched;
}

namespace {

// The summing window of a group. Centres and widths (FWHM) are in library channels, one per line
// in the order of line_probabilities, which window_area relies on when it pairs them.
struct WindowSpan {
  int64_t left = 0;  // library channels
  int64_t right = 0;
  std::vector<double> centres;
  std::vector<double> widths;
};

// Finds the window from half its width below the lowest line to half above the highest. One line
// without a channel or a width leaves the group without a window, since its share could not be
// worked out.
std::optional<WindowSpan> window_span(const PeakList& list, const io::SpectrumRecord& record,
                                      const LineGroup& group,
                                      const std::function<double(double)>& fwhm_kev) {
  if (group.line_energies_kev.empty()) return std::nullopt;
  const ChannelMap map{list.library.rebin, list.library.offset};
  const auto rebin = static_cast<double>(list.library.rebin);
  WindowSpan span;
  for (double e : group.line_energies_kev) {
    const double ch = channel_of_energy_in(list, e);
    if (!std::isfinite(ch)) return std::nullopt;
    double fwhm_ch = expected_fwhm(record, list.settings, ch);
    if (!std::isfinite(fwhm_ch) || fwhm_ch <= 0) {
      const double gain = polynomial_value(list.calibration, ch + 0.5) -
                          polynomial_value(list.calibration, ch - 0.5);
      // The gain is the energy step of one channel here, so 2 keV at 0.5 keV per channel makes 4
      // channels.
      fwhm_ch = fwhm_kev(e) / gain;
    }
    if (!std::isfinite(fwhm_ch) || fwhm_ch <= 0) return std::nullopt;
    span.centres.push_back(map.library_position(ch));
    span.widths.push_back(fwhm_ch / rebin);
  }
  const double half = 0.5 * WINDOW_WIDTHS;
  span.left = static_cast<int64_t>(std::lround(span.centres.front() - half * span.widths.front()));
  span.right = static_cast<int64_t>(std::lround(span.centres.back() + half * span.widths.back()));
  // The smaller of the two sizes bounds the window, so it cannot run past the stored counts. With
  // 1000 channels the right edge may be 996 at most, leaving 997 to 999 for the edge.
  const int64_t filled = std::min<int64_t>(list.library.filled_channels,
                                           static_cast<int64_t>(list.library.counts.size()));
  // The region needs its three edge channels on each side inside the spectrum.
  if (span.left < 3 || span.right < span.left || span.right + 3 >= filled) return std::nullopt;
  return span;
}

}  // namespace

// Sums the window's counts, takes off the continuum and, if given, the background's peak, then
// scales the result up to the whole group. Returns nothing when there is no window or no part of
// the lines falls inside it.
std::optional<PeakArea> window_area(const PeakList& list, const io::SpectrumRecord& record,
                                    const LineGroup& group,
                                    const std::function<double(double)>& fwhm_kev,
                                    const BackgroundMatch* background) {
  const auto span = window_span(list, record, group, fwhm_kev);
  if (!span) return std::nullopt;
  const ChannelMap map{list.library.rebin, list.library.offset};
  const int64_t left = span->left;
  const int64_t right = span->right;
  const std::vector<double>& centres = span->centres;
  const std::vector<double>& widths = span->widths;
  const auto filled = static_cast<size_t>(std::max<int64_t>(0, list.library.filled_channels));
  const std::span<const int32_t> counts(list.library.counts.data(),
                                        std::min(filled, list.library.counts.size()));
  const RegionArea area = region_area(counts, left, right);
  double share = 0.0;
  for (size_t i = 0; i < centres.size(); ++i) {
    // FWHM / 2.355 is sigma, and the factor sqrt(2) fits it to erf. A single line with a window of
    // two sigma to either side has a share of 0.954. Half a channel is added at both ends because
    // a channel's number marks its middle.
    const double scale =
        widths[i] / (2.0 * std::sqrt(2.0 * std::numbers::ln2)) * std::numbers::sqrt2;
    const double from = (static_cast<double>(left) - 0.5 - centres[i]) / scale;
    const double to = (static_cast<double>(right) + 0.5 - centres[i]) / scale;
    share += group.line_probabilities[i] / group.emission_probability * 0.5 *
             (std::erf(to) - std::erf(from));
  }
  if (!(share > 0)) return std::nullopt;
  double net = area.net;
  double variance = area.net_sigma * area.net_sigma;
  double under = area.background;
  // The net variance less the gross counts' own Poisson variance is what the continuum estimate
  // contributes: 130 - 100 = 30. The floor stops it from going negative.
  double under_variance = std::fmax(0.0, variance - area.gross);
  if (background != nullptr) {
    // The background is measured over input channels, so the three library channels of the edge
    // are widened by the rebinning factor.
    const int64_t edge = 3 * list.library.rebin;
    if (const auto in_background = background->measure(map.first_input_channel(left),
                                                       map.last_input_channel(right), edge)) {
      const double v = in_background->scaled_sigma * in_background->scaled_sigma;
      // The background's peak is taken from the net counts and booked under the line, and its
      // variance enters both sums. If the background yields no measurement, the area stays as it
      // was.
      net -= in_background->scaled_counts;
      under += in_background->scaled_counts;
      under_variance += v;
      variance += v;
    }
  }
  PeakArea out;
  out.share = share;
  // Dividing by the share extends the window to the full lines: 950 net counts with a share of
  // 0.95 become 1000. Variances take the share squared.
  out.counts = net / share;
  out.sigma_counts = std::sqrt(variance) / share;
  out.gross_counts = area.gross / share;
  out.under_counts = under / share;
  out.under_variance = under_variance / (share * share);
  return out;
}

namespace {

// Merges groups that are already closed, so their mean energies are weighted by probability once
// more: 0.3 at 100 keV and 0.1 at 108 keV give 102 keV. The parts must be in rising energy and not
// empty, because window_span reads the first and last line as the outer ones.
LineGroup joined(const std::vector<LineGroup>& parts) {
  LineGroup g;
  g.nuclide = parts.front().nuclide;
  g.xray = true;
  double variance = 0.0;
  bool known = true;
  for (const LineGroup& p : parts) {
    g.line_energies_kev.insert(g.line_energies_kev.end(), p.line_energies_kev.begin(),
                               p.line_energies_kev.end());
    g.line_probabilities.insert(g.line_probabilities.end(), p.line_probabilities.begin(),
                                p.line_probabilities.end());
    g.energy_kev += p.energy_kev * p.emission_probability;
    g.emission_probability += p.emission_probability;
    g.xray = g.xray && p.xray;
    known = known && std::isfinite(p.emission_relative_sigma);
    // An unknown sigma makes this sum NaN, but known is then false and the sum goes unused.
    variance += std::pow(p.emission_relative_sigma * p.emission_probability, 2);
  }
  g.energy_kev /= g.emission_probability;
  g.emission_relative_sigma = known ? std::sqrt(variance) / g.emission_probability : NOT_KNOWN;
  return g;
}

std::string kev(double e) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f keV", e);
  return text;
}

// The share of a row's line (a Gaussian of its centroid and FWHM) inside a window.
double row_share_in(const PeakRow& row, const ChannelMap& map, const WindowSpan& span) {
  // A row without a usable centroid or width counts as lying outside, so nothing is subtracted for
  // it.
  if (!std::isfinite(row.centroid_ch) || !(row.fwhm_ch > 0)) return 0.0;
  // The window is taken back to input channels, the scale of the row's centroid and width, and
  // widened by half a channel to reach the channels' outer borders.
  const double from = static_cast<double>(map.first_input_channel(span.left)) - 0.5;
  const double to = static_cast<double>(map.last_input_channel(span.right)) + 0.5;
  const double scale =
      row.fwhm_ch / (2.0 * std::sqrt(2.0 * std::numbers::ln2)) * std::numbers::sqrt2;
  return 0.5 *
         (std::erf((to - row.centroid_ch) / scale) - std::erf((from - row.centroid_ch) / scale));
}

}  // namespace

// Returns one measurement per group, except that neighbouring groups without peaks may share one,
// so the result can be shorter than the input. Match by the returned group and not by position.
std::vector<GroupMeasurement> measure_groups(const std::vector<LineGroup>& groups,
                                             const PeakList& list, const io::SpectrumRecord& record,
                                             const std::function<double(double)>& fwhm_kev,
                                             const BackgroundMatch* background,
                                             bool other_peaks_under,
                                             const std::vector<size_t>& taken_elsewhere) {
  std::vector<std::vector<size_t>> matched = match_rows(groups, list.rows);
  // A row another nuclide's line lies nearer to is that nuclide's peak.
  for (std::vector<size_t>& rows : matched)
    std::erase_if(rows, [&](size_t r) {
      return std::find(taken_elsewhere.begin(), taken_elsewhere.end(), r) != taken_elsewhere.end();
    });
  std::vector<GroupMeasurement> out;
  const ChannelMap map{list.library.rebin, list.library.offset};
  // Looks through all rows of the list, those taken by other nuclides included, and returns the
  // first whose region touches the window.
  const auto overlaps_a_row = [&](const WindowSpan& span) -> const PeakRow* {
    const int64_t from = map.first_input_channel(span.left);
    const int64_t to = map.last_input_channel(span.right);
    for (const PeakRow& r : list.rows)
      if (r.left_ch <= to && r.right_ch >= from) return &r;
    return nullptr;
  };
  size_t g = 0;
  while (g < groups.size()) {
    GroupMeasurement m;
    if (!matched[g].empty()) {
      m.group = groups[g];
      m.rows = matched[g];
      PeakArea sum;
      // The sums start from an explicit 0 because the rows are added onto them.
      sum.counts = 0.0;
      sum.gross_counts = 0.0;
      sum.under_counts = 0.0;
      sum.under_variance = 0.0;
      double variance = 0.0;
      // Several rows on one group are parts of the same measurement. Their counts add, their
      // variances add, and one fitted row marks the whole area as fitted.
      for (size_t r : m.rows) {
        const PeakArea a = row_area(list.rows[r]);
        sum.counts += a.counts;
        variance += a.sigma_counts * a.sigma_counts;
        sum.gross_counts += a.gross_counts;
        sum.under_counts += a.under_counts;
        sum.under_variance += a.under_variance;
        sum.fitted = sum.fitted || a.fitted;
      }
      sum.sigma_counts = std::sqrt(variance);
      m.area = sum;
      out.push_back(std::move(m));
      ++g;
      continue;
    }
    // Neighbouring groups without rows whose windows overlap are one measurement.
    std::vector<LineGroup> parts{groups[g]};
    auto span = window_span(list, record, groups[g], fwhm_kev);
    size_t next = g + 1;
    while (span && next < groups.size() && matched[next].empty()) {
      const auto following = window_span(list, record, groups[next], fwhm_kev);
      // Windows that share even one channel would count it twice if measured apart. The span is
      // recomputed after each joining, so a wider window can reach the next group in turn.
      if (!following || following->left > span->right) break;
      parts.push_back(groups[next]);
      span = window_span(list, record, joined(parts), fwhm_kev);
      ++next;
    }
    m.group = parts.size() == 1 ? parts.front() : joined(parts);
    if (!span) {
      m.not_measured = "its window lies outside the spectrum";
    } else if (const PeakRow* row = overlaps_a_row(*span); row != nullptr && !other_peaks_under) {
      m.not_measured = "no peak found, and its window overlaps the peak at " + kev(row->energy_kev);
    } else {
      m.area = window_area(list, record, m.group, fwhm_kev, background);
      if (!m.area) {
        m.not_measured = "its window lies outside the spectrum";
      } else if (row != nullptr) {
        // The rows' counts inside the window are another line's: they are taken from the
        // window's net counts and counted with what lies under it.
        for (const PeakRow& r : list.rows) {
          const double inside = row_share_in(r, map, *span);
          if (!(inside > 0)) continue;
          const PeakArea a = row_area(r);
          // The area has already been divided by its share, so the row's part is too. A row of 200
          // counts, half of it inside, takes off 100 / 0.8 = 125 at a share of 0.8. The counts may
          // end up negative, which efficiency_points sorts out.
          const double counts = inside * a.counts / m.area->share;
          const double variance = std::pow(inside * a.sigma_counts / m.area->share, 2);
          m.area->counts -= counts;
          m.area->under_counts += counts;
          m.area->under_variance += variance;
          // Taking away an uncertain peak makes the remainder less certain, so its variance is
          // added although its counts are subtracted.
          m.area->sigma_counts = std::sqrt(m.area->sigma_counts * m.area->sigma_counts + variance);
          m.under_peaks.push_back(r.energy_kev);
        }
      }
    }
    out.push_back(std::move(m));
    // Skips the groups joined into this measurement; without joining, this is simply the next
    // group.
    g = next;
  }
  return out;
}

}  // namespace morvex::analysis
