// morvex: the command-line host of morvexcalc. Reads spectrum files, runs the library's
// routines through morvex::Library instances, and prints tables and draws plots.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>

#include "analysis.hpp"
#include "batch.hpp"
#include "plot.hpp"
#include "points.hpp"

namespace {

using namespace morvex::tool;
namespace io = morvex::io;

constexpr int EXIT_BAD_INPUT = 1;
constexpr int EXIT_BAD_USAGE = 2;

struct Common {
  std::vector<std::string> inputs;
  std::string format = "table";
  std::string spectrum;
  int64_t rebin = 0;
  int64_t offset = 0;
  unsigned jobs = 0;
  bool quiet = false;
  std::string plot;
  std::string output;
};

Format parse_format(const std::string& name) {
  static const std::map<std::string, Format> formats = {
      {"table", Format::table}, {"csv", Format::csv}, {"tsv", Format::tsv}, {"json", Format::json}};
  return formats.at(name);
}

void add_output_options(CLI::App* app, Common& common) {
  app->add_option("--format", common.format,
                  "Output: an aligned table, or csv, tsv or json for scripts")
      ->check(CLI::IsMember({"table", "csv", "tsv", "json"}))
      ->capture_default_str();
}

void add_input_options(CLI::App* app, Common& common, bool with_plot) {
  app->add_option("files", common.inputs,
                  "Spectrum files: IAEA/ORTEC .Spe, N42 XML (2006, 2011), ORTEC .Chn, Canberra "
                  ".CNF, RadWare .spe, text or CSV; the format is recognised by content")
      ->required();
  add_output_options(app, common);
  app->add_option("--spectrum", common.spectrum,
                  "Spectrum of a file that holds several (N42): its index from 0 or its name "
                  "(default: the first; `morvex info` lists them)");
  app->add_option("--rebin", common.rebin,
                  "Sum N input channels into each library channel. Default 0 = automatic: 1 for "
                  "spectra of up to 8192 channels (they fill the low channels), else the "
                  "smallest N that fits the spectrum into 8192 channels, with a warning")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 24))
      ->capture_default_str();
  app->add_option("--offset", common.offset,
                  "Skip the first C input channels (then --rebin applies); input channels past "
                  "library channel 8191 are dropped with a warning, never silently")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app->add_option("-j,--jobs", common.jobs,
                  "Worker threads for many files (default: one per core)");
  app->add_flag("-q,--quiet", common.quiet, "No progress bar and no final summary line");
  if (with_plot)
    app->add_option("--plot", common.plot,
                    "Draw the spectrum to FILE.png or FILE.svg (log count axis, peaks marked, "
                    "regions shaded); with several inputs each gets FILE-<input name>.png")
        ->check([](const std::string& path) {
          return plot_extension_ok(path) ? std::string() : "the plot file must end in .png or .svg";
        });
}

std::string stem_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The plot file of one input: the name given, or one per input in a batch.
std::string plot_name_for(const Common& common, const std::string& input) {
  if (common.plot.empty() || common.inputs.size() == 1) return common.plot;
  return tagged_plot_name(common.plot, stem_of(input));
}

std::string plot_title(const LoadedSpectrum& loaded) {
  std::string title = loaded.file.path;
  if (!loaded.record().name.empty()) title += "  (" + loaded.record().name + ")";
  return title;
}

std::vector<PlotPeak> plot_peaks(const std::vector<PeakRow>& rows) {
  std::vector<PlotPeak> peaks;
  for (const PeakRow& p : rows) peaks.push_back({p.centroid, p.left, p.right});
  return peaks;
}

PlotRequest base_plot(const LoadedSpectrum& loaded, const std::string& output) {
  PlotRequest request;
  request.output = output;
  request.title = plot_title(loaded);
  request.counts = loaded.library.counts;
  request.channels =
      static_cast<int32_t>(loaded.library.filled_channels > 0 ? loaded.library.filled_channels : 1);
  request.energy_calibration = loaded.library.energy_calibration;
  return request;
}

// Shared frame of every spectrum subcommand: load, fit, hand the library over, and turn any
// failure into the input's error message.
template <typename Work>
Job spectrum_job(const Common& common, Work work) {
  return [&common, work](const std::string& input, morvex::Library& lib) {
    FileResult result;
    result.file = input;
    try {
      const LoadedSpectrum loaded =
          load_spectrum(input, {common.spectrum, {common.rebin, common.offset}});
      result.format = loaded.file.format;
      if (loaded.file.spectra.size() > 1) {
        result.spectrum =
            loaded.record().name.empty() ? std::to_string(loaded.index) : loaded.record().name;
        if (common.spectrum.empty())
          result.warnings.push_back(std::to_string(loaded.file.spectra.size()) +
                                    " spectra in the file; using the first, '" + result.spectrum +
                                    "' (choose with --spectrum)");
      }
      for (const std::string& w : loaded.library.warnings) result.warnings.push_back(w);
      lib.send_spectrum(loaded.library.counts);
      work(loaded, lib, result);
      result.ok = true;
    } catch (const io::ReadError& e) {
      result.error = e.what();
    } catch (const InputError& e) {
      const std::string message = e.what();
      result.error = message.rfind(input + ":", 0) == 0 ? message : input + ": " + message;
    } catch (const std::exception& e) {
      result.error = input + ": " + e.what();
    }
    return result;
  };
}

int finish(const Common& common, const std::vector<FileResult>& results, PrintOptions print) {
  size_t failed = 0;
  for (const FileResult& r : results) {
    for (const std::string& w : r.warnings)
      std::cerr << "morvex: warning: " << r.file << ": " << w << "\n";
    if (!r.ok) {
      std::cerr << "morvex: error: " << r.error << "\n";
      ++failed;
    }
  }
  std::ostream* out = &std::cout;
  std::ofstream file;
  if (!common.output.empty()) {
    file.open(common.output);
    if (!file) {
      std::cerr << "morvex: error: cannot write " << common.output << "\n";
      return EXIT_BAD_INPUT;
    }
    out = &file;
  }
  print.format = parse_format(common.format);
  print.headings = results.size() > 1;
  print_results(*out, results, print);
  out->flush();
  if (results.size() > 1 && !common.quiet)
    std::cerr << "morvex: " << results.size() - failed << " succeeded, " << failed << " failed\n";
  return failed > 0 ? EXIT_BAD_INPUT : 0;
}

int run_spectrum_command(const Common& common, const Job& job, PrintOptions print = {}) {
  const bool bar =
      !common.quiet && common.inputs.size() > 1 && isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
  return finish(common, run_batch(common.inputs, common.jobs, bar, job), print);
}

void note_spectrum(const LoadedSpectrum& loaded, FileResult& result) {
  const auto& record = loaded.record();
  if (!record.name.empty()) result.notes.emplace_back("name", record.name);
  if (!std::isnan(record.live_time_s))
    result.notes.emplace_back("live_time_s", shortest(record.live_time_s));
  if (!std::isnan(record.real_time_s))
    result.notes.emplace_back("real_time_s", shortest(record.real_time_s));
  if (!record.start_time.empty()) result.notes.emplace_back("start_time", record.start_time);
  if (!loaded.library.energy_calibration.empty()) {
    std::string c;
    for (double v : loaded.library.energy_calibration) c += (c.empty() ? "" : " ") + shortest(v);
    result.notes.emplace_back("energy_calibration_keV", c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "morvex: peak search, regions, smoothing, centroids and fits on spectrum files, with the "
      "morvexcalc library.\nSpectra fill the library's 8192 channels; see --rebin and --offset "
      "for longer ones.\nExit status: 0 success, 1 bad input (any file), 2 bad usage."};
  app.require_subcommand(1, 1);
  app.set_version_flag("--version", std::string("morvex ") + MORVEX_VERSION);
  Common common;

  // peaks
  PeakOptions peaks;
  auto* peaks_cmd = app.add_subcommand(
      "peaks", "Zero-area-filter peak search and per-peak analysis (the library's peak())");
  add_input_options(peaks_cmd, common, true);
  peaks_cmd
      ->add_option("--filter", peaks.filter,
                   "Filter: 0, 1, 2 = 7-, 9-, 13-point zero-area filters; 3, 4, 5 = their "
                   "second-derivative forms")
      ->check(CLI::Range(0, 5))
      ->capture_default_str();
  peaks_cmd->add_option("--first", peaks.first, "First channel searched")
      ->check(CLI::Range(0, 8191))
      ->capture_default_str();
  peaks_cmd->add_option("--last", peaks.last, "Last channel searched")
      ->check(CLI::Range(0, 8191))
      ->capture_default_str();
  peaks_cmd->add_option("--max-peaks", peaks.max_peaks, "Stop after this many peaks")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  peaks_cmd
      ->add_option("--factor", peaks.factor,
                   "Significance: a filter response below -factor standard deviations is a peak")
      ->check(CLI::Range(0.01, 1000.0))
      ->capture_default_str();

  // roi
  RoiOptions roi;
  auto* roi_cmd = app.add_subcommand(
      "roi", "Region of interest, areas and width of the peak near a channel (aroi())");
  add_input_options(roi_cmd, common, true);
  auto* roi_channel = roi_cmd->add_option("--channel", roi.channel, "Channel near the peak");
  auto* roi_energy = roi_cmd->add_option("--energy", roi.energy_kev, "Energy near the peak, keV");
  roi_channel->excludes(roi_energy);
  roi_cmd->add_option("--window", roi.window, "Search half-width and walk step, channels")
      ->check(CLI::Range(0, 1000))
      ->capture_default_str();
  roi_cmd->add_option("--last", roi.last, "Upper channel limit of the search")
      ->check(CLI::Range(11, 8191))
      ->capture_default_str();

  // smooth
  SmoothOptions smooth;
  auto* smooth_cmd =
      app.add_subcommand("smooth",
                         "Smoothed spectrum (smooth()), written as channel/counts text or CSV that "
                         "morvex reads back");
  add_input_options(smooth_cmd, common, true);
  smooth_cmd
      ->add_option("--type", smooth.type,
                   "0 = Savitzky-Golay, 1 = near-Gaussian (widths 5, 7, 9), 2 = fixed 5-point "
                   "kernel 1,1,3,2,2 (moves peaks a third of a channel down, as documented)")
      ->check(CLI::Range(0, 2))
      ->capture_default_str();
  smooth_cmd->add_option("--width", smooth.width, "Window width, channels")
      ->check(CLI::Range(2, 8191))
      ->capture_default_str();
  smooth_cmd->add_option("--last", smooth.last, "Last channel smoothed and written")
      ->check(CLI::Range(2, 8191))
      ->capture_default_str();
  smooth_cmd->add_option("-o,--output", common.output, "Write to FILE instead of standard output");

  // derivative
  DerivativeOptions derivative;
  auto* derivative_cmd =
      app.add_subcommand("derivative",
                         "Derivative peak search (naipeak()): channels where the smoothed first "
                         "derivative stops rising");
  add_input_options(derivative_cmd, common, false);
  derivative_cmd->add_option("--window", derivative.window, "Derivative window, channels")
      ->check(CLI::Range(2, 200))
      ->capture_default_str();
  derivative_cmd
      ->add_option("--min-run", derivative.min_run, "A rise must last more than this many channels")
      ->check(CLI::Range(0, 8191))
      ->capture_default_str();
  derivative_cmd->add_option("--start", derivative.start, "First channel examined")
      ->check(CLI::Range(0, 8191))
      ->capture_default_str();
  derivative_cmd->add_option("--stop", derivative.stop, "Channel after the last examined")
      ->check(CLI::Range(1, 8192))
      ->capture_default_str();

  // centroid
  std::optional<int32_t> centroid_channel;
  std::optional<double> centroid_energy;
  auto* centroid_cmd =
      app.add_subcommand("centroid", "The four centroid estimators (peakfch()) at a channel");
  add_input_options(centroid_cmd, common, false);
  auto* c_channel = centroid_cmd->add_option("--channel", centroid_channel, "Channel of the peak")
                        ->check(CLI::Range(2, 8188));
  auto* c_energy = centroid_cmd->add_option("--energy", centroid_energy, "Energy of the peak, keV");
  c_channel->excludes(c_energy);

  // fit
  FitRequest fit;
  auto* fit_cmd = app.add_subcommand(
      "fit",
      "Least-squares fit of x,y points (fitdim()), such as an energy calibration from "
      "known lines, or with --log a straight line through log10(y) (fitLOG())");
  fit_cmd->add_option("files", fit.files, "Files of x,y points (two columns, # comments)");
  fit_cmd->add_option("-p,--point", fit.points, "A point X,Y (repeatable)");
  fit_cmd->add_option("--degree", fit.degree, "Polynomial degree")
      ->check(CLI::Range(0, 15))
      ->capture_default_str();
  fit_cmd->add_flag("--log", fit.log,
                    "Fit log10(y) = a + b x; x must be consecutive integers (at most 4000)");
  add_output_options(fit_cmd, common);

  // info
  auto* info_cmd = app.add_subcommand(
      "info", "What a file holds: format, spectra, channels, times, calibration");
  add_input_options(info_cmd, common, false);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : EXIT_BAD_USAGE;
  }

  auto usage_error = [](const std::string& message) {
    std::cerr << "morvex: usage: " << message << "\n";
    return EXIT_BAD_USAGE;
  };
  if (!common.output.empty() && common.inputs.size() > 1)
    return usage_error("--output takes one input file");

  if (*peaks_cmd) {
    if (peaks.first >= peaks.last) return usage_error("--first must lie below --last");
    return run_spectrum_command(
        common, spectrum_job(common, [&](const LoadedSpectrum& loaded, morvex::Library& lib,
                                         FileResult& result) {
          const auto rows = find_peaks(lib, peaks);
          result.table = peak_table(rows, loaded.library.energy_calibration);
          note_spectrum(loaded, result);
          if (const std::string out = plot_name_for(common, loaded.file.path); !out.empty()) {
            PlotRequest request = base_plot(loaded, out);
            request.peaks = plot_peaks(rows);
            draw_plot(request);
          }
        }));
  }
  if (*roi_cmd) {
    if (!roi.channel && !roi.energy_kev) return usage_error("roi needs --channel or --energy");
    const int32_t lo = 2 * roi.window + 5;
    const int32_t hi = 8186 - 2 * roi.window;
    auto in_bounds = [&](int32_t ch) { return ch >= lo && ch <= hi; };
    if (roi.channel && !in_bounds(*roi.channel))
      return usage_error("--channel must lie in " + std::to_string(lo) + ".." + std::to_string(hi) +
                         " for --window " + std::to_string(roi.window));
    return run_spectrum_command(
        common, spectrum_job(common, [&](const LoadedSpectrum& loaded, morvex::Library& lib,
                                         FileResult& result) {
          const auto& cal = loaded.library.energy_calibration;
          const int32_t ch = target_channel(roi.channel, roi.energy_kev, cal);
          if (!in_bounds(ch))
            throw InputError("energy " + shortest(*roi.energy_kev) + " keV is channel " +
                             std::to_string(ch) + ", outside " + std::to_string(lo) + ".." +
                             std::to_string(hi) + " for --window " + std::to_string(roi.window));
          const auto region = lib.aroi(roi.window, ch, roi.last);
          result.table = roi_table(region, cal);
          note_spectrum(loaded, result);
          if (const std::string out = plot_name_for(common, loaded.file.path); !out.empty()) {
            PlotRequest request = base_plot(loaded, out);
            request.peaks = {{static_cast<double>(region.peak_channel), region.left, region.right}};
            // The region and as much again on either side, at least 40 channels.
            const int32_t margin = std::max(region.right - region.left, 40);
            request.first_drawn = region.left - margin;
            request.last_drawn = region.right + margin;
            draw_plot(request);
          }
        }));
  }
  if (*smooth_cmd) {
    if ((smooth.type == 0 || smooth.type == 1) && smooth.width != 5 && smooth.width != 7 &&
        smooth.width != 9)
      return usage_error("--type 0 and 1 take --width 5, 7 or 9");
    if (smooth.width > smooth.last) return usage_error("--width must not exceed --last");
    PrintOptions print;
    print.file_column = false;
    return run_spectrum_command(
        common,
        spectrum_job(common,
                     [&](const LoadedSpectrum& loaded, morvex::Library& lib, FileResult& result) {
                       lib.smooth(smooth.type, smooth.width, smooth.last);
                       result.table = spectrum_table(lib, smooth.last, true);
                       result.notes.emplace_back("source", loaded.file.path);
                       note_spectrum(loaded, result);
                       const std::string out = plot_name_for(common, loaded.file.path);
                       if (!out.empty()) {
                         PlotRequest request = base_plot(loaded, out);
                         request.overlay.resize(request.counts.size());
                         for (int32_t ch = 0; ch < morvex::SPC_CHANNELS; ++ch)
                           request.overlay[static_cast<size_t>(ch)] =
                               ch <= smooth.last ? lib.getCalcspc(ch) : 0;
                         request.overlay_title = "smoothed";
                         draw_plot(request);
                       }
                     }),
        print);
  }
  if (*derivative_cmd) {
    if (derivative.start >= derivative.stop) return usage_error("--start must lie below --stop");
    return run_spectrum_command(
        common, spectrum_job(common, [&](const LoadedSpectrum& loaded, morvex::Library& lib,
                                         FileResult& result) {
          std::vector<int32_t> found(static_cast<size_t>(
              morvex::naipeak_capacity(derivative.min_run, derivative.start, derivative.stop)));
          const int32_t n = lib.naipeak(derivative.window, derivative.min_run, derivative.start,
                                        derivative.stop, found);
          found.resize(static_cast<size_t>(n));
          result.table = derivative_table(lib, found, loaded.library.energy_calibration);
          note_spectrum(loaded, result);
        }));
  }
  if (*centroid_cmd) {
    if (!centroid_channel && !centroid_energy)
      return usage_error("centroid needs --channel or --energy");
    return run_spectrum_command(
        common, spectrum_job(common, [&](const LoadedSpectrum& loaded, morvex::Library& lib,
                                         FileResult& result) {
          const auto& cal = loaded.library.energy_calibration;
          const int32_t ch = target_channel(centroid_channel, centroid_energy, cal);
          if (ch < 2 || ch > 8188)
            throw InputError("channel " + std::to_string(ch) + " lies outside 2..8188");
          result.table = centroid_table(lib, ch, cal);
          note_spectrum(loaded, result);
        }));
  }
  if (*fit_cmd) {
    if (fit.files.empty() && fit.points.empty())
      return usage_error("fit needs points: -p X,Y or files of x,y pairs");
    FileResult result;
    result.file = fit.files.empty() ? std::string("points") : fit.files.front();
    try {
      auto lib = std::make_unique<morvex::Library>();
      result.table = run_fit(fit, *lib, result.notes);
      result.ok = true;
    } catch (const UsageError& e) {
      return usage_error(e.what());
    } catch (const std::exception& e) {
      result.error = e.what();
    }
    PrintOptions print;
    print.file_column = false;
    return finish(common, {result}, print);
  }
  if (*info_cmd) {
    return run_spectrum_command(common, [&](const std::string& input, morvex::Library&) {
      FileResult result;
      result.file = input;
      try {
        const io::SpectrumFile file = io::read_spectrum_file(input);
        result.format = file.format;
        result.notes.emplace_back("format", file.format);
        result.table = info_table(file, {common.rebin, common.offset});
        result.ok = true;
      } catch (const io::ReadError& e) {
        result.error = e.what();
      }
      return result;
    });
  }
  return EXIT_BAD_USAGE;
}
