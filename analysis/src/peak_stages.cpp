#include "morvexcalc_analysis/peak_stages.hpp"

#include <algorithm>
#include <cmath>

#include "library_candidates.hpp"
#include "morvexcalc_analysis/resolution.hpp"
#include "region_background.hpp"

namespace morvex::analysis {

using detail::analyse_candidate;
using detail::analysed_channel;
using detail::EDGE_CHANNELS;
using detail::set_area;

namespace {

// The part of a continuum step by which a line's top stands above the step's higher side, at
// least (a Compton edge's own shoulder stays below it).
constexpr double STEP_PART = 0.3;
// Entries a scan makes room for at first.
constexpr int32_t USUAL_ENTRIES = 1024;

bool finite_entry(const PeakEntry& e) noexcept {
  return std::isfinite(e.centroid) && std::isfinite(e.net_area) && std::isfinite(e.background) &&
         std::isfinite(e.net_sigma) && std::isfinite(e.fwhm);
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

}  // namespace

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
  kept.reserve(rows.size());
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

void set_scan_range(SearchSettings& settings, int32_t filled) noexcept {
  settings.first_library_ch = SCAN_MARGIN;
  settings.last_library_ch = std::max(SCAN_MARGIN, filled - 1 - SCAN_MARGIN);
}

std::vector<RejectReason> entry_reasons(const SearchContext& context, const PeakEntry& e) {
  const SearchSettings& settings = context.settings;
  const RegionArea area = region_area(context.counts, e.left_edge, e.right_edge);
  // The detector's width where this entry lies: the file's shape calibration gives it; a width
  // measured or given grows with energy, for scintillators about as its square root, so above
  // the channel it holds at lines may be wider by that much.
  const double position = std::isfinite(e.centroid) ? context.map.input_position(e.centroid) : 0.0;
  const double growth = std::sqrt(std::max(1.0, position / std::max(settings.fwhm_at_ch, 1.0)));
  const std::optional<double> from_file =
      settings.fwhm_source == FwhmSource::file ? file_fwhm(context.record, position) : std::nullopt;
  const double width_here = from_file ? *from_file : settings.detector_fwhm_ch * growth;
  const QualityInputs inputs{area.gross, area.net, context.filled,
                             width_here / static_cast<double>(settings.rebin)};
  return quality_reasons(e, inputs);
}

double library_width_at(const SearchContext& context, double library_position) {
  return expected_fwhm(context.record, context.settings,
                       context.map.input_position(library_position)) /
         static_cast<double>(context.settings.rebin);
}

void set_energies(const std::vector<double>& calibration, PeakRow& row) {
  if (calibration.empty()) return;
  row.energy_kev = io::channel_energy(calibration, row.centroid_ch);
  row.fwhm_kev = io::channel_energy(calibration, row.centroid_ch + row.fwhm_ch / 2.0) -
                 io::channel_energy(calibration, row.centroid_ch - row.fwhm_ch / 2.0);
}

PeakRow row_of_entry(const SearchContext& context, const PeakEntry& e, bool tentative) {
  const ChannelMap& map = context.map;
  const RegionArea area = region_area(context.counts, e.left_edge, e.right_edge);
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
  set_area(row, area.gross, area.background, area.net, area.net_sigma, context.live_time_s);
  set_energies(context.calibration, row);
  return row;
}

Scan scan_spectrum(morvex::Library& lib, const SearchContext& context, const LibraryScan* earlier) {
  const SearchSettings& settings = context.settings;
  // Room for the entries of a usual spectrum first; a scan that reaches that many runs again
  // with room for every entry the range can hold (each takes two channels at least). Below the
  // stop the two scans are the same.
  const int32_t span = settings.last_library_ch - settings.first_library_ch + 1;
  int32_t max_entries = std::min(USUAL_ENTRIES, span / 2 + 2);
  Scan scan;
  for (;;) {
    const PeakSearchParams params{static_cast<double>(settings.filter),
                                  static_cast<double>(settings.first_library_ch),
                                  static_cast<double>(settings.last_library_ch),
                                  static_cast<double>(max_entries), settings.factor};
    // Two entries more for the analysis of the first run's candidate below.
    scan.table =
        std::make_unique<PeakTableStorage>(static_cast<size_t>(peak_table_capacity(params)) + 4);
    // A scan that stopped short of its room ran to the last channel: a scan with more room makes
    // exactly the same steps and stores the same entries. (The later stages ask the library for
    // scans of their own first, so the state a scan leaves is never read.)
    if (earlier != nullptr && earlier->params.filter_type == params.filter_type &&
        earlier->params.first_channel == params.first_channel &&
        earlier->params.last_channel == params.last_channel &&
        earlier->params.factor == params.factor && earlier->found >= 0 &&
        earlier->found < static_cast<int32_t>(earlier->params.max_peaks) &&
        earlier->found < max_entries &&
        earlier->entries.size() == static_cast<size_t>(earlier->found)) {
      scan.found = earlier->found;
      for (size_t k = 0; k < earlier->entries.size(); ++k) {
        const PeakEntry& e = earlier->entries[k];
        PeakTableStorage& t = *scan.table;
        t.column(PeakTableStorage::CENTROIDS)[k] = e.centroid;
        t.column(PeakTableStorage::NET_AREAS)[k] = e.net_area;
        t.column(PeakTableStorage::BACKGROUNDS)[k] = e.background;
        t.column(PeakTableStorage::NET_SIGMAS)[k] = e.net_sigma;
        t.column(PeakTableStorage::FWHMS)[k] = e.fwhm;
        t.column(PeakTableStorage::LEFT_EDGES)[k] = e.left_edge;
        t.column(PeakTableStorage::RIGHT_EDGES)[k] = e.right_edge;
      }
      break;
    }
    scan.found = lib.peak(params, scan.table->table());
    if (scan.found < max_entries || max_entries >= span / 2 + 2) break;
    max_entries = span / 2 + 2;
  }
  PeakTableStorage& table = *scan.table;
  for (int32_t k = 0; k < scan.found && static_cast<size_t>(k) < table.size(); ++k)
    scan.entries.push_back(table.entry(static_cast<size_t>(k)));
  scan.library_table = scan.entries;
  if (const auto p = detail::first_run_candidate(lib, settings.filter, settings.first_library_ch,
                                                 settings.last_library_ch, settings.factor))
    if (const auto entry = analyse_candidate(lib, table, *p, settings.filter, settings.factor);
        entry && std::none_of(scan.entries.begin(), scan.entries.end(), [&](const PeakEntry& e) {
          return e.centroid == entry->centroid && e.left_edge == entry->left_edge;
        }))
      scan.entries.push_back(*entry);
  return scan;
}

namespace {

// Standard deviations by which a line's summed area must stand above its background for the
// line to be kept whatever the library's width or Gaussian area say of it.
constexpr double SUMMED_STANDS_OUT = 3.0;

// An entry that only the library's four-point estimates condemn (its width wider than a line,
// its Gaussian area above its region's counts) while its summed area stands out describes a
// line all the same: its width is measured from the counts. nullopt when it is not such an
// entry, or the counts give no width a line of this detector can have.
std::optional<double> width_from_counts(const SearchContext& context, const PeakEntry& e,
                                        const std::vector<RejectReason>& reasons) {
  const bool only_estimates =
      !reasons.empty() && std::all_of(reasons.begin(), reasons.end(), [](RejectReason r) {
        return r == RejectReason::area_above_gross || r == RejectReason::wider_than_a_line;
      });
  if (!only_estimates) return std::nullopt;
  const RegionArea area = region_area(context.counts, e.left_edge, e.right_edge);
  if (!(area.net_sigma > 0.0 && area.net >= SUMMED_STANDS_OUT * area.net_sigma))
    return std::nullopt;
  const double expected = library_width_at(context, e.centroid);
  const auto measured =
      half_maximum_width(context.counts, e.centroid, std::isfinite(expected) ? expected : e.fwhm);
  if (!measured || !(*measured > 0.0) || *measured > e.centroid / 2.0 || *measured > 3.0 * expected)
    return std::nullopt;
  return *measured;
}

// The reasons of an entry whose position the scan found but whose analysis (width, areas,
// region) the library could not make: the counts may still show a line there.
bool analysis_failed(const PeakEntry& e, const std::vector<RejectReason>& reasons) {
  if (!std::isfinite(e.centroid) || reasons.empty()) return false;
  return std::all_of(reasons.begin(), reasons.end(),
                     [](RejectReason r) {
                       return r == RejectReason::fwhm_not_positive ||
                              r == RejectReason::net_area_not_positive ||
                              r == RejectReason::centroid_outside_region ||
                              r == RejectReason::non_finite ||
                              r == RejectReason::summed_area_not_positive;
                     }) &&
         reasons != std::vector<RejectReason>{RejectReason::summed_area_not_positive};
}

// The lowest mean of three channels that lie wholly between `from` and `to` (inclusive), and
// the channel it centres on; the first of equals nearest `near`.
std::pair<double, int64_t> lowest_mean3(std::span<const int32_t> counts, int64_t from, int64_t to,
                                        int64_t near) {
  std::pair<double, int64_t> best{HUGE_VAL, near};
  for (int64_t ch = from + 1; ch + 1 <= to; ++ch) {
    const double m = (detail::count_at(counts, ch - 1) + detail::count_at(counts, ch) +
                      detail::count_at(counts, ch + 1)) /
                     3.0;
    if (m < best.first || (m == best.first && std::abs(ch - near) < std::abs(best.second - near)))
      best = {m, ch};
  }
  return best;
}

}  // namespace

RegionArea valley_area(std::span<const int32_t> counts, int64_t left, int64_t right,
                       int64_t reach) {
  const auto [below, at_below] = lowest_mean3(counts, left - reach, left - 1, left - 2);
  const auto [above, at_above] = lowest_mean3(counts, right + 1, right + reach, right + 2);
  RegionArea area;
  if (!std::isfinite(below) || !std::isfinite(above) || right < left) return area;
  const auto x0 = static_cast<double>(at_below);
  const auto x1 = static_cast<double>(at_above);
  for (int64_t ch = left; ch <= right; ++ch) {
    area.gross += detail::count_at(counts, ch);
    area.background += below + (above - below) * (static_cast<double>(ch) - x0) / (x1 - x0);
  }
  area.net = area.gross - area.background;
  const double n = static_cast<double>(right - left + 1);
  const double variance = area.gross + (n / 2.0) * (n / 2.0) * (below + above) / 3.0;
  area.net_sigma = variance > 0.0 ? std::sqrt(variance) : 0.0;
  return area;
}

std::optional<PeakRow> line_from_counts(const SearchContext& context, const PeakEntry& e) {
  const double expected = library_width_at(context, e.centroid);
  if (!(expected > 0.0)) return std::nullopt;
  const std::span<const int32_t> counts = context.counts;
  // The counts above the valleys beside a window of CENTROID_WIDTHS detector widths: their mean
  // channel and spread give the line's centroid and width (lines a channel or two wide, which a
  // half-maximum reading of smoothed counts cannot resolve, included).
  const auto window = line_window(counts, e.centroid, expected, CENTROID_WIDTHS);
  if (!window || window->first < 1 || window->second + 1 >= context.filled) return std::nullopt;
  const auto reach = static_cast<int64_t>(std::ceil(expected)) + 1;
  const auto [below, at_below] =
      lowest_mean3(counts, window->first - reach, window->first - 1, window->first - 2);
  const auto [above, at_above] =
      lowest_mean3(counts, window->second + 1, window->second + reach, window->second + 2);
  if (!std::isfinite(below) || !std::isfinite(above)) return std::nullopt;
  double sum = 0.0;
  double first = 0.0;
  double second = 0.0;
  for (int64_t ch = window->first; ch <= window->second; ++ch) {
    const auto x = static_cast<double>(ch);
    const double line = below + (above - below) * (x - static_cast<double>(at_below)) /
                                    static_cast<double>(at_above - at_below);
    const double net = detail::count_at(counts, ch) - line;
    if (net > 0.0) {
      sum += net;
      first += net * x;
      second += net * x * x;
    }
  }
  if (!(sum > 0.0)) return std::nullopt;
  const double c = first / sum;
  // The variance of counts in whole channels holds 1/12 channel^2 of the binning itself.
  const double variance = std::max(second / sum - c * c - 1.0 / 12.0, 1.0 / 12.0);
  const double width = 2.0 * std::sqrt(2.0 * std::log(2.0)) * std::sqrt(variance);
  if (std::abs(c - e.centroid) > expected || width > 3.0 * expected || width > c / 2.0)
    return std::nullopt;
  const auto region = line_window(counts, c, std::max(width, 1.0));
  if (!region || region->first < 1 || region->second + 1 >= context.filled) return std::nullopt;
  // The region's highest channel is the line's top, not a neighbour's flank.
  int64_t top = region->first;
  for (int64_t ch = region->first; ch <= region->second; ++ch)
    if (detail::count_at(counts, ch) > detail::count_at(counts, top)) top = ch;
  if (std::abs(static_cast<double>(top) - c) > 1.0) return std::nullopt;
  const RegionArea area = valley_area(counts, region->first, region->second, reach);
  if (!(area.net_sigma > 0.0 && area.net >= SUMMED_STANDS_OUT * area.net_sigma))
    return std::nullopt;
  PeakRow row = row_of_entry(context, e, false);
  const ChannelMap& map = context.map;
  row.library_centroid_ch = c;
  row.centroid_ch = map.input_position(c);
  row.fwhm_ch = width * static_cast<double>(map.rebin);
  row.fwhm_from = PeakRow::WidthFrom::counts;
  row.library_left = static_cast<int32_t>(region->first);
  row.library_right = static_cast<int32_t>(region->second);
  row.left_ch = map.first_input_channel(region->first);
  row.right_ch = map.last_input_channel(region->second);
  // The library gave no Gaussian area for this line.
  row.gauss_area_counts = row.gauss_area_sigma_counts = NOT_KNOWN;
  set_area(row, area.gross, area.background, area.net, area.net_sigma, context.live_time_s);
  set_energies(context.calibration, row);
  return row;
}

MadeRows make_rows(const SearchContext& context, std::span<const PeakEntry> entries) {
  MadeRows made;
  made.rows.reserve(entries.size());
  for (const PeakEntry& e : entries) {
    std::vector<RejectReason> reasons = entry_reasons(context, e);
    if (const auto width = width_from_counts(context, e, reasons)) {
      PeakRow row = row_of_entry(context, e, false);
      row.fwhm_ch = *width * static_cast<double>(context.map.rebin);
      row.fwhm_from = PeakRow::WidthFrom::counts;
      set_energies(context.calibration, row);
      made.rows.push_back(std::move(row));
      continue;
    }
    if (analysis_failed(e, reasons))
      if (auto row = line_from_counts(context, e)) {
        made.rows.push_back(std::move(*row));
        continue;
      }
    const double centroid_in =
        std::isfinite(e.centroid) ? context.map.input_position(e.centroid) : NOT_KNOWN;
    // An entry whose own region shows no counts above its edges may still be a line of a
    // multiplet, whose edges lie on its neighbours: its area is settled with theirs later.
    const bool tentative =
        reasons == std::vector<RejectReason>{RejectReason::summed_area_not_positive};
    if (!reasons.empty() && !tentative) {
      made.rejected.push_back({e, centroid_in, std::move(reasons), -1});
      continue;
    }
    made.rows.push_back(row_of_entry(context, e, tentative));
  }
  std::stable_sort(made.rows.begin(), made.rows.end(), [](const PeakRow& a, const PeakRow& b) {
    return a.centroid_ch < b.centroid_ch;
  });
  return made;
}

void reanalyse_rows(morvex::Library& lib, PeakTableStorage& table, const SearchContext& context,
                    std::vector<PeakRow>& rows) {
  // A row whose two areas disagree came from an analysis the counts do not bear out (its
  // candidate channel's neighbours carried noise into its width or background): the library's
  // analyses of the channels beside that candidate are tried, and the one whose areas agree
  // best takes its place if it agrees better and is sound.
  // Each row's candidates are known before any row changes, and the library's analyses of them
  // are made in one chain.
  const SearchSettings& settings = context.settings;
  std::vector<size_t> disagreeing;
  std::vector<int32_t> candidates;
  for (size_t i = 0; i < rows.size(); ++i) {
    const PeakRow& row = rows[i];
    if (row.multiplet == 0 || row.fwhm_from == PeakRow::WidthFrom::counts || areas_agree(row))
      continue;
    const auto p = static_cast<int32_t>(analysed_channel(row.entry));
    disagreeing.push_back(i);
    candidates.push_back(p - 1);
    candidates.push_back(p + 1);
  }
  if (candidates.empty()) return;
  const std::vector<std::optional<PeakEntry>> analysed =
      detail::analyse_candidates(lib, table, candidates, settings.filter, settings.factor);
  for (size_t k = 0; k < disagreeing.size(); ++k) {
    PeakRow& row = rows[disagreeing[k]];
    for (size_t side = 0; side < 2; ++side) {
      const std::optional<PeakEntry>& e = analysed[2 * k + side];
      if (!e || !entry_reasons(context, *e).empty()) continue;
      PeakRow other = row_of_entry(context, *e, false);
      // The same line: its centroid within half a FWHM, its width within a factor 1.5.
      if (std::abs(other.centroid_ch - row.centroid_ch) < 0.5 * row.fwhm_ch &&
          other.fwhm_ch * 1.5 >= row.fwhm_ch && other.fwhm_ch <= 1.5 * row.fwhm_ch &&
          area_disagreement(other) < area_disagreement(row)) {
        other.entries = row.entries;
        row = std::move(other);
      }
    }
  }
}

std::vector<TaggedRow> tag_rows(std::vector<PeakRow> rows) {
  std::vector<TaggedRow> tagged;
  tagged.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    tagged.push_back({std::move(rows[i]), static_cast<int32_t>(i)});
  return tagged;
}

void split_separate_maxima(const SearchContext& context, std::vector<TaggedRow>& tagged) {
  const ChannelMap& map = context.map;
  std::vector<TaggedRow> more_parts;
  // Only a region that stands alone: where regions overlap (or one's background channels lie in
  // the other), the scan has already given their lines entries of their own.
  const auto alone = [&](const PeakRow& row) {
    return std::none_of(tagged.begin(), tagged.end(), [&](const TaggedRow& t) {
      const PeakRow& o = t.row;
      return &o != &row && o.library_left - EDGE_CHANNELS <= row.library_right &&
             row.library_left - EDGE_CHANNELS <= o.library_right;
    });
  };
  for (TaggedRow& t : tagged) {
    PeakRow& row = t.row;
    if (row.multiplet == 0 || !alone(row)) continue;
    const std::vector<Component> split =
        separate_maxima(context.counts, row.library_left, row.library_right);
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
      part.fwhm_from = PeakRow::WidthFrom::counts;
      set_energies(context.calibration, part);
      if (!parts.empty()) part.entries = 1;
      parts.push_back(std::move(part));
    }
    for (size_t i = 1; i < parts.size(); ++i) more_parts.push_back({std::move(parts[i]), -1});
    row = std::move(parts.front());
  }
  for (TaggedRow& p : more_parts) tagged.push_back(std::move(p));
}

namespace {

// The listed rows by library centroid, for finding the rows near a position without testing
// every one: only rows whose centroid lies within half the widest FWHM (the rows' or the
// entry's) can be near it. Rows without a finite centroid are near no position.
class RowsByCentroid {
 public:
  RowsByCentroid(const std::vector<TaggedRow>& tagged, int64_t rebin) {
    for (const TaggedRow& t : tagged) {
      if (!std::isfinite(t.row.library_centroid_ch)) continue;
      rows_.push_back(&t.row);
      const double w = t.row.fwhm_ch / static_cast<double>(rebin);
      if (w > widest_) widest_ = w;  // a NaN width is near nothing, whatever the entry's
    }
    std::sort(rows_.begin(), rows_.end(), [](const PeakRow* a, const PeakRow* b) {
      return a->library_centroid_ch < b->library_centroid_ch;
    });
  }

  // Whether near(row) holds for any row, testing those that can be near `position` for an
  // entry `entry_fwhm` wide.
  template <typename Near>
  bool any_near(double position, double entry_fwhm, const Near& near) const {
    if (!std::isfinite(position)) return false;
    const double reach = std::max(widest_, std::isfinite(entry_fwhm) ? entry_fwhm : 0.0);
    if (!std::isfinite(reach))
      return std::any_of(rows_.begin(), rows_.end(), [&](const PeakRow* r) { return near(*r); });
    // A channel's margin beyond half the reach: the exact test below decides.
    const double margin = 0.5 * reach + 1.0;
    const auto from =
        std::lower_bound(rows_.begin(), rows_.end(), position - margin,
                         [](const PeakRow* r, double x) { return r->library_centroid_ch < x; });
    for (auto it = from; it != rows_.end() && (*it)->library_centroid_ch <= position + margin; ++it)
      if (near(**it)) return true;
    return false;
  }

 private:
  std::vector<const PeakRow*> rows_;
  double widest_ = 0.0;
};

}  // namespace

void add_sensitive_rows(morvex::Library& lib, PeakTableStorage& table, const SearchContext& context,
                        std::vector<TaggedRow>& tagged) {
  const SearchSettings& settings = context.settings;
  const ChannelMap& map = context.map;
  // In the first scan's table, whose entries are copied out and whose room it shares.
  const PeakSearchParams params{
      static_cast<double>(settings.filter), static_cast<double>(settings.first_library_ch),
      static_cast<double>(settings.last_library_ch), static_cast<double>(table.size() - 1),
      settings.factor * SENSITIVE_PART};
  const int32_t more = lib.peak(params, table.table());
  const RowsByCentroid listed(tagged, map.rebin);
  std::vector<PeakRow> added;
  for (int32_t k = 0; k < more && static_cast<size_t>(k) < table.size(); ++k) {
    const PeakEntry e = table.entry(static_cast<size_t>(k));
    // A listed line lies at a position when their centroids are closer than half the larger
    // FWHM: the entry's own and, once it has one, the centroid from its counts.
    const auto listed_at = [&](double position) {
      const auto near = [&](const PeakRow& r) {
        return std::abs(r.library_centroid_ch - position) <
               0.5 * std::max(r.fwhm_ch / static_cast<double>(map.rebin), e.fwhm);
      };
      return listed.any_near(position, e.fwhm, near) ||
             std::any_of(added.begin(), added.end(), near);
    };
    if (listed_at(e.centroid)) continue;
    const std::vector<RejectReason> reasons = entry_reasons(context, e);
    if (!reasons.empty() &&
        reasons != std::vector<RejectReason>{RejectReason::summed_area_not_positive})
      continue;
    // Its centroid from the counts, and its region the window of the detector's width there:
    // the library's region of a weak entry is often far wider than its line.
    const double width = library_width_at(context, e.centroid);
    const double c = window_centroid(context.counts, e.centroid, width);
    const auto region = line_window(context.counts, c, width);
    if (!std::isfinite(c) || !region || region->first < 0 || region->second >= context.filled ||
        listed_at(c))
      continue;
    const RegionArea area = region_area(context.counts, region->first, region->second);
    if (!(area.net_sigma > 0.0 && area.net >= settings.factor * area.net_sigma)) continue;
    PeakRow row = row_of_entry(context, e, false);
    row.origin = PeakRow::Origin::sensitive_scan;
    row.library_centroid_ch = c;
    row.centroid_ch = map.input_position(c);
    row.library_left = static_cast<int32_t>(region->first);
    row.library_right = static_cast<int32_t>(region->second);
    row.left_ch = map.first_input_channel(region->first);
    row.right_ch = map.last_input_channel(region->second);
    set_area(row, area.gross, area.background, area.net, area.net_sigma, context.live_time_s);
    set_energies(context.calibration, row);
    added.push_back(std::move(row));
  }
  tagged.reserve(tagged.size() + added.size());
  for (PeakRow& row : added) tagged.push_back({std::move(row), -1});
}

std::vector<PeakRow> order_rows(std::vector<TaggedRow> tagged, size_t lines_before,
                                std::vector<RejectedEntry>& merged) {
  std::stable_sort(tagged.begin(), tagged.end(), [](const TaggedRow& a, const TaggedRow& b) {
    return a.row.centroid_ch < b.row.centroid_ch;
  });
  std::vector<int32_t> place_of(lines_before, -1);
  std::vector<PeakRow> rows;
  rows.reserve(tagged.size());
  for (size_t j = 0; j < tagged.size(); ++j) {
    if (tagged[j].line >= 0)
      place_of[static_cast<size_t>(tagged[j].line)] = static_cast<int32_t>(j);
    rows.push_back(std::move(tagged[j].row));
  }
  for (RejectedEntry& m : merged) m.merged_into = place_of[static_cast<size_t>(m.merged_into)];
  return rows;
}

std::vector<std::optional<RejectReason>> settle_multiplets(const SearchContext& context,
                                                           std::vector<PeakRow>& lines) {
  const std::span<const int32_t> counts = context.counts;
  share_multiplet_areas(lines, counts, context.live_time_s);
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
      set_area(r, own.gross, own.background, own.net, own.net_sigma, context.live_time_s);
      r.multiplet = 1;
      others.push_back(std::move(r));
      where.push_back(i);
    }
    share_multiplet_areas(others, counts, context.live_time_s);
    for (size_t k = 0; k < others.size(); ++k) lines[where[k]] = std::move(others[k]);
  }
  // The measured spans in input channel boundaries: library channel k holds the input channels
  // from first_input_channel(k), so its lower boundary k - 0.5 lies at that channel - 0.5.
  const auto to_input = [&](double b) {
    return static_cast<double>(context.map.first_input_channel(0)) - 0.5 +
           (b + 0.5) * static_cast<double>(context.settings.rebin);
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    PeakRow& row = lines[i];
    if (!no_line[i] && !(row.net_area_counts > 0.0)) {
      no_line[i] = RejectReason::summed_area_not_positive;
      // No counts above the channels beside it: where those lie on a stronger neighbour's
      // flank, the valleys beyond them show the line's own counts.
      if (row.fwhm_from == PeakRow::WidthFrom::library)
        if (auto counted = line_from_counts(context, row.entry)) {
          counted->entries = row.entries;
          counted->area_from = counted->background_from = counted->library_left - 0.5;
          counted->area_to = counted->background_to = counted->library_right + 0.5;
          row = std::move(*counted);
          no_line[i].reset();
        }
    }
    row.area_from = to_input(row.area_from);
    row.area_to = to_input(row.area_to);
    row.background_from = to_input(row.background_from);
    row.background_to = to_input(row.background_to);
  }
  return no_line;
}

namespace {

// The mean counts of three channels around ch.
double mean3(std::span<const int32_t> counts, int64_t ch) {
  return (detail::count_at(counts, ch - 1) + detail::count_at(counts, ch) +
          detail::count_at(counts, ch + 1)) /
         3.0;
}

}  // namespace

int64_t detail::threshold_channel_by_selection(std::span<const int32_t> counts, int32_t filled) {
  std::vector<int32_t> filled_counts(
      counts.begin(),
      counts.begin() + std::clamp<int64_t>(filled, 1, static_cast<int64_t>(counts.size())));
  auto middle = filled_counts.begin() + static_cast<std::ptrdiff_t>(filled_counts.size() / 2);
  std::nth_element(filled_counts.begin(), middle, filled_counts.end());
  const double floor = std::max(1.0, 0.1 * static_cast<double>(*middle));
  for (int64_t ch = 0; ch < filled; ++ch)
    if (detail::count_at(counts, ch) >= floor) return ch;
  return 0;
}

namespace {

// Tests of the median at most that the walk below may make before it sorts the median out.
constexpr int MEDIAN_TESTS = 8;

// Whether the count of rank k (from 0, in rising order) of `counts` is at most v: whether more
// than k counts are. Eight lanes of sums, which the compiler keeps in vector registers.
bool rank_at_most(std::span<const int32_t> counts, size_t k, int64_t v) noexcept {
  if (v >= INT32_MAX) return true;
  if (v < INT32_MIN) return false;
  const auto limit = static_cast<int32_t>(v);
  int32_t lanes[8] = {};
  size_t i = 0;
  for (; i + 8 <= counts.size(); i += 8)
    for (size_t j = 0; j < 8; ++j) lanes[j] += counts[i + j] <= limit ? 1 : 0;
  size_t at_most = 0;
  for (; i < counts.size(); ++i) at_most += counts[i] <= limit ? 1U : 0U;
  for (const int32_t n : lanes) at_most += static_cast<size_t>(n);
  return at_most > k;
}

}  // namespace

// The same channel as by selection, mostly without the median itself: a channel with count x
// reaches the floor max(1, 0.1 m) exactly when x >= 1 and m is at most the largest M with
// fl(0.1 M) <= x, which one count over the filled channels decides. Only channels that raise the
// largest count so far can be the first to reach the floor; after MEDIAN_TESTS of them, the
// median is sorted out after all.
int64_t detail::threshold_channel(std::span<const int32_t> counts, int32_t filled) {
  const std::span<const int32_t> filled_counts = counts.first(
      static_cast<size_t>(std::clamp<int64_t>(filled, 1, static_cast<int64_t>(counts.size()))));
  const size_t k = filled_counts.size() / 2;
  double largest = -HUGE_VAL;
  int tests = 0;
  for (int64_t ch = 0; ch < filled; ++ch) {
    const double x = detail::count_at(counts, ch);
    if (x <= largest) continue;  // at most a count that stayed below the floor
    largest = x;
    if (!(x >= 1.0)) continue;
    if (++tests > MEDIAN_TESTS) return threshold_channel_by_selection(counts, filled);
    // The largest median whose tenth, as computed, is at most x.
    auto most = static_cast<int64_t>(std::floor(x * 10.0));
    while (0.1 * static_cast<double>(most + 1) <= x) ++most;
    while (0.1 * static_cast<double>(most) > x) --most;
    if (rank_at_most(filled_counts, k, most)) return ch;
  }
  return 0;
}

bool is_continuum_step(std::span<const int32_t> counts, int64_t left, int64_t right) {
  // Where the counts come down beside the region: the fewest counts of a channel within reach of
  // each edge, the edge channel included (a line on a slope has its valley there; a step's
  // higher side has none).
  const int64_t reach = std::max<int64_t>(EDGE_CHANNELS, (right - left + 1) / 2);
  double below = HUGE_VAL;
  double above = HUGE_VAL;
  for (int64_t d = 0; d <= reach; ++d) {
    below = std::min(below, detail::count_at(counts, left - d));
    above = std::min(above, detail::count_at(counts, right + d));
  }
  const double high = std::max(below, above);
  const double low = std::min(below, above);
  double top = 0.0;
  for (int64_t ch = left; ch <= right; ++ch) top = std::max(top, mean3(counts, ch));
  // The deviations of the differences: a mean of three channels against one channel, and one
  // channel against another.
  const double top_sigma = std::sqrt(std::max(top / 3.0 + high, 1.0));
  const double step_sigma = std::sqrt(std::max(high + low, 1.0));
  // A slight rise before the edge (the counts of the edge itself) does not make a line: the top
  // must stand above the higher side by more than STEP_PART of the step as well.
  return (top - high < 2.0 * top_sigma || top - high < STEP_PART * (high - low)) &&
         high - low > 3.0 * step_sigma;
}

void set_aside_continuum(const SearchContext& context, const std::vector<PeakRow>& rows,
                         std::vector<std::optional<RejectReason>>& set_aside) {
  const int64_t threshold = detail::threshold_channel(context.counts, context.filled);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (set_aside[i]) continue;
    const PeakRow& row = rows[i];
    if (row.library_left - EDGE_CHANNELS < threshold)
      set_aside[i] = RejectReason::at_threshold;
    else if ((row.multiplet <= 1 || (row.fwhm_from == PeakRow::WidthFrom::counts &&
                                     row.origin != PeakRow::Origin::separate_maximum)) &&
             is_continuum_step(context.counts, row.library_left, row.library_right))
      set_aside[i] = RejectReason::continuum_step;
  }
}

void apply_detection_criterion(PeakList& list, double detection_sigma) {
  if (!(detection_sigma > 0.0)) return;
  std::vector<int32_t> new_index(list.rows.size(), -1);
  std::vector<PeakRow> kept;
  kept.reserve(list.rows.size());
  for (size_t i = 0; i < list.rows.size(); ++i) {
    PeakRow& row = list.rows[i];
    if (row.net_area_sigma_counts > 0.0 &&
        row.net_area_counts >= detection_sigma * row.net_area_sigma_counts) {
      new_index[i] = static_cast<int32_t>(kept.size());
      kept.push_back(std::move(row));
    } else {
      list.below_threshold.push_back(std::move(row));
    }
  }
  list.rows = std::move(kept);
  // Entries merged into a row below the criterion go with it: that row stands for them.
  std::erase_if(list.rejected, [&](const RejectedEntry& r) {
    return r.merged_into >= 0 && new_index[static_cast<size_t>(r.merged_into)] < 0;
  });
  for (RejectedEntry& r : list.rejected)
    if (r.merged_into >= 0) r.merged_into = new_index[static_cast<size_t>(r.merged_into)];
}

void keep_range(PeakList& list, std::vector<PeakRow> lines,
                const std::vector<std::optional<RejectReason>>& no_line,
                std::vector<RejectedEntry> merged, double first_in, double last_in) {
  std::vector<int32_t> new_index(lines.size(), -1);
  list.rows.reserve(list.rows.size() + lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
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
}

}  // namespace morvex::analysis
