// What every subcommand shares: the input and output options, the frame that loads each input
// into a worker's library, and the printing of a batch's results with its exit status.
#ifndef MORVEX_TOOL_COMMAND_LINE_HPP
#define MORVEX_TOOL_COMMAND_LINE_HPP

#include <CLI/CLI.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "analysis.hpp"
#include "batch.hpp"
#include "morvexcalc_analysis/option_rules.hpp"
#include "plot.hpp"

namespace morvex::tool {

constexpr int EXIT_BAD_INPUT = 1;
constexpr int EXIT_BAD_USAGE = 2;
// Bounds of -j and --max-file-size.
constexpr int64_t MAX_JOBS = analysis::THREADS_HIGHEST;
constexpr uint64_t MAX_FILE_SIZE = uint64_t{1} << 40;

// The options that the subcommands share, filled in by the command-line parser.
struct Common {
  std::vector<std::string> inputs;
  std::string format = "table";
  std::string spectrum;
  int64_t rebin = 0;
  int64_t offset = 0;
  unsigned jobs = 0;
  bool quiet = false;
  io::ReadLimits limits;
  std::string plot;
  std::string plot_range;          // --range, checked by parse_plot_range()
  std::string plot_scale = "log";  // --plot-scale log|linear
  std::string output;
  std::map<std::string, std::string> plot_names;  // input -> its plot in a batch (name_plots)
  // Energies: --calibration (coefficients or a calibration file), --file-calibration (one of
  // the file's own), --background (a background spectrum file).
  std::string calibration;
  std::string file_calibration;
  std::string background;
  bool no_background = false;  // --no-background: the file's own background is not used
};

// A subcommand registered on the application: its parser node, and what runs when it is chosen
// (returning the exit status). Its options live in the closure.
struct Subcommand {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

// Checks of numeric options that refuse what a plain conversion lets through: NaN, which passes
// every range comparison, and integers past 64 bits, which conversion would clamp.
CLI::Validator integer_range(int64_t lo, int64_t hi);
CLI::Validator finite_range(double lo, double hi);
CLI::Validator finite_number();

void add_output_options(CLI::App* app, Common& common);
// --max-file-size: the readers' limits for the inputs, scaled to the byte limit given.
void add_max_file_size_option(CLI::App* app, io::ReadLimits& limits);
// --calibration and --file-calibration, which every subcommand that reads spectra takes.
void add_calibration_options(CLI::App* app, Common& common);
void add_input_options(CLI::App* app, Common& common, bool with_plot);

// A reader's message for one input, saying which option raises the limit it names, if any.
std::string read_error_text(const io::ReadError& e);

// Prints the message as a usage error and gives the matching exit status.
int usage_error(const std::string& message);

// The plot file of one input: the name given, or one per input in a batch.
std::string plot_name_for(const Common& common, const std::string& input);
// One output file per input of a batch, from one name given: NAME-<input name>, and for inputs of
// the same name -2, -3, ... (the same path given twice keeps one). Empty for a single input.
std::map<std::string, std::string> batch_file_names(const std::vector<std::string>& inputs,
                                                    const std::string& name);
// Gives each input of a batch a plot file of its own, once the options are parsed.
void name_plots(Common& common);
// The plot of a loaded spectrum as analysed (its library channels, drawn over the input
// file's channels), with the plot options.
PlotRequest base_plot(const Common& common, const LoadedSpectrum& loaded,
                      const std::string& output);

// A peak given in library channels, as the plot takes it: in the input file's channels. Library
// channel c sums input channels offset + rebin c .. offset + rebin c + rebin - 1, so a
// fractional centroid x lies at offset + rebin x + (rebin - 1) / 2.
PlotPeak plot_peak_in_input_channels(const io::LibrarySpectrum& library, double centroid,
                                     int32_t left, int32_t right);

// The work of a spectrum subcommand on one loaded input, with the input in the worker's library.
using SpectrumWork =
    std::function<void(const LoadedSpectrum& loaded, morvex::Library& lib, FileResult& result)>;

// Who fits the spectrum into the library's channels: the frame (with --rebin and --offset), or
// the work itself (the peak list chooses its own summing), in which case the frame's fit and
// its warnings are not used.
enum class LibraryFit { by_frame, by_work };

// What the input options choose for one input: spectrum, channel fit and calibration. Throws
// analysis::CalibrationError for a --calibration that is neither coefficients nor a readable file.
SpectrumChoice spectrum_choice(const Common& common);

// Shared frame of every spectrum subcommand: load, fit, hand the library over, and turn any
// failure into the input's error message.
Job spectrum_job(const Common& common, SpectrumWork work, LibraryFit fit = LibraryFit::by_frame);

// Prints warnings, errors and the results; the exit status of the whole batch.
int finish(const Common& common, const std::vector<FileResult>& results, PrintOptions print);
int run_spectrum_command(const Common& common, const Job& job, PrintOptions print = {});

// The record's name, times and calibration as notes beside its table.
void note_spectrum(const LoadedSpectrum& loaded, FileResult& result);

}  // namespace morvex::tool

#endif
