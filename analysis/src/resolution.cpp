#include "morvexcalc_analysis/resolution.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "morvexcalc/peak_table_storage.hpp"
#include "morvexcalc_io/channel_fit.hpp"

namespace morvex::analysis {
namespace {

// Summing factors the measurement tries, and the fewest library channels a try must keep.
constexpr int64_t MEASURE_REBINS[] = {1, 2, 4, 8, 16, 32};
constexpr int64_t MEASURE_MIN_CHANNELS = 128;
// Lines whose widths the measurement takes: the most significant few.
constexpr size_t MEASURED_LINES = 5;
// A line stands out when its half maximum lies this many standard deviations above the
// background beside it.
constexpr double STANDS_OUT = 5.0;
// The largest ratio between the library's width and the counts' half-maximum width of a line
// that the summing factor resolves.
constexpr double AGREE = 1.5;
// The factor within which a file's shape calibration must agree with the widths measured from
// the counts, and the points of the spectrum at which its widths are checked.
constexpr double FILE_WIDTH_AGREES = 2.0;
constexpr int PLAUSIBLE_POINTS = 16;

double smoothed(std::span<const int32_t> counts, int64_t ch) noexcept {
  double sum = 0.0;
  for (int64_t d = -1; d <= 1; ++d) {
    const int64_t x = ch + d;
    if (x >= 0 && x < static_cast<int64_t>(counts.size()))
      sum += static_cast<double>(counts[static_cast<size_t>(x)]);
  }
  return sum / 3.0;
}

double mean_over(std::span<const int32_t> counts, int64_t from, int64_t to) noexcept {
  double sum = 0.0;
  int64_t n = 0;
  for (int64_t x = std::max<int64_t>(from, 0); x <= to && x < static_cast<int64_t>(counts.size());
       ++x, ++n)
    sum += static_cast<double>(counts[static_cast<size_t>(x)]);
  return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

}  // namespace

std::optional<double> file_fwhm(const io::SpectrumRecord& record, double input_channel) {
  if (record.fwhm_calibration.empty()) return std::nullopt;
  const double w = io::channel_energy(record.fwhm_calibration, input_channel);
  if (!std::isfinite(w) || !(w > 0.0)) return std::nullopt;
  return w;
}

std::optional<double> half_maximum_width(std::span<const int32_t> counts, double position,
                                         double first_width) {
  const auto size = static_cast<int64_t>(counts.size());
  if (!std::isfinite(position) || position < 0.0 || position >= static_cast<double>(size))
    return std::nullopt;
  // The top: the highest smoothed channel within two of the position.
  const auto centre = static_cast<int64_t>(std::lround(position));
  int64_t top = centre;
  for (int64_t x = centre - 2; x <= centre + 2; ++x)
    if (x >= 0 && x < size && smoothed(counts, x) > smoothed(counts, top)) top = x;
  const double height = smoothed(counts, top);
  // The background is read 1.5 to 2.5 widths from the top on either side, and the half-maximum
  // crossings above it give the next width; a few rounds settle both.
  double width = std::max(first_width, 1.0);
  double background = 0.0;
  // A round reads only ceil(width): once a round gives back the reach it read, every further
  // round repeats it exactly, and the rounds left change nothing.
  double reach_read = NOT_KNOWN;
  for (int round = 0; round < 6 && !(std::ceil(width) == reach_read); ++round) {
    reach_read = std::ceil(width);
    const auto reach = static_cast<int64_t>(reach_read);
    const double below = mean_over(counts, top - 5 * reach / 2, top - 3 * reach / 2);
    const double above = mean_over(counts, top + 3 * reach / 2, top + 5 * reach / 2);
    background = std::max(0.0, (below + above) / 2.0);
    const double half = background + (height - background) / 2.0;
    if (!(height > background)) return std::nullopt;
    int64_t l = top;
    while (l > 0 && smoothed(counts, l - 1) > half && top - l < size) --l;
    int64_t r = top;
    while (r + 1 < size && smoothed(counts, r + 1) > half) ++r;
    if (l == 0 || r + 1 >= size) return std::nullopt;
    // Linear interpolation between the last channel above and the first below.
    const double yl = smoothed(counts, l);
    const double yl1 = smoothed(counts, l - 1);
    const double yr = smoothed(counts, r);
    const double yr1 = smoothed(counts, r + 1);
    const double left = static_cast<double>(l) - (yl - half) / (yl - yl1);
    const double right = static_cast<double>(r) + (yr - half) / (yr - yr1);
    width = right - left;
  }
  // Counting noise of the background alone would not lift half the height this far.
  const double half_height = (height - background) / 2.0;
  if (!(half_height > STANDS_OUT * std::sqrt(std::max(background, 1.0)) / std::sqrt(3.0)))
    return std::nullopt;
  if (!(width > 0.0)) return std::nullopt;
  return width;
}

io::LibrarySpectrum fit_for_search(const io::SpectrumRecord& record, int64_t rebin, int64_t offset,
                                   const io::LibrarySpectrum* given) {
  // A fit at full resolution is the same whether its factor was asked for or chosen (a chosen
  // factor of 1 adds no warning): one rule, one answer.
  if (given != nullptr && rebin == 1 && given->rebin == 1 && given->offset == offset &&
      given->input_channels == static_cast<int64_t>(record.counts.size()))
    return *given;
  return io::fit_to_library(record, {rebin, offset});
}

std::optional<MeasuredWidth> measure_fwhm(morvex::Library& lib, const io::SpectrumRecord& record,
                                          int64_t offset, EarlierFits* earlier) {
  struct Line {
    double significance;
    double width_input;
    double centre;
  };
  std::vector<Line> lines;
  const auto remaining = static_cast<int64_t>(record.counts.size()) - offset;
  for (const int64_t rebin : MEASURE_REBINS) {
    if (remaining / rebin < MEASURE_MIN_CHANNELS && rebin > 1) break;
    if ((remaining + rebin - 1) / rebin > io::LIBRARY_CHANNELS) continue;
    io::LibrarySpectrum fitted =
        fit_for_search(record, rebin, offset, earlier != nullptr ? earlier->given : nullptr);
    lib.send_spectrum(fitted.counts);
    const auto last = static_cast<int32_t>(std::max<int64_t>(fitted.filled_channels - 9, 9));
    const PeakSearchParams params{2.0, 8.0, static_cast<double>(last), 400.0, 4.0};
    auto storage = PeakTableStorage::for_scan(params);
    const int32_t found = lib.peak(params, storage.table());
    const auto capacity = storage.size();
    if (rebin == 1 && earlier != nullptr) {
      LibraryScan& scan = earlier->scan.emplace();
      scan.params = params;
      scan.found = found;
      for (size_t k = 0; k < static_cast<size_t>(std::max(found, 0)) && k < capacity; ++k)
        scan.entries.push_back(storage.entry(k));
    }
    for (size_t k = 0; k < static_cast<size_t>(std::max(found, 0)) && k < capacity; ++k) {
      const PeakEntry e = storage.entry(k);
      if (!(e.net_area > 0.0) || !(e.net_sigma > 0.0) || !std::isfinite(e.centroid) ||
          e.net_area / e.net_sigma < STANDS_OUT)
        continue;
      // A line this factor resolves the way the filter is made for: the library's width in
      // its range, the counts' own half-maximum width agreeing with it, and narrower than half
      // its distance from channel 0 (wider structures are continuum, not lines).
      // At full resolution narrow lines count too; summed channels read them better finer.
      if (!(e.fwhm >= (rebin == 1 ? 1.5 : 3.0) && e.fwhm <= 12.0)) continue;
      const auto width = half_maximum_width(fitted.counts, e.centroid, e.fwhm);
      if (!width || *width < e.fwhm / AGREE || *width > e.fwhm * AGREE) continue;
      // The three-channel smoothing and the summed channels themselves widen a Gaussian: their
      // variances (2/3 and 1/12 channel^2) come off the line's own.
      const double unwidened = *width * *width - 8.0 * std::log(2.0) * (2.0 / 3.0 + 1.0 / 12.0);
      if (!(unwidened >= 1.0)) continue;
      const double centre =
          static_cast<double>(offset) + (e.centroid + 0.5) * static_cast<double>(rebin);
      const double width_input = std::sqrt(unwidened) * static_cast<double>(rebin);
      if (width_input > centre / 2.0) continue;
      lines.push_back({e.net_area / e.net_sigma, width_input, centre});
    }
    // Lines this factor resolved are seen by coarser factors as narrower than they take: enough
    // of them settle the width.
    if (earlier != nullptr) {
      if (rebin == 1) {
        earlier->full = std::move(fitted);
      } else {
        earlier->summed.push_back(std::move(fitted));
      }
    }
    if (lines.size() >= MEASURED_LINES) break;
  }
  if (lines.empty()) return std::nullopt;
  std::sort(lines.begin(), lines.end(),
            [](const Line& x, const Line& y) { return x.significance > y.significance; });
  // The same line is found at several factors: its widths are one vote each, which the median
  // of the most significant finds turns into the detector's width.
  lines.resize(std::min(lines.size(), MEASURED_LINES));
  std::sort(lines.begin(), lines.end(),
            [](const Line& x, const Line& y) { return x.width_input < y.width_input; });
  const Line& median = lines[lines.size() / 2];
  return MeasuredWidth{median.width_input, median.centre};
}

int64_t rebin_for_fwhm(double fwhm_input_ch, int64_t smallest) noexcept {
  int64_t rebin = 1;
  if (std::isfinite(fwhm_input_ch) && fwhm_input_ch >= SUMMED_ABOVE)
    rebin = static_cast<int64_t>(std::floor(fwhm_input_ch / TARGET_LIBRARY_FWHM));
  return std::max({rebin, smallest, int64_t{1}});
}

int32_t filter_for_fwhm(double fwhm_library_ch) noexcept {
  if (!std::isfinite(fwhm_library_ch)) return 2;
  if (fwhm_library_ch < 2.5) return 0;
  if (fwhm_library_ch < 3.5) return 1;
  return 2;
}

namespace {

std::string width_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

// A shape calibration is evidence, not truth: it is used where the widths it predicts are
// positive and finite over the whole spectrum and narrower than half of it, and agree within
// FILE_WIDTH_AGREES with the half-maximum widths of the spectrum's most significant lines
// (where the counts give any). Otherwise it is ignored with a note, and the width measured
// (then in settings, which it fills as the measurement gives it).
bool file_fwhm_plausible(morvex::Library& lib, const io::SpectrumRecord& record,
                         const PeakListOptions& options, EarlierFits* earlier,
                         std::vector<Note>* notes, SearchSettings& settings) {
  const auto channels = static_cast<double>(record.counts.size());
  const auto ignored = [&](const std::string& why,
                           std::vector<std::pair<std::string, FieldValue>> values) {
    if (notes != nullptr) {
      values.insert(values.begin(), {"field", std::string("fwhm_calibration")});
      notes->push_back({NoteCode::header_value_ignored,
                        "the file's shape (FWHM) calibration is ignored: " + why +
                            "; the width is measured from the counts",
                        std::move(values),
                        {Setting::fwhm}});
    }
    if (const auto m = measure_fwhm(lib, record, options.offset, earlier)) {
      settings.detector_fwhm_ch = m->fwhm_ch;
      settings.fwhm_at_ch = m->at_ch;
      settings.fwhm_source = FwhmSource::measured;
    }
    return false;
  };
  for (int k = 0; k <= PLAUSIBLE_POINTS; ++k) {
    const double ch = channels * k / PLAUSIBLE_POINTS;
    const double w = io::channel_energy(record.fwhm_calibration, ch);
    if (!std::isfinite(w) || !(w > 0.0) || w > channels / 2.0)
      return ignored(
          "at channel " + width_text(ch) + " it predicts lines " + width_text(w) + " channels wide",
          {{"at_ch", ch}, {"predicted_fwhm_ch", w}});
  }
  const auto m = measure_fwhm(lib, record, options.offset, earlier);
  if (!m) return true;  // nothing in the counts to weigh it against
  const auto predicted = file_fwhm(record, m->at_ch);
  if (predicted && *predicted <= FILE_WIDTH_AGREES * m->fwhm_ch &&
      m->fwhm_ch <= FILE_WIDTH_AGREES * *predicted)
    return true;
  if (notes != nullptr)
    notes->push_back({NoteCode::header_value_ignored,
                      "the file's shape (FWHM) calibration is ignored: it predicts lines " +
                          width_text(predicted.value_or(NOT_KNOWN)) + " channels wide at channel " +
                          width_text(m->at_ch) + ", where the counts' lines are " +
                          width_text(m->fwhm_ch) + " channels wide",
                      {{"field", std::string("fwhm_calibration")},
                       {"at_ch", m->at_ch},
                       {"predicted_fwhm_ch", predicted.value_or(NOT_KNOWN)},
                       {"measured_fwhm_ch", m->fwhm_ch}},
                      {Setting::fwhm}});
  settings.detector_fwhm_ch = m->fwhm_ch;
  settings.fwhm_at_ch = m->at_ch;
  settings.fwhm_source = FwhmSource::measured;
  return false;
}

}  // namespace

SearchSettings match_resolution(morvex::Library& lib, const io::SpectrumRecord& record,
                                const PeakListOptions& options, EarlierFits* earlier,
                                std::vector<Note>* notes) {
  SearchSettings settings;
  settings.offset = options.offset;
  settings.factor = options.factor;
  const auto remaining = static_cast<int64_t>(record.counts.size()) - options.offset;
  const int64_t smallest =
      std::max<int64_t>(1, (remaining + io::LIBRARY_CHANNELS - 1) / io::LIBRARY_CHANNELS);
  // Where the width is read from a calibration: a quarter of the way up the spectrum, where
  // the lines that matter usually lie.
  const double reference_ch =
      static_cast<double>(options.offset) + static_cast<double>(remaining) / 4.0;
  if (options.fwhm_ch) {
    settings.detector_fwhm_ch = *options.fwhm_ch;
    settings.fwhm_at_ch = static_cast<double>(record.counts.size());  // taken as the widest
    settings.fwhm_source = FwhmSource::option;
  } else if (const auto w = file_fwhm(record, reference_ch);
             w && file_fwhm_plausible(lib, record, options, earlier, notes, settings)) {
    settings.detector_fwhm_ch = *w;
    settings.fwhm_at_ch = reference_ch;
    settings.fwhm_source = FwhmSource::file;
  } else if (settings.fwhm_source == FwhmSource::measured) {
    // Measured while the file's shape calibration was weighed against the counts.
  } else if (!(options.rebin > 0 && options.filter)) {
    if (const auto m = measure_fwhm(lib, record, options.offset, earlier)) {
      settings.detector_fwhm_ch = m->fwhm_ch;
      settings.fwhm_at_ch = m->at_ch;
      settings.fwhm_source = FwhmSource::measured;
    }
  }
  settings.rebin_chosen = options.rebin <= 0;
  settings.rebin =
      settings.rebin_chosen ? rebin_for_fwhm(settings.detector_fwhm_ch, smallest) : options.rebin;
  settings.filter_chosen = !options.filter.has_value();
  settings.filter =
      settings.filter_chosen
          ? filter_for_fwhm(settings.detector_fwhm_ch / static_cast<double>(settings.rebin))
          : *options.filter;
  return settings;
}

double expected_fwhm(const io::SpectrumRecord& record, const SearchSettings& settings,
                     double input_channel) {
  if (settings.fwhm_source == FwhmSource::file)
    if (const auto w = file_fwhm(record, input_channel)) return *w;
  if (!std::isfinite(settings.detector_fwhm_ch) || !(settings.fwhm_at_ch > 0.0)) return NOT_KNOWN;
  return settings.detector_fwhm_ch * std::sqrt(std::max(input_channel, 1.0) / settings.fwhm_at_ch);
}

std::vector<SearchSettings> narrower_searches(const io::SpectrumRecord& record,
                                              const SearchSettings& settings) {
  std::vector<SearchSettings> searches;
  if (!settings.rebin_chosen || !settings.filter_chosen || settings.rebin <= 1) return searches;
  if (settings.fwhm_source != FwhmSource::measured && settings.fwhm_source != FwhmSource::file)
    return searches;
  const double at = settings.fwhm_at_ch;
  const double widest = expected_fwhm(record, settings, at);
  const double quarter = expected_fwhm(record, settings, at / 4.0);
  if (!(widest > 1.5 * quarter)) return searches;
  const auto remaining = static_cast<int64_t>(record.counts.size()) - settings.offset;
  const int64_t smallest =
      std::max<int64_t>(1, (remaining + io::LIBRARY_CHANNELS - 1) / io::LIBRARY_CHANNELS);
  int64_t previous = settings.rebin;
  for (const double part : {2.0, 4.0}) {
    const double width = expected_fwhm(record, settings, at / part);
    if (!(width >= SUMMED_ABOVE)) break;
    const int64_t rebin = rebin_for_fwhm(width, smallest);
    if (rebin >= previous) continue;
    SearchSettings narrower = settings;
    narrower.rebin = rebin;
    narrower.filter = filter_for_fwhm(width / static_cast<double>(rebin));
    searches.push_back(narrower);
    previous = rebin;
  }
  return searches;
}

int64_t suited_rebin(const io::SpectrumRecord& record, const SearchSettings& settings,
                     std::span<const int64_t> rebins, double input_channel) {
  const double ideal = expected_fwhm(record, settings, input_channel) / TARGET_LIBRARY_FWHM;
  int64_t best = rebins.empty() ? settings.rebin : rebins.front();
  if (!std::isfinite(ideal) || !(ideal > 0.0)) return best;
  for (const int64_t r : rebins)
    if (std::abs(std::log(static_cast<double>(r) / ideal)) <
        std::abs(std::log(static_cast<double>(best) / ideal)))
      best = r;
  return best;
}

}  // namespace morvex::analysis
