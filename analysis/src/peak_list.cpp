#include "morvexcalc_analysis/peak_list.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "morvexcalc_analysis/resolution.hpp"

namespace morvex::analysis {
namespace {

// Channels beside each region edge whose mean counts give the background level there.
constexpr int64_t EDGE_CHANNELS = 3;
// Library channels kept clear of the spectrum's ends by the scan: the 13-point filter reads six
// channels on either side of the channel it tests.
constexpr int32_t SCAN_MARGIN = 8;

double count_at(std::span<const int32_t> counts, int64_t ch) noexcept {
  return ch >= 0 && ch < static_cast<int64_t>(counts.size())
             ? static_cast<double>(counts[static_cast<size_t>(ch)])
             : 0.0;
}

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

// The seven arrays of a scan in one block.
class ScanTable {
 public:
  explicit ScanTable(size_t entries) : entries_(entries), d_(5 * entries), n_(2 * entries) {}
  PeakTable table() {
    const std::span<double> d(d_);
    const std::span<int32_t> n(n_);
    return {d.subspan(0, entries_),
            d.subspan(entries_, entries_),
            d.subspan(2 * entries_, entries_),
            d.subspan(3 * entries_, entries_),
            d.subspan(4 * entries_, entries_),
            n.subspan(0, entries_),
            n.subspan(entries_, entries_)};
  }
  PeakEntry entry(size_t k) const {
    return {
        d_[k], d_[entries_ + k], d_[2 * entries_ + k], d_[3 * entries_ + k], d_[4 * entries_ + k],
        n_[k], n_[entries_ + k]};
  }
  size_t size() const noexcept { return entries_; }

 private:
  size_t entries_;
  std::vector<double> d_;
  std::vector<int32_t> n_;
};

// The library's analysis of candidate channel p, as a scan would store it for that candidate:
// after a scan the state holds a pending candidate, so one call of peak_find records p and the
// next analyses it (a scan that never armed its analysis needs one call more).
std::optional<PeakEntry> analyse_candidate(morvex::Library& lib, ScanTable& table, int32_t p) {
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
std::optional<int32_t> first_run_candidate(morvex::Library& lib, int32_t first, int32_t last,
                                           double factor) {
  const PeakSearchState& state = lib.peak_search_state();
  int32_t i = first;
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

}  // namespace

std::string_view reason_name(RejectReason reason) noexcept {
  switch (reason) {
    case RejectReason::non_finite: return "non_finite";
    case RejectReason::fwhm_not_positive: return "fwhm_not_positive";
    case RejectReason::net_area_not_positive: return "net_area_not_positive";
    case RejectReason::centroid_outside_region: return "centroid_outside_region";
    case RejectReason::area_above_gross: return "area_above_gross";
    case RejectReason::summed_area_not_positive: return "summed_area_not_positive";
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

std::vector<RejectReason> quality_reasons(const PeakEntry& entry, double region_gross,
                                          double summed_net) noexcept {
  std::vector<RejectReason> reasons;
  if (!finite_entry(entry)) reasons.push_back(RejectReason::non_finite);
  if (!(entry.fwhm > 0.0)) reasons.push_back(RejectReason::fwhm_not_positive);
  if (!(entry.net_area > 0.0)) reasons.push_back(RejectReason::net_area_not_positive);
  if (!(entry.centroid >= entry.left_edge && entry.centroid <= entry.right_edge))
    reasons.push_back(RejectReason::centroid_outside_region);
  if (entry.net_area > region_gross) reasons.push_back(RejectReason::area_above_gross);
  if (!(summed_net > 0.0)) reasons.push_back(RejectReason::summed_area_not_positive);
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
        const bool row_better =
            off_top(row) < off_top(last) ||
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

PeakList find_peak_list(morvex::Library& lib, const io::SpectrumRecord& record,
                        const PeakListOptions& options) {
  PeakList list;
  list.input_channels = static_cast<int64_t>(record.counts.size());
  list.live_time_s = record.live_time_s;
  list.calibration = options.calibration ? *options.calibration : record.energy_calibration;
  if (options.offset < 0 || (options.offset > 0 && options.offset >= list.input_channels))
    throw std::invalid_argument("--offset " + std::to_string(options.offset) +
                                " lies outside the spectrum's " +
                                std::to_string(list.input_channels) + " channels");

  SearchSettings settings = match_resolution(lib, record, options);
  const io::LibrarySpectrum fitted = io::fit_to_library(record, {settings.rebin, options.offset});
  list.warnings = fitted.warnings;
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
  const int32_t span = settings.last_library_ch - settings.first_library_ch + 1;
  const PeakSearchParams params{static_cast<double>(settings.filter),
                                static_cast<double>(settings.first_library_ch),
                                static_cast<double>(settings.last_library_ch),
                                static_cast<double>(span / 2 + 2), settings.factor};
  ScanTable table(static_cast<size_t>(peak_table_capacity(params)) + 4);
  const int32_t found = lib.peak(params, table.table());
  std::vector<PeakEntry> entries;
  for (int32_t k = 0; k < found && static_cast<size_t>(k) < table.size(); ++k)
    entries.push_back(table.entry(static_cast<size_t>(k)));
  list.library_table = entries;
  if (const auto p = first_run_candidate(lib, settings.first_library_ch, settings.last_library_ch,
                                         settings.factor))
    if (const auto entry = analyse_candidate(lib, table, *p);
        entry && std::none_of(entries.begin(), entries.end(), [&](const PeakEntry& e) {
          return e.centroid == entry->centroid && e.left_edge == entry->left_edge;
        }))
      entries.push_back(*entry);

  std::vector<PeakRow> accepted;
  for (const PeakEntry& e : entries) {
    const RegionArea area = region_area(counts, e.left_edge, e.right_edge);
    std::vector<RejectReason> reasons = quality_reasons(e, area.gross, area.net);
    const double centroid_in =
        std::isfinite(e.centroid) ? map.input_position(e.centroid) : NOT_KNOWN;
    if (!reasons.empty()) {
      list.rejected.push_back({e, centroid_in, std::move(reasons), -1});
      continue;
    }
    PeakRow row;
    row.entry = e;
    row.library_centroid_ch = e.centroid;
    row.centroid_ch = centroid_in;
    row.fwhm_ch = e.fwhm * static_cast<double>(map.rebin);
    row.left_ch = map.first_input_channel(e.left_edge);
    row.right_ch = map.last_input_channel(e.right_edge);
    row.gross_counts = area.gross;
    row.background_counts = area.background;
    row.net_area_counts = area.net;
    row.net_area_sigma_counts = area.net_sigma;
    row.gauss_area_counts = e.net_area;
    row.gauss_area_sigma_counts = e.net_sigma;
    row.significance = area.net_sigma > 0.0 ? area.net / area.net_sigma : NOT_KNOWN;
    if (std::isfinite(list.live_time_s) && list.live_time_s > 0.0) {
      row.rate_cps = area.net / list.live_time_s;
      row.rate_sigma_cps = area.net_sigma / list.live_time_s;
    }
    if (!list.calibration.empty()) {
      row.energy_kev = io::channel_energy(list.calibration, row.centroid_ch);
      row.fwhm_kev = io::channel_energy(list.calibration, row.centroid_ch + row.fwhm_ch / 2.0) -
                     io::channel_energy(list.calibration, row.centroid_ch - row.fwhm_ch / 2.0);
    }
    accepted.push_back(std::move(row));
  }
  std::stable_sort(accepted.begin(), accepted.end(), [](const PeakRow& a, const PeakRow& b) {
    return a.centroid_ch < b.centroid_ch;
  });
  // Merged first, then kept by range, so a pair across the range's edge still counts once.
  std::vector<RejectedEntry> merged;
  std::vector<PeakRow> lines = merge_rows(std::move(accepted), merged);
  std::vector<int32_t> new_index(lines.size(), -1);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].centroid_ch >= first_in && lines[i].centroid_ch <= last_in) {
      new_index[i] = static_cast<int32_t>(list.rows.size());
      list.rows.push_back(std::move(lines[i]));
    } else {
      ++list.outside_range;
    }
  }
  for (RejectedEntry& m : merged) {
    m.merged_into = new_index[static_cast<size_t>(m.merged_into)];
    if (m.merged_into >= 0) list.rejected.push_back(std::move(m));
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
  return list;
}

}  // namespace morvex::analysis
