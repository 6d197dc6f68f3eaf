// morvex peaks: the peak list of each input (one row per line, in the input's own channels), or
// with --raw the library's own table of the zero-area-filter search as peak() stores it.
#include <memory>
#include <optional>

#include "advice.hpp"
#include "commands.hpp"
#include "energies_input.hpp"
#include "morvexcalc_analysis/peak_list.hpp"

namespace morvex::tool {
namespace {

struct PeaksOptions : PeakListChoice {
  PeakOptions raw_scan;  // --raw: the library's scan as given
  bool raw = false;
  bool show_rejected = false;
};

std::vector<PlotPeak> plot_peaks(const std::vector<PeakEntry>& rows,
                                 const io::LibrarySpectrum& library) {
  std::vector<PlotPeak> peaks;
  for (const PeakEntry& p : rows) {
    PlotPeak peak = plot_peak_in_input_channels(library, p.centroid, p.left_edge, p.right_edge);
    if (p.net_sigma > 0) peak.significance = p.net_area / p.net_sigma;
    peaks.push_back(peak);
  }
  return peaks;
}

// Markers for the peak list's rows only, in the input file's channels; where labels collide the
// more significant line keeps its label.
// Values per input channel summed into the bins of the spectrum as the search summed it; a bin
// with a channel of no value (NaN) has none.
std::vector<double> fit_bins(const std::vector<double>& per_channel,
                             const io::LibrarySpectrum& library) {
  const auto filled = static_cast<size_t>(std::max<int64_t>(library.filled_channels, 1));
  const auto rebin = static_cast<size_t>(std::max<int64_t>(library.rebin, 1));
  const auto offset = static_cast<size_t>(std::max<int64_t>(library.offset, 0));
  std::vector<double> bins(filled, std::nan(""));
  for (size_t b = 0; b < filled; ++b) {
    double sum = 0.0;
    for (size_t k = 0; k < rebin; ++k) {
      const size_t c = offset + b * rebin + k;
      sum += c < per_channel.size() ? per_channel[c] : std::nan("");
    }
    bins[b] = sum;
  }
  return bins;
}

std::vector<PlotPeak> plot_peaks(const analysis::PeakList& list) {
  std::vector<PlotPeak> peaks;
  for (const analysis::PeakRow& p : list.rows) {
    PlotPeak peak;
    peak.centroid_ch = p.centroid_ch;
    peak.left_ch = p.left_ch;
    peak.right_ch = p.right_ch;
    peak.energy_kev = p.energy_kev;
    peak.significance = p.significance;
    peaks.push_back(std::move(peak));
  }
  return peaks;
}

void raw_peaks(const Common& common, const PeaksOptions& options, const LoadedSpectrum& loaded,
               morvex::Library& lib, FileResult& result, const std::string& plot) {
  const auto rows = library_peaks(lib, options.raw_scan);
  result.table = raw_peak_table(rows, loaded.library.energy_calibration);
  note_spectrum(loaded, result);
  // The library's table exactly as it is, for hosts that compare with the library itself: no
  // column of the tool's own.
  result.row_live_time_s.reset();
  if (!plot.empty()) {
    PlotRequest request = base_plot(common, loaded, plot);
    request.peaks = plot_peaks(rows, loaded.library);
    draw_plot(request);
  }
}

}  // namespace

CorrectedPeakList peak_list(const Common& common, const PeakListChoice& options,
                            const LoadedSpectrum& loaded, morvex::Library& lib, FileResult& result,
                            const std::string& plot) {
  analysis::PeakListOptions o;
  o.first_ch = options.first;
  o.last_ch = options.last;
  o.fwhm_ch = options.fwhm;
  o.rebin = common.rebin;
  o.offset = common.offset;
  o.filter = options.filter;
  o.factor = options.factor;
  o.fitted = &loaded.library;
  o.detection_sigma = options.detection_sigma;
  o.fit = !options.no_fit;
  analysis::PeakList list;
  try {
    list = analysis::find_peak_list(lib, loaded.record(), o);
  } catch (const analysis::OptionError& e) {
    throw InputError(option_error_text(e));
  } catch (const std::invalid_argument& e) {
    throw InputError(e.what());
  }
  for (const analysis::Note& w : list.warnings) result.warnings.push_back(note_text(w));
  if (list.nothing_found) result.warnings.push_back(note_text(*list.nothing_found));
  // The background taken off (--background, or the file's own) and each line's nuclide hint.
  auto background = correct_peak_list(common, loaded, list, result);
  result.table = peak_list_table(list);
  result.extra_tables.emplace_back("rejected", rejected_table(list));
  result.extra_tables.emplace_back("below_threshold", below_threshold_table(list));
  const auto& record = loaded.record();
  if (!record.name.empty()) result.notes.emplace_back("name", record.name);
  if (!std::isnan(record.live_time_s)) result.notes.emplace_back("live_time_s", record.live_time_s);
  if (!std::isnan(record.real_time_s)) result.notes.emplace_back("real_time_s", record.real_time_s);
  if (!record.start_time.empty()) result.notes.emplace_back("start_time", record.start_time);
  if (!list.calibration.empty())
    result.notes.emplace_back("energy_calibration_keV", list.calibration);
  note_peak_list(list, result);
  if (!plot.empty()) {
    // The spectrum as the search summed it, over the input file's channels.
    PlotRequest request = base_plot(common, loaded, plot);
    const auto filled = static_cast<size_t>(std::max<int64_t>(list.library.filled_channels, 1));
    request.counts.assign(list.library.counts.begin(),
                          list.library.counts.begin() + static_cast<std::ptrdiff_t>(filled));
    request.first_channel = list.library.offset;
    request.bin_channels = list.library.rebin;
    request.energy_calibration = list.calibration;
    request.peaks = plot_peaks(list);
    // The peak-shape fit over the fitted regions: its model and its continuum, per bin.
    if (!list.fit_model.empty()) {
      request.model = fit_bins(list.fit_model, list.library);
      request.overlays.push_back({"fit", request.model});
      request.overlays.push_back({"fit background", fit_bins(list.fit_continuum, list.library)});
    }
    draw_plot(request);
  }
  return {std::move(list), std::move(background)};
}

Subcommand add_peaks_command(CLI::App& app, Common& common) {
  auto peaks = std::make_shared<PeaksOptions>();
  auto* cmd = app.add_subcommand(
      "peaks",
      "Peak list: one row per line, in the input file's channels, with summed and Gaussian "
      "areas, significance and rates; --raw prints the library's own peak() table");
  add_input_options(cmd, common, true);
  add_background_option(cmd, common);
  cmd->add_flag("--raw", peaks->raw,
                "Print the library's table exactly as peak() stores it (library channels, every "
                "entry, no quality rules, --first/--last/--filter/--max-peaks as given)");
  cmd->add_flag("--no-fit", peaks->no_fit,
                "Leave out the peak-shape fit: no fit_ columns and no shoulder rows, the summed "
                "peak list alone, at its own speed");
  cmd->add_flag("--show-rejected", peaks->show_rejected,
                "Also print the entries the quality and merge rules set aside, with their "
                "reasons (JSON always holds them)");
  cmd->add_option("--fwhm", peaks->fwhm,
                  "The detector's FWHM in input channels, where the file holds no shape "
                  "calibration or the measured one is wrong; sets the summing and the filter")
      ->check(option_rule(analysis::Option::fwhm_ch));
  cmd->add_option("--filter", peaks->filter,
                  "Filter: 0, 1, 2 = 7-, 9-, 13-point zero-area filters; 3, 4, 5 = their "
                  "second-derivative forms (default: chosen from the line width; --raw: 2)")
      ->check(option_rule(analysis::Option::filter));
  cmd->add_option("--first", peaks->first,
                  "First channel of the range: input channel for the peak list (rows by their "
                  "centroid; default: the whole spectrum), library channel with --raw "
                  "(default 20)")
      ->check(option_rule(analysis::Option::first_ch));
  cmd->add_option("--last", peaks->last,
                  "Last channel of the range: input channel for the peak list, library channel "
                  "with --raw (default 8170)")
      ->check(option_rule(analysis::Option::last_ch));
  cmd->add_option("--max-peaks", peaks->raw_scan.max_peaks,
                  "With --raw: stop after this many peaks")
      ->check(option_rule(analysis::Option::max_peaks))
      ->capture_default_str();
  cmd->add_option("--detection-sigma", peaks->detection_sigma,
                  "Detection criterion: a row is listed when its net area is at least this many "
                  "standard deviations (0 lists every row); the others are in JSON "
                  "below_threshold and --show-rejected")
      ->check(option_rule(analysis::Option::detection_sigma))
      ->capture_default_str();
  cmd->add_option("--factor", peaks->factor,
                  "Significance: a filter response below -factor standard deviations is a peak")
      ->check(option_rule(analysis::Option::factor))
      ->capture_default_str();

  return {cmd, [&common, peaks] {
            try {
              analysis::check_range(peaks->first, peaks->last);
            } catch (const analysis::OptionError& e) {
              return usage_error(option_error_text(e));
            }
            peaks->raw_scan.factor = peaks->factor;
            if (peaks->raw) {
              if (peaks->fwhm) return usage_error("--fwhm applies to the peak list, not --raw");
              if (peaks->first && *peaks->first > 8191)
                return usage_error("--first is a library channel (0..8191) with --raw");
              if (peaks->last && *peaks->last > 8191)
                return usage_error("--last is a library channel (0..8191) with --raw");
              peaks->raw_scan.filter = peaks->filter.value_or(analysis::LIBRARY_SCAN.filter);
              peaks->raw_scan.first =
                  static_cast<int32_t>(peaks->first.value_or(analysis::LIBRARY_SCAN.first));
              peaks->raw_scan.last =
                  static_cast<int32_t>(peaks->last.value_or(analysis::LIBRARY_SCAN.last));
              if (peaks->raw_scan.first >= peaks->raw_scan.last)
                return usage_error("--first must lie below --last");
            }
            const Job job = spectrum_job(
                common,
                [&common, peaks](const LoadedSpectrum& loaded, morvex::Library& lib,
                                 FileResult& result) {
                  const std::string plot = plot_name_for(common, loaded.file.path);
                  if (peaks->raw)
                    raw_peaks(common, *peaks, loaded, lib, result, plot);
                  else
                    peak_list(common, *peaks, loaded, lib, result, plot);
                },
                peaks->raw ? LibraryFit::by_frame : LibraryFit::by_work);
            PrintOptions print;
            print.extra_tables = peaks->show_rejected;
            return run_spectrum_command(common, job, print);
          }};
}

}  // namespace morvex::tool
