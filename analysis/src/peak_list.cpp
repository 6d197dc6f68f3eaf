// The peak list: the stages of peak_stages.hpp run for each summing factor, then joined.
#include "morvexcalc_analysis/peak_list.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "morvexcalc_analysis/option_rules.hpp"
#include "morvexcalc_analysis/peak_stages.hpp"
#include "morvexcalc_analysis/resolution.hpp"

namespace morvex::analysis {
namespace {

std::string range_text(int64_t a, int64_t b) {
  return std::to_string(a) + ".." + std::to_string(b);
}

std::string number_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

// The summing of wide lines, said once per search that chose it.
Note summed_note(const SearchSettings& settings, int64_t input_channels) {
  const bool width_known = std::isfinite(settings.detector_fwhm_ch);
  Note note{NoteCode::channels_summed,
            std::to_string(input_channels) + " channels: summed " + std::to_string(settings.rebin) +
                " channels into each library channel" +
                (width_known
                     ? " for lines " + number_text(settings.detector_fwhm_ch) + " channels wide (" +
                           std::string(fwhm_source_name(settings.fwhm_source)) + ")"
                     : std::string()),
            {{"input_channels", input_channels}, {"rebin", settings.rebin}},
            {Setting::rebin, Setting::fwhm}};
  if (width_known) {
    note.values.emplace_back("detector_fwhm_ch", settings.detector_fwhm_ch);
    note.values.emplace_back("fwhm_from", std::string(fwhm_source_name(settings.fwhm_source)));
  }
  return note;
}

// No row: what the search covered, with what, and what it found.
Note nothing_found_note(const PeakList& list, const ChannelMap& map, int32_t found) {
  const SearchSettings& settings = list.settings;
  const double lib_fwhm = settings.detector_fwhm_ch / static_cast<double>(settings.rebin);
  const int64_t first_input = map.first_input_channel(settings.first_library_ch);
  const int64_t last_input = map.last_input_channel(settings.last_library_ch);
  const bool width_known = std::isfinite(settings.detector_fwhm_ch);
  Note note{NoteCode::nothing_found,
            "no line found: searched library channels " +
                range_text(settings.first_library_ch, settings.last_library_ch) +
                " (input channels " + range_text(first_input, last_input) + ") summing " +
                std::to_string(settings.rebin) + " channel(s), filter " +
                std::to_string(settings.filter) + ", factor " + number_text(settings.factor) +
                (width_known ? ", for a FWHM of " + number_text(settings.detector_fwhm_ch) +
                                   " input channels (" +
                                   std::string(fwhm_source_name(settings.fwhm_source)) + "; " +
                                   number_text(lib_fwhm) + " library channels)"
                             : ", no line width known (none in the file, none measurable)") +
                "; " + std::to_string(found) + " library entries, " +
                std::to_string(list.rejected.size()) + " rejected",
            {{"first_library_ch", int64_t{settings.first_library_ch}},
             {"last_library_ch", int64_t{settings.last_library_ch}},
             {"first_input_ch", first_input},
             {"last_input_ch", last_input},
             {"rebin", settings.rebin},
             {"filter", int64_t{settings.filter}},
             {"factor", settings.factor},
             {"detector_fwhm_ch", settings.detector_fwhm_ch},
             {"fwhm_from", std::string(fwhm_source_name(settings.fwhm_source))},
             {"library_entries", int64_t{found}},
             {"rejected_entries", static_cast<int64_t>(list.rejected.size())}},
            {Setting::fwhm, Setting::rebin, Setting::lower_factor, Setting::rejected,
             Setting::library_table}};
  return note;
}

// The detection criterion, and the notes that say what it set aside.
void apply_criterion(PeakList& list, double detection_sigma) {
  const bool had_rows = !list.rows.empty();
  apply_detection_criterion(list, detection_sigma);
  if (list.below_threshold.empty()) return;
  const auto below = static_cast<int64_t>(list.below_threshold.size());
  const std::string sigma = number_text(detection_sigma);
  Note note{NoteCode::below_criterion,
            std::to_string(below) + (below == 1 ? " row stands" : " rows stand") +
                " below the detection criterion of " + sigma +
                " standard deviations of the net area, not listed",
            {{"rows", below}, {"detection_sigma", detection_sigma}},
            {Setting::lower_detection_sigma}};
  if (had_rows && list.rows.empty()) {
    note.code = NoteCode::nothing_found;
    note.text = "no line found: " + std::to_string(below) + " candidate" + (below == 1 ? "" : "s") +
                " below the detection criterion of " + sigma +
                " standard deviations of the net area";
    list.nothing_found = note;
  } else {
    list.warnings.push_back(std::move(note));
  }
}

// The live time and energy calibration the search uses: the record's (or the caller's
// calibration) where they are plausible, with a note for each that is not.
struct HeaderValues {
  double live_time_s = NOT_KNOWN;
  std::vector<double> calibration;
  std::vector<Note> notes;
};

// Live times a measurement can have: a millisecond to ten years.
constexpr double SHORTEST_LIVE_TIME_S = 1e-3;
constexpr double LONGEST_LIVE_TIME_S = 3.2e8;

HeaderValues check_header_values(const io::SpectrumRecord& record, const PeakListOptions& options) {
  HeaderValues values;
  const double live = record.live_time_s;
  if (std::isnan(live) || (live >= SHORTEST_LIVE_TIME_S && live <= LONGEST_LIVE_TIME_S)) {
    values.live_time_s = live;
  } else {
    values.notes.push_back({NoteCode::header_value_ignored,
                            "the file's live time of " + number_text(live) +
                                " s is ignored: no measurement lasts that long; no rates",
                            {{"field", std::string("live_time_s")}, {"value", live}},
                            {}});
  }
  if (options.calibration) {
    values.calibration = *options.calibration;  // the caller's, checked by the option rules
    return values;
  }
  // The file's energy calibration must give finite energies that rise over the spectrum.
  const std::vector<double>& c = record.energy_calibration;
  bool rises = !c.empty();
  const auto channels = static_cast<double>(record.counts.size());
  double previous = -HUGE_VAL;
  for (int k = 0; rises && k <= 16; ++k) {
    const double e = io::channel_energy(c, channels * k / 16.0);
    rises = std::isfinite(e) && e > previous;
    previous = e;
  }
  if (rises || c.empty()) {
    values.calibration = c;
  } else {
    values.notes.push_back({NoteCode::header_value_ignored,
                            "the file's energy calibration is ignored: its energies do not rise "
                            "over the spectrum's channels",
                            {{"field", std::string("energy_calibration")}, {"coefficients", c}},
                            {}});
  }
  return values;
}

// One search of the spectrum at the summing factor and filter of `settings`.
PeakList search_once(morvex::Library& lib, const io::SpectrumRecord& record,
                     const PeakListOptions& options, SearchSettings settings, EarlierFits& earlier,
                     const HeaderValues& header) {
  // Requested range, input channels; rows are kept by their centroid in it.
  const double first_in = options.first_ch ? static_cast<double>(*options.first_ch) : -1e300;
  const double last_in = options.last_ch ? static_cast<double>(*options.last_ch) : 1e300;
  PeakList list;
  list.input_channels = static_cast<int64_t>(record.counts.size());
  list.live_time_s = header.live_time_s;
  list.calibration = header.calibration;
  list.warnings = header.notes;
  // 2. The measurement's own fit at this summing factor where it made one, else the host's fit
  // at full resolution, else a fit of its own.
  const bool measured_here = settings.rebin == 1 && !earlier.full.counts.empty();
  const auto summed =
      std::find_if(earlier.summed.begin(), earlier.summed.end(), [&](const io::LibrarySpectrum& f) {
        return f.rebin == settings.rebin && f.offset == options.offset;
      });
  io::LibrarySpectrum fitted;
  if (measured_here) {
    fitted = std::move(earlier.full);
  } else if (summed != earlier.summed.end()) {
    fitted = std::move(*summed);
    earlier.summed.erase(summed);
  } else {
    fitted = fit_for_search(record, settings.rebin, options.offset, earlier.given);
  }
  for (const std::string& w : fitted.warnings)
    list.warnings.push_back({NoteCode::library_fit, w, {}, {}});
  if (settings.rebin > 1 && settings.rebin_chosen)
    list.warnings.push_back(summed_note(settings, list.input_channels));
  lib.send_spectrum(fitted.counts);
  // The scan runs over every library channel that holds data (whatever the requested range), so
  // that a line at the range's first channel is analysed like any other.
  const auto filled = static_cast<int32_t>(std::max<int64_t>(fitted.filled_channels, 1));
  set_scan_range(settings, filled);
  const SearchContext context{record,          settings, {settings.rebin, options.offset},
                              fitted.counts,   filled,   list.live_time_s,
                              list.calibration};
  // 3, where the measurement scanned these counts with the same parameters, from its table.
  Scan scan = scan_spectrum(lib, context, measured_here && earlier.scan ? &*earlier.scan : nullptr);
  list.library_table = scan.library_table;
  MadeRows made = make_rows(context, scan.entries);  // 4
  list.rejected = std::move(made.rejected);
  // Merged first, then kept by range, so a pair across the range's edge still counts once.
  std::vector<RejectedEntry> merged;
  std::vector<PeakRow> lines = merge_rows(std::move(made.rows), merged);  // 5
  reanalyse_rows(lib, *scan.table, context, lines);                       // 6
  const size_t lines_before = lines.size();
  std::vector<TaggedRow> tagged = tag_rows(std::move(lines));
  // Lines a few channels wide only (see peak_list.hpp).
  if (settings.detector_fwhm_ch < SUMMED_ABOVE) {
    split_separate_maxima(context, tagged);                 // 7
    add_sensitive_rows(lib, *scan.table, context, tagged);  // 8
  }
  lines = order_rows(std::move(tagged), lines_before, merged);
  auto set_aside = settle_multiplets(context, lines);  // 9
  set_aside_continuum(context, lines, set_aside);
  keep_range(list, std::move(lines), set_aside, std::move(merged), first_in, last_in);  // 10
  list.settings = settings;
  if (list.rows.empty()) list.nothing_found = nothing_found_note(list, context.map, scan.found);
  list.library = std::move(fitted);
  for (PeakRow& row : list.rows) row.rebin = settings.rebin;
  for (RejectedEntry& r : list.rejected) r.rebin = settings.rebin;
  return list;
}

}  // namespace

std::string_view note_code_name(NoteCode code) noexcept {
  switch (code) {
    case NoteCode::library_fit: return "library_fit";
    case NoteCode::channels_summed: return "channels_summed";
    case NoteCode::narrower_searches: return "narrower_searches";
    case NoteCode::nothing_found: return "nothing_found";
    case NoteCode::below_criterion: return "below_criterion";
    case NoteCode::header_value_ignored: return "header_value_ignored";
  }
  return "unknown";
}

std::string note_with_settings(const Note& note, SettingWords at_length, SettingWords briefly) {
  std::string text = note.text;
  if (note.try_next.empty()) return text;
  if (note.code == NoteCode::channels_summed || note.code == NoteCode::below_criterion) {
    text += " (";
    for (size_t i = 0; i < note.try_next.size(); ++i)
      text += (i > 0 ? " or " : "") + briefly(note.try_next[i]);
    return text + " choose otherwise)";
  }
  text += note.code == NoteCode::nothing_found ? ". Try " : "; try ";
  for (size_t i = 0; i < note.try_next.size(); ++i) {
    if (i > 0) text += i + 1 == note.try_next.size() ? ", or " : ", ";
    text += at_length(note.try_next[i]);
  }
  return text;
}

std::string_view setting_name(Setting setting) noexcept {
  switch (setting) {
    case Setting::fwhm: return "fwhm";
    case Setting::rebin: return "rebin";
    case Setting::offset: return "offset";
    case Setting::lower_factor: return "lower_factor";
    case Setting::rejected: return "rejected";
    case Setting::library_table: return "library_table";
    case Setting::lower_detection_sigma: return "lower_detection_sigma";
  }
  return "unknown";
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
    case RejectReason::continuum_step: return "continuum_step";
    case RejectReason::at_threshold: return "at_threshold";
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

namespace {

// The peak-shape fit, and the rates of the rows it fitted well.
void fit_and_rate(PeakList& list, const io::SpectrumRecord& record,
                  const PeakListOptions& options) {
  if (!options.fit) return;
  fit_peak_shapes(list, record, options);
  take_fitted_rates(list);
}

}  // namespace

PeakList find_peak_list(morvex::Library& lib, const io::SpectrumRecord& record,
                        const PeakListOptions& options) {
  const auto input_channels = static_cast<int64_t>(record.counts.size());
  if (!io::counts_are_finite(record.counts))
    throw std::invalid_argument("counts must be finite numbers");
  check_peak_list_options(options);
  if (options.offset > 0 && options.offset >= input_channels)
    throw OptionError(Option::offset, std::to_string(options.offset),
                      "below the spectrum's " + std::to_string(input_channels) + " channels");

  // 1. The line width, and the summing factors it calls for.
  EarlierFits earlier;
  earlier.given = options.fitted;
  HeaderValues header = check_header_values(record, options);
  const SearchSettings settings = match_resolution(lib, record, options, &earlier, &header.notes);
  const std::vector<SearchSettings> narrower = narrower_searches(record, settings);
  if (narrower.empty()) {
    PeakList list = search_once(lib, record, options, settings, earlier, header);
    apply_criterion(list, options.detection_sigma);
    fit_and_rate(list, record, options);
    return list;
  }

  // The narrower searches first, so that the library is left holding the spectrum at the first
  // factor.
  std::vector<int64_t> rebins{settings.rebin};
  std::vector<PeakList> others;
  for (const SearchSettings& s : narrower) {
    others.push_back(search_once(lib, record, options, s, earlier, header));
    rebins.push_back(s.rebin);
  }
  PeakList list = search_once(lib, record, options, settings, earlier, header);
  join_searches(list, std::move(others), record, rebins);
  apply_criterion(list, options.detection_sigma);
  fit_and_rate(list, record, options);
  return list;
}

namespace {

// A row of one of the joined searches.
struct Found {
  PeakRow row;
  int32_t search;     // 0: the first; i: the i-th narrower one
  int32_t index;      // its index in that search's rows
  bool suits = true;  // its factor is the one that suits its channel
};

// Every row of the first search, and the rows of a narrower one in its own part of the
// spectrum, by centroid; on a tie of centroids the first search's row comes first. The rows are
// moved out of the searches, which keep their number of rows.
std::vector<Found> rows_of_searches(PeakList& list, std::vector<PeakList>& others,
                                    const io::SpectrumRecord& record,
                                    const SearchSettings& settings,
                                    const std::vector<int64_t>& rebins) {
  std::vector<Found> found;
  size_t rows = list.rows.size();
  for (const PeakList& other : others) rows += other.rows.size();
  found.reserve(rows);
  const auto suits = [&](const PeakRow& row) {
    return suited_rebin(record, settings, rebins, row.centroid_ch) == row.rebin;
  };
  for (size_t i = 0; i < list.rows.size(); ++i) {
    const bool suited = suits(list.rows[i]);
    found.push_back({std::move(list.rows[i]), 0, static_cast<int32_t>(i), suited});
  }
  for (size_t k = 0; k < others.size(); ++k)
    for (size_t i = 0; i < others[k].rows.size(); ++i)
      if (suits(others[k].rows[i]))
        found.push_back(
            {std::move(others[k].rows[i]), static_cast<int32_t>(k + 1), static_cast<int32_t>(i)});
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.row.centroid_ch < b.row.centroid_ch;
  });
  return found;
}

// The rows kept, one per line, and those merged into them with the index of their kept row.
struct JoinedRows {
  std::vector<Found> kept;
  std::vector<Found> merged;
  std::vector<size_t> merged_into;
};

// One row per line across the searches: of two rows from different searches whose centroids lie
// closer than half the larger FWHM, the one whose factor suits its channel is kept (on a tie the
// more significant).
JoinedRows one_row_per_line(std::vector<Found> found) {
  JoinedRows joined;
  joined.kept.reserve(found.size());
  for (Found& f : found) {
    if (!joined.kept.empty()) {
      Found& last = joined.kept.back();
      const double larger = std::max(last.row.fwhm_ch, f.row.fwhm_ch);
      if (last.search != f.search &&
          std::abs(f.row.centroid_ch - last.row.centroid_ch) < 0.5 * larger) {
        const bool better =
            f.suits != last.suits ? f.suits : f.row.significance > last.row.significance;
        if (better) std::swap(last, f);
        last.row.entries += f.row.entries;
        joined.merged.push_back(std::move(f));
        joined.merged_into.push_back(joined.kept.size() - 1);
        continue;
      }
    }
    joined.kept.push_back(std::move(f));
  }
  return joined;
}

// Each search's own rejected entries, its merged ones pointing at their rows' new places, then
// the rows merged across searches. An entry one search set aside at a line another search's row
// describes is merged into that row, which answers for it.
std::vector<RejectedEntry> rejected_of_searches(PeakList& list, std::vector<PeakList>& others,
                                                JoinedRows& joined,
                                                const io::SpectrumRecord& record,
                                                const SearchSettings& settings,
                                                const std::vector<int64_t>& rebins) {
  std::vector<std::vector<int32_t>> place(others.size() + 1);
  place[0].assign(list.rows.size(), -1);
  for (size_t k = 0; k < others.size(); ++k) place[k + 1].assign(others[k].rows.size(), -1);
  for (size_t i = 0; i < joined.kept.size(); ++i)
    place[static_cast<size_t>(joined.kept[i].search)][static_cast<size_t>(joined.kept[i].index)] =
        static_cast<int32_t>(i);
  for (size_t j = 0; j < joined.merged.size(); ++j)
    place[static_cast<size_t>(joined.merged[j].search)]
         [static_cast<size_t>(joined.merged[j].index)] =
             static_cast<int32_t>(joined.merged_into[j]);
  std::vector<RejectedEntry> rejected;
  size_t entries = joined.merged.size() + list.rejected.size();
  for (const PeakList& other : others) entries += other.rejected.size();
  rejected.reserve(entries);
  // Each search's entries are moved out: the searches are not read again.
  const auto take_rejected = [&](PeakList& from, size_t search) {
    for (RejectedEntry& entry : from.rejected) {
      RejectedEntry r = std::move(entry);
      if (search > 0 && suited_rebin(record, settings, rebins, r.centroid_ch) != r.rebin)
        continue;  // a narrower search answers for its own part only
      if (r.merged_into >= 0) {
        r.merged_into = place[search][static_cast<size_t>(r.merged_into)];
        if (r.merged_into < 0) continue;
      } else if (std::isfinite(r.centroid_ch)) {
        for (size_t i = 0; i < joined.kept.size(); ++i)
          if (joined.kept[i].search != static_cast<int32_t>(search) &&
              std::abs(joined.kept[i].row.centroid_ch - r.centroid_ch) <
                  0.5 * joined.kept[i].row.fwhm_ch) {
            r.reasons = {RejectReason::merged};
            r.merged_into = static_cast<int32_t>(i);
            ++joined.kept[i].row.entries;
            break;
          }
      }
      rejected.push_back(std::move(r));
    }
  };
  take_rejected(list, 0);
  for (size_t k = 0; k < others.size(); ++k) take_rejected(others[k], k + 1);
  for (size_t j = 0; j < joined.merged.size(); ++j)
    rejected.push_back({joined.merged[j].row.entry,
                        joined.merged[j].row.centroid_ch,
                        {RejectReason::merged},
                        static_cast<int32_t>(joined.merged_into[j]),
                        joined.merged[j].row.rebin});
  return rejected;
}

// The note that says which narrower factors were searched as well.
Note narrower_searches_note(const std::vector<int64_t>& rebins) {
  std::string factors;
  std::vector<double> narrower;
  for (size_t k = 1; k < rebins.size(); ++k) {
    factors += (k > 1 ? " and " : "") + std::to_string(rebins[k]);
    narrower.push_back(static_cast<double>(rebins[k]));
  }
  return {NoteCode::narrower_searches,
          "lines widen with channel: also searched summing " + factors +
              " channels for the narrower lines of the lower channels",
          {{"rebins", narrower}},
          {}};
}

}  // namespace

void join_searches(PeakList& list, std::vector<PeakList> others, const io::SpectrumRecord& record,
                   const std::vector<int64_t>& rebins) {
  const SearchSettings settings = list.settings;
  list.settings.rebins = rebins;
  JoinedRows joined = one_row_per_line(rows_of_searches(list, others, record, settings, rebins));
  std::vector<RejectedEntry> rejected =
      rejected_of_searches(list, others, joined, record, settings, rebins);
  list.rows.clear();
  for (Found& f : joined.kept) list.rows.push_back(std::move(f.row));
  list.rejected = std::move(rejected);
  if (!list.rows.empty()) list.nothing_found.reset();
  list.warnings.push_back(narrower_searches_note(rebins));
}

}  // namespace morvex::analysis
