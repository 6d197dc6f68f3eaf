#include "command_line.hpp"

#include "advice.hpp"
#include "morvexcalc_analysis/calibration.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "output_file.hpp"

namespace morvex::tool {
namespace {

Format parse_format(const std::string& name) {
  static const std::map<std::string, Format> formats = {
      {"table", Format::table}, {"csv", Format::csv}, {"tsv", Format::tsv}, {"json", Format::json}};
  return formats.at(name);
}

std::string stem_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string plot_title(const LoadedSpectrum& loaded) {
  std::string title = base_name(loaded.file.path);
  if (!loaded.record().name.empty()) title += "  \u2014  " + loaded.record().name;
  return title;
}

// What a reader of the plot needs to judge it: times, size, and how channels were summed.
std::string plot_details(const LoadedSpectrum& loaded) {
  const auto& record = loaded.record();
  const auto& library = loaded.library;
  std::vector<std::string> parts;
  if (!std::isnan(record.live_time_s))
    parts.push_back("live " + shortest(record.live_time_s) + " s");
  if (!std::isnan(record.real_time_s))
    parts.push_back("real " + shortest(record.real_time_s) + " s");
  if (!record.start_time.empty()) parts.push_back(record.start_time);
  std::string size = std::to_string(library.input_channels) + " channels";
  if (library.rebin > 1) size += ", " + std::to_string(library.rebin) + " summed per bin";
  if (library.offset > 0) size += ", from channel " + std::to_string(library.offset);
  parts.push_back(size);
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "  \u00b7  ") + part;
  return text;
}

}  // namespace

CLI::Validator integer_range(int64_t lo, int64_t hi) {
  return CLI::Validator(
      [lo, hi](std::string& text) -> std::string {
        std::string_view digits = text;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        int64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || end != digits.data() + digits.size() ||
            (ec != std::errc{} && ec != std::errc::result_out_of_range))
          return "Value " + text + " is not an integer";
        if (ec == std::errc::result_out_of_range || value < lo || value > hi)
          return "Value " + text + " not in range " + std::to_string(lo) + " to " +
                 std::to_string(hi);
        return {};
      },
      "INT in [" + std::to_string(lo) + " - " + std::to_string(hi) + "]");
}

CLI::Validator finite_range(double lo, double hi) {
  return CLI::Validator(
      [lo, hi](std::string& text) -> std::string {
        const auto value = parse_double(text);
        if (!value) return "Value " + text + " is not a number";
        if (!(*value >= lo && *value <= hi))  // NaN fails both
          return "Value " + text + " not in range " + shortest(lo) + " to " + shortest(hi);
        return {};
      },
      "FLOAT in [" + shortest(lo) + " - " + shortest(hi) + "]");
}

CLI::Validator finite_number() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const auto value = parse_double(text);
        if (!value) return "Value " + text + " is not a number";
        if (!std::isfinite(*value)) return "Value " + text + " is not a finite number";
        return {};
      },
      "FLOAT");
}

void add_max_file_size_option(CLI::App* app, io::ReadLimits& limits) {
  app->add_option_function<uint64_t>(
         "--max-file-size",
         [&limits](uint64_t bytes) { limits = io::ReadLimits::scaled_to(bytes); },
         "Largest input file read, in bytes or with a unit (64MiB, 2GiB; default 64MiB): "
         "a larger one fails before it is read. Raising it raises the caps on the channels "
         "(one per 4 bytes) and the XML markup (one per 64 bytes) of a file with it")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(uint64_t{1}, MAX_FILE_SIZE));
}

void add_output_options(CLI::App* app, Common& common) {
  app->add_option("--format", common.format,
                  "Output: an aligned table, or csv, tsv or json for scripts")
      ->check(CLI::IsMember({"table", "csv", "tsv", "json"}))
      ->capture_default_str();
}

void add_calibration_options(CLI::App* app, Common& common) {
  app->add_option("--calibration", common.calibration,
                  "Energy calibration to use instead of the file's: \"a0 a1 [a2]\" (keV = a0 + a1 "
                  "ch + a2 ch^2, ch the input file's channel from 0) or the file that `morvex "
                  "calibrate` writes");
  app->add_option("--file-calibration", common.file_calibration,
                  "Which of the file's own calibrations to use where it holds several (SPE: "
                  "MCA_CAL, the default, or ENER_FIT; `morvex info` lists them)");
}

SpectrumChoice spectrum_choice(const Common& common) {
  SpectrumChoice choice{
      common.spectrum, {common.rebin, common.offset}, common.limits, {}, common.file_calibration};
  if (!common.calibration.empty())
    choice.calibration =
        analysis::calibration_argument(common.calibration, "--calibration").coefficients;
  return choice;
}

void add_input_options(CLI::App* app, Common& common, bool with_plot) {
  app->add_option("files", common.inputs,
                  "Spectrum files: IAEA/ORTEC .Spe, N42 XML (2006, 2011), ORTEC .Chn and .Spc, "
                  "Canberra .CNF, RadWare .spe, handheld ResultDataFile XML, Amptek .mca, IEC "
                  "61455 .iec, IMS .phd, text or CSV; the format is recognised by content")
      ->required();
  add_output_options(app, common);
  app->add_option("--spectrum", common.spectrum,
                  "Spectrum of a file that holds several (N42 detectors, an export's embedded "
                  "background): its index from 0 or its name, or 'sum' to add the detectors' "
                  "spectra (equal lengths, calibrations within a channel, live times summed; "
                  "backgrounds left out). Default: the first; `morvex info` lists them");
  app->add_option("--rebin", common.rebin,
                  "Sum N input channels into each library channel. Default 0 = automatic: 1 for "
                  "spectra of up to 8192 channels (they fill the low channels), else the "
                  "smallest N that fits the spectrum into 8192 channels, with a warning")
      ->check(option_rule(analysis::Option::rebin))
      ->capture_default_str();
  app->add_option("--offset", common.offset,
                  "Skip the first C input channels (then --rebin applies); input channels past "
                  "library channel 8191 are dropped with a warning, never silently")
      ->check(option_rule(analysis::Option::offset))
      ->capture_default_str();
  add_calibration_options(app, common);
  app->add_option("-j,--jobs", common.jobs,
                  "Worker threads for many files (default: one per core); fewer when the "
                  "system cannot start that many")
      ->check(integer_range(0, MAX_JOBS));
  add_max_file_size_option(app, common.limits);
  app->add_flag("-q,--quiet", common.quiet, "No progress bar and no final summary line");
  if (!with_plot) return;
  auto* plot =
      app->add_option("--plot", common.plot,
                      "Draw the spectrum to FILE.png or FILE.svg (x axis in the file's own "
                      "channels, or keV where calibrated; peaks marked, their regions shaded); "
                      "with several inputs each gets FILE-<input name>.png, and inputs of "
                      "the same name in other folders FILE-<name>-2.png, -3, ... in input "
                      "order")
          ->type_name("FILE")
          ->check([](const std::string& path) {
            return plot_extension_ok(path) ? std::string()
                                           : "the plot file must end in .png or .svg";
          });
  app->add_option("--range", common.plot_range,
                  "The plot's x range: LO:HI in the input file's channels, or LO:HIkeV in keV "
                  "(the spectrum needs an energy calibration), e.g. 1000:2400 or 600:700keV")
      ->check([](const std::string& text) {
        try {
          parse_plot_range(text);
          return std::string();
        } catch (const std::invalid_argument& e) {
          return std::string(e.what());
        }
      })
      ->type_name("LO:HI[keV]")
      ->needs(plot);
  app->add_option("--plot-scale", common.plot_scale, "The plot's count axis: log or linear")
      ->check(CLI::IsMember({"log", "linear"}))
      ->capture_default_str()
      ->needs(plot);
}

std::string read_error_text(const io::ReadError& e) {
  // The limits that --max-file-size raises say so, in the tool's own words.
  const std::string& reason = e.reason();
  const bool raisable = reason.find("larger than the reader's limit") != std::string::npos ||
                        reason.find("channels than the reader's limit") != std::string::npos ||
                        reason.find("markup characters") != std::string::npos;
  return raisable ? std::string(e.what()) + "; --max-file-size raises the limit" : e.what();
}

int usage_error(const std::string& message) {
  std::cerr << "morvex: usage: " << output_text(message, true) << "\n";
  return EXIT_BAD_USAGE;
}

std::string plot_name_for(const Common& common, const std::string& input) {
  if (common.plot.empty() || common.inputs.size() == 1) return common.plot;
  const auto found = common.plot_names.find(input);
  return found != common.plot_names.end() ? found->second
                                          : tagged_plot_name(common.plot, stem_of(input));
}

namespace {
// NAME with -TAG before its extension (after its last slash), or at its end without one.
std::string tagged_file_name(const std::string& name, const std::string& tag) {
  const size_t dot = name.find_last_of('.');
  const size_t slash = name.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
    return name + "-" + tag;
  return name.substr(0, dot) + "-" + tag + name.substr(dot);
}
}  // namespace

std::map<std::string, std::string> batch_file_names(const std::vector<std::string>& inputs,
                                                    const std::string& name) {
  std::map<std::string, std::string> names;
  if (name.empty() || inputs.size() < 2) return names;
  // In input order: the first input of a name gets the name, the next ones -2, -3, ..., never a
  // tag that an earlier input already has.
  std::set<std::string> taken;
  for (const std::string& input : inputs) {
    if (names.count(input) != 0) continue;  // the same file given twice
    const std::string stem = stem_of(input);
    std::string tag = stem;
    for (size_t n = 2; taken.count(tag) != 0; ++n) tag = stem + "-" + std::to_string(n);
    taken.insert(tag);
    names.emplace(input, tagged_file_name(name, tag));
  }
  return names;
}

void name_plots(Common& common) {
  common.plot_names = batch_file_names(common.inputs, common.plot);
}

PlotRequest base_plot(const Common& common, const LoadedSpectrum& loaded,
                      const std::string& output) {
  const io::LibrarySpectrum& library = loaded.library;
  PlotRequest request;
  request.output = output;
  request.title = plot_title(loaded);
  request.subtitle = plot_details(loaded);
  const auto filled = static_cast<size_t>(std::max<int64_t>(library.filled_channels, 1));
  request.counts.assign(library.counts.begin(),
                        library.counts.begin() + static_cast<std::ptrdiff_t>(filled));
  request.first_channel = library.offset;
  request.bin_channels = library.rebin;
  request.energy_calibration = loaded.record().energy_calibration;
  if (!common.plot_range.empty()) request.range = parse_plot_range(common.plot_range);
  request.scale = common.plot_scale == "linear" ? CountScale::linear : CountScale::log;
  return request;
}

PlotPeak plot_peak_in_input_channels(const io::LibrarySpectrum& library, double centroid,
                                     int32_t left, int32_t right) {
  const auto rebin = static_cast<double>(library.rebin);
  PlotPeak peak;
  peak.centroid_ch = static_cast<double>(library.offset) + rebin * centroid + (rebin - 1.0) / 2.0;
  peak.left_ch = library.offset + library.rebin * left;
  peak.right_ch = library.offset + library.rebin * right + library.rebin - 1;
  peak.energy_kev = energy_of(library.energy_calibration, centroid);
  return peak;
}

Job spectrum_job(const Common& common, SpectrumWork work, LibraryFit fit) {
  return [&common, work = std::move(work), fit](const std::string& input, morvex::Library& lib) {
    FileResult result;
    result.file = input;
    try {
      const LoadedSpectrum loaded = load_spectrum(input, spectrum_choice(common));
      result.format = loaded.file.format;
      if (loaded.file.spectra.size() > 1) {
        result.spectrum =
            loaded.record().name.empty() ? std::to_string(loaded.index) : loaded.record().name;
        if (common.spectrum.empty())
          result.warnings.push_back(std::to_string(loaded.file.spectra.size()) +
                                    " spectra in the file; using the first, '" + result.spectrum +
                                    "' (choose with --spectrum)");
      }
      for (const std::string& w : loaded.record().warnings) result.warnings.push_back(w);
      if (fit == LibraryFit::by_frame) {
        for (const std::string& w : loaded.library.warnings) result.warnings.push_back(w);
        lib.send_spectrum(loaded.library.counts);
      }
      work(loaded, lib, result);
      result.ok = true;
    } catch (const io::ReadError& e) {
      result.error = read_error_text(e);
    } catch (const InputError& e) {
      const std::string message = e.what();
      result.error = message.rfind(input + ":", 0) == 0 ? message : input + ": " + message;
    } catch (const std::exception& e) {
      result.error = input + ": " + e.what();
    }
    return result;
  };
}

namespace {

// A result as the printing thread takes it: its text and its lines for stderr, both made on the
// worker.
struct PrintedResult {
  RenderedResult text;
  std::string diagnostics;
};

PrintedResult printed_result(const FileResult& r, const PrintOptions& print) {
  PrintedResult out;
  for (const std::string& w : r.warnings)
    out.diagnostics +=
        "morvex: warning: " + output_text(r.file, true) + ": " + output_text(w, true) + "\n";
  if (!r.ok) out.diagnostics += "morvex: error: " + output_text(r.error, true) + "\n";
  out.text = render_result(r, print);
  return out;
}

// Where a batch's results go, one at a time in input order: standard output (checked once the
// run ends), or the -o file, which appears whole or not at all: a failed input leaves an
// existing one untouched.
class ResultOutput {
 public:
  ResultOutput(const Common& common, const PrintOptions& print)
      : common_(common), printer_(print) {}

  void add(const PrintedResult& result) {
    std::cerr << result.diagnostics;
    if (!result.text.ok) ++failed_;
    ++count_;
    chunk_.clear();
    printer_.add(result.text, chunk_);
    emit();
  }

  // The exit status of the whole batch.
  int end() {
    chunk_.clear();
    printer_.end(chunk_);
    emit();
    if (!common_.output.empty()) {
      if (failed_ > 0) {
        file_.reset();
        std::cerr << "morvex: error: " << common_.output << " not written: the input failed\n";
      } else if (error_.empty()) {
        try {
          if (!file_) file_.emplace(common_.output);
          file_->commit();
        } catch (const OutputError& e) {
          error_ = e.what();
        }
      }
      if (!error_.empty()) {
        std::cerr << "morvex: error: " << error_ << "\n";
        return EXIT_BAD_INPUT;
      }
    }
    if (count_ > 1 && !common_.quiet)
      std::cerr << "morvex: " << count_ - failed_ << " succeeded, " << failed_ << " failed\n";
    return failed_ > 0 ? EXIT_BAD_INPUT : 0;
  }

 private:
  void emit() {
    if (chunk_.empty()) return;
    if (common_.output.empty()) {
      std::cout.write(chunk_.data(), static_cast<std::streamsize>(chunk_.size()));
      return;
    }
    if (failed_ > 0 || !error_.empty()) return;  // it will not be committed
    try {
      if (!file_) file_.emplace(common_.output);
      file_->write(chunk_);
    } catch (const OutputError& e) {
      error_ = e.what();
      file_.reset();
    }
  }

  const Common& common_;
  ResultPrinter printer_;
  std::optional<OutputFile> file_;
  std::string error_;  // of the output file
  std::string chunk_;
  size_t count_ = 0;
  size_t failed_ = 0;
};

PrintOptions resolved(const Common& common, PrintOptions print) {
  print.format = parse_format(common.format);
  print.headings = common.inputs.size() > 1;
  return print;
}

}  // namespace

int finish(const Common& common, const std::vector<FileResult>& results, PrintOptions print) {
  print = resolved(common, print);
  print.headings = results.size() > 1;
  ResultOutput output(common, print);
  for (const FileResult& r : results) output.add(printed_result(r, print));
  return output.end();
}

int run_spectrum_command(const Common& common, const Job& job, PrintOptions print) {
  const bool bar =
      !common.quiet && common.inputs.size() > 1 && isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
  print = resolved(common, print);
  ResultOutput output(common, print);
  run_batch<PrintedResult>(
      common.inputs.size(), common.jobs, bar,
      [&](size_t i, morvex::Library& lib) {
        return printed_result(run_job(job, common.inputs[i], lib), print);
      },
      [&](size_t, PrintedResult&& result) { output.add(result); });
  return output.end();
}

void note_spectrum(const LoadedSpectrum& loaded, FileResult& result) {
  const auto& record = loaded.record();
  if (!record.name.empty()) result.notes.emplace_back("name", record.name);
  if (!std::isnan(record.live_time_s)) result.notes.emplace_back("live_time_s", record.live_time_s);
  result.row_live_time_s = number_or_empty(record.live_time_s);
  if (!std::isnan(record.real_time_s)) result.notes.emplace_back("real_time_s", record.real_time_s);
  if (!record.start_time.empty()) result.notes.emplace_back("start_time", record.start_time);
  if (!loaded.library.energy_calibration.empty())
    result.notes.emplace_back("energy_calibration_keV", loaded.library.energy_calibration);
}

}  // namespace morvex::tool
