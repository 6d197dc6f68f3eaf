/*
 * Turns a text table of calibration sources into an efficiency curve, and a sample spectrum into
 * activities read against such a curve. Both paths settle the counting times and the start time
 * first, then build a peak list with the background subtracted, and hand the list with the timed
 * record to the fitting or activity code. The calibration path does this row by row, resolving
 * each row's spectrum and background files, and fits once over the points of all rows. Records
 * passed in are not changed: times are filled in on copies.
 */
#include "morvexcalc_analysis/spectrum_activity.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <memory>

#include "morvexcalc_analysis/csv_fields.hpp"
#include "morvexcalc_analysis/energies.hpp"

namespace morvex::analysis {

namespace {

[[noreturn]] void fail(size_t line, const std::string& message) {
  throw EfficiencyError("sources: line " + std::to_string(line) + ": " + message);
}

// The whole field must be the number, so "12 Bq" fails on the text left over. from_chars also
// reads "inf" and "nan", which the isfinite check turns away.
double number(std::string_view text, size_t line, const char* what) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
      !std::isfinite(value))
    fail(line, std::string(what) + " '" + std::string(text.substr(0, 40)) + "' is not a number");
  return value;
}

// The record with its counting times filled in as counting_times() takes them, so that the peak
// list's rates and the background's scaling use them too.
io::SpectrumRecord with_times(const io::SpectrumRecord& record, const MeasurementTimes& times) {
  io::SpectrumRecord copy = record;
  copy.live_time_s = times.live_time_s;
  copy.real_time_s = times.real_time_s;
  return copy;
}

}  // namespace

// The first line that is neither blank nor a comment is the header, and it sets the order of the
// columns for all rows after it. The first fault throws, so a caller gets the full list or
// nothing.
std::vector<SourceEntry> parse_sources(std::string_view text) {
  static constexpr std::string_view known[] = {"file",        "nuclide",
                                               "activity_bq", "reference_date",
                                               "measured",    "activity_uncertainty_percent",
                                               "background"};
  std::vector<SourceEntry> sources;
  // Maps a column's name to its position. A header that passes has at least the four needed names,
  // so an empty map means that no header has been read yet.
  std::map<std::string, size_t> column;
  size_t columns = 0;
  size_t line_number = 0;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view line = trim_field(text.substr(0, newline));
    // The last line may lack a newline; the whole rest is then dropped. Without that case npos + 1
    // would wrap to 0, nothing would be removed and the loop would not end.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    const auto f = csv_fields(line);
    if (column.empty()) {
      for (size_t i = 0; i < f.size(); ++i) {
        if (std::find(std::begin(known), std::end(known), f[i]) == std::end(known))
          fail(line_number, "unknown column '" + std::string(f[i].substr(0, 40)) + "'");
        // emplace keeps the first entry and returns false for a repeated name.
        if (!column.emplace(std::string(f[i]), i).second)
          fail(line_number, "column '" + std::string(f[i]) + "' named twice");
      }
      for (const char* needed : {"file", "nuclide", "activity_bq", "reference_date"})
        if (!column.count(needed)) fail(line_number, std::string("no column '") + needed + "'");
      columns = f.size();
      continue;
    }
    // Equal counts keep the positions taken from the header within range when field() indexes this
    // row.
    if (f.size() != columns)
      fail(line_number,
           "expected " + std::to_string(columns) + " fields, found " + std::to_string(f.size()));
    if (sources.size() >= MOST_SOURCES)
      fail(line_number, "more than " + std::to_string(MOST_SOURCES) + " sources");
    // An optional column missing from the header and a field left blank both come back empty, so
    // the checks below treat them alike.
    const auto field = [&](const char* name) -> std::string_view {
      const auto it = column.find(name);
      return it == column.end() ? std::string_view() : f[it->second];
    };
    SourceEntry s;
    s.line = line_number;
    s.file = std::string(field("file"));
    s.nuclide = std::string(field("nuclide"));
    if (s.file.empty()) fail(line_number, "no file");
    if (s.nuclide.empty()) fail(line_number, "no nuclide");
    s.activity_bq = number(field("activity_bq"), line_number, "activity_bq");
    if (!(s.activity_bq > 0)) fail(line_number, "activity_bq must be positive");
    // parse_date knows only its own text, so the line number is added here. A blank reference_date
    // is refused by parse_date, while a blank 'measured' leaves the date to the spectrum file.
    try {
      s.reference = parse_date(field("reference_date"));
      if (!field("measured").empty()) s.measured = parse_date(field("measured"));
    } catch (const DateError& e) {
      fail(line_number, e.what());
    }
    if (!field("activity_uncertainty_percent").empty()) {
      const double pct = number(field("activity_uncertainty_percent"), line_number,
                                "activity_uncertainty_percent");
      // 0 is accepted and 100 is not. The entry stores a fraction: 0.5 percent becomes 0.005.
      if (!(pct >= 0 && pct < 100))
        fail(line_number, "activity_uncertainty_percent must lie in 0..100");
      s.activity_relative_sigma = pct / 100.0;
    }
    s.background = std::string(field("background"));
    sources.push_back(std::move(s));
  }
  if (column.empty()) fail(line_number, "no header line");
  if (sources.empty()) fail(line_number, "no source");
  return sources;
}

// Each time stands in for the other when one is missing, zero or not finite. Real 300 s alone
// gives 300 for both and a note; live 280 s alone gives 280 for both without one. With neither,
// both are NOT_KNOWN.
MeasurementTimes counting_times(const io::SpectrumRecord& record, std::vector<std::string>& notes) {
  MeasurementTimes t;
  const bool live = std::isfinite(record.live_time_s) && record.live_time_s > 0;
  const bool real = std::isfinite(record.real_time_s) && record.real_time_s > 0;
  t.live_time_s = live ? record.live_time_s : real ? record.real_time_s : NOT_KNOWN;
  t.real_time_s = real ? record.real_time_s : t.live_time_s;
  if (!live && real)
    notes.push_back("the file gives no live time: its real time is taken as the live time");
  t.start = start_time(record);
  return t;
}

// A start time that cannot be read counts as none. source_points then insists on a measured date,
// while spectrum_activities goes on without a start.
std::optional<TimePoint> start_time(const io::SpectrumRecord& record) {
  if (record.start_time.empty()) return std::nullopt;
  try {
    return parse_date(record.start_time);
  } catch (const DateError&) {
    return std::nullopt;
  }
}

// The record's times are used as they stand, so callers pass it through with_times() first; only
// the background's times are filled in here.
PeakList activity_peak_list(morvex::Library& lib, const io::SpectrumRecord& record,
                            const io::SpectrumRecord* background, std::vector<std::string>& notes) {
  PeakList list = find_peak_list(lib, record);
  if (background != nullptr) {
    std::vector<std::string> ignored;
    const io::SpectrumRecord bg = with_times(*background, counting_times(*background, ignored));
    try {
      apply_background(list, subtract_background(list, record, bg));
    } catch (const BackgroundError& e) {
      throw ActivityError(std::string("the background cannot be subtracted: ") + e.what());
    }
    notes.push_back("background subtracted: " +
                    (bg.name.empty() ? std::string("(unnamed)") : bg.name));
  }
  // Without a calibration the channels have no energies to compare with lines. Identification uses
  // line_library() even when spectrum_activities() is given another library for the activities.
  if (!list.calibration.empty()) identify_peaks(list, line_library());
  return list;
}

std::vector<EfficiencyPoint> source_points(morvex::Library& lib, const io::SpectrumRecord& record,
                                           const io::SpectrumRecord* background,
                                           const SourceEntry& source, const LineLibrary& library,
                                           std::vector<std::string>& notes) {
  std::vector<std::string> time_notes;
  const MeasurementTimes times = counting_times(record, time_notes);
  // Notes of all sources end up in one list, so each gets its file's name.
  for (const std::string& n : time_notes) notes.push_back(source.file + ": " + n);
  // The row's 'measured' date wins over the start time in the file.
  const std::optional<TimePoint> start = source.measured ? source.measured : times.start;
  if (!start)
    throw EfficiencyError(source.file +
                          ": the file gives no start time; give it in the column 'measured'");
  const io::SpectrumRecord timed = with_times(record, times);
  // These notes stay here: the one on background subtraction is not passed to the caller.
  std::vector<std::string> list_notes;
  const PeakList list = activity_peak_list(lib, timed, background, list_notes);
  CalibrationSource c;
  c.name = source.file;
  c.nuclide = source.nuclide;
  c.activity_bq = source.activity_bq;
  c.activity_relative_sigma = source.activity_relative_sigma;
  c.reference = source.reference;
  c.start = *start;
  c.live_time_s = times.live_time_s;
  c.real_time_s = times.real_time_s;
  if (background == nullptr) return efficiency_points(c, list, timed, library, notes);
  std::vector<std::string> ignored;
  const io::SpectrumRecord bg = with_times(*background, counting_times(*background, ignored));
  // The foreground takes the peak list's calibration, the background that of its own record.
  const MeasuredSpectrum fg_counts{timed.counts, timed.live_time_s, {list.calibration, {}}};
  const MeasuredSpectrum bg_counts{bg.counts, bg.live_time_s, {bg.energy_calibration, {}}};
  const BackgroundMatch match(fg_counts, bg_counts);
  return efficiency_points(c, list, timed, library, notes, &match);
}

ActivityResult spectrum_activities(morvex::Library& lib, const io::SpectrumRecord& record,
                                   const io::SpectrumRecord* background,
                                   const EfficiencyCurve& curve, const ActivityOptions& options,
                                   std::optional<TimePoint> measured, const LineLibrary& library) {
  std::vector<std::string> notes;
  MeasurementTimes times = counting_times(record, notes);
  if (measured) times.start = measured;
  const io::SpectrumRecord timed = with_times(record, times);
  const PeakList list = activity_peak_list(lib, timed, background, notes);
  // Declared outside the if because bg points to it until compute_activities() has returned.
  io::SpectrumRecord bg_timed;
  const io::SpectrumRecord* bg = nullptr;
  if (background != nullptr) {
    std::vector<std::string> ignored;
    bg_timed = with_times(*background, counting_times(*background, ignored));
    bg = &bg_timed;
  }
  ActivityResult result = compute_activities(list, timed, curve, times, options, library, bg);
  // Notes on times and background go ahead of those from the computation.
  result.notes.insert(result.notes.begin(), notes.begin(), notes.end());
  return result;
}

// A separate background file comes first, even for a record that is itself marked as background:
// its marked spectrum, or else its first. The result points into one of the two files, which must
// outlive it; nullptr means nothing is subtracted.
const io::SpectrumRecord* background_for(const io::SpectrumFile& file,
                                         const io::SpectrumRecord& record,
                                         const io::SpectrumFile* background_file) {
  if (background_file != nullptr) {
    if (background_file->spectra.empty()) return nullptr;
    const io::SpectrumRecord* marked = background_in_file(*background_file, nullptr);
    return marked != nullptr ? marked : &background_file->spectra.front();
  }
  if (record.is_background) return nullptr;
  return background_in_file(file, &record);
}

namespace {

// A path of the sources file, relative to the folder that file lies in.
std::string beside(const std::string& sources_file, const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  const size_t slash = sources_file.find_last_of('/');
  // The slash is kept: "data/sources.csv" with "cs.spe" gives "data/cs.spe".
  return slash == std::string::npos ? path : sources_file.substr(0, slash + 1) + path;
}

// An empty choice means the first spectrum. Names are tried before positions, so "2" finds a
// spectrum of that name before the one at index 2, counted from 0. Among equal names the first
// wins.
size_t spectrum_index(const io::SpectrumFile& file, const std::string& spectrum) {
  if (file.spectra.empty()) throw EfficiencyError(file.path + ": holds no spectrum");
  if (spectrum.empty()) return 0;
  for (size_t i = 0; i < file.spectra.size(); ++i)
    if (file.spectra[i].name == spectrum) return i;
  size_t index = 0;
  const auto [end, ec] = std::from_chars(spectrum.data(), spectrum.data() + spectrum.size(), index);
  if (ec != std::errc{} || end != spectrum.data() + spectrum.size() || index >= file.spectra.size())
    throw EfficiencyError(file.path + ": no spectrum '" + spectrum + "'");
  return index;
}

}  // namespace

SourcesCalibration calibrate_from_sources(const std::string& sources_path,
                                          const EfficiencyFitOptions& options,
                                          const io::ReadLimits& limits,
                                          const std::string& spectrum) {
  const std::vector<SourceEntry> sources = parse_sources(io::read_file_bytes(sources_path, limits));
  SourcesCalibration out;
  std::vector<EfficiencyPoint> points;
  // One library serves all sources and is reset before each, so that no state in it passes from
  // one spectrum to the next.
  auto lib = std::make_unique<morvex::Library>();
  for (const SourceEntry& source : sources) {
    const io::SpectrumFile file = io::read_spectrum_file(beside(sources_path, source.file), limits);
    const io::SpectrumRecord& record = file.spectra[spectrum_index(file, spectrum)];
    std::optional<io::SpectrumFile> background_file;
    if (!source.background.empty())
      background_file = io::read_spectrum_file(beside(sources_path, source.background), limits);
    // Points into file or background_file, both of which live until the end of this round of the
    // loop.
    const io::SpectrumRecord* background =
        background_for(file, record, background_file ? &*background_file : nullptr);
    *lib = morvex::Library{};
    try {
      const std::vector<EfficiencyPoint> found =
          source_points(*lib, record, background, source, line_library(), out.notes);
      points.insert(points.end(), found.begin(), found.end());
    } catch (const std::invalid_argument& e) {
      // Only faults from source_points() get the row's line number; errors in reading files or
      // choosing the spectrum arise before the try and pass unchanged.
      throw EfficiencyError("sources: line " + std::to_string(source.line) + ": " + e.what());
    }
  }
  out.curve = fit_efficiency(std::move(points), options);
  return out;
}

}  // namespace morvex::analysis
