// morvex: the command-line host of morvexcalc. Reads spectrum files, runs the library's
// routines through morvex::Library instances, and prints tables and draws plots. Each
// subcommand lives in commands/; this file only builds the parser and runs the one chosen.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string_view>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "commands/commands.hpp"

namespace {

// Whatever went to standard output must have reached it: a full disk or a closed descriptor is
// a failure of the run, not a silent loss.
int with_output_checked(int status) {
  std::cout.flush();
  const bool lost = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout);
  const int error = errno;
  if (!lost && std::fclose(stdout) == 0) return status;
  std::cerr << "morvex: error: cannot write standard output: "
            << std::strerror(lost ? error : errno) << "\n";
  return status == 0 ? morvex::tool::EXIT_BAD_INPUT : status;
}

int run(int argc, char** argv) {
  using namespace morvex::tool;
  CLI::App app{
      "morvex: peak search, regions, smoothing, centroids and fits on spectrum files, with the "
      "morvexcalc library.\nSpectra fill the library's 8192 channels; see --rebin and --offset "
      "for longer ones.\nExit status: 0 success, 1 bad input (any file), 2 bad usage."};
  app.require_subcommand(1, 1);
  app.set_version_flag("--version", std::string("morvex ") + MORVEX_VERSION);
  Common common;

  // A run names its subcommand first, and only that one's options are built: the parser of all
  // thirteen costs a one-file run a good part of its time. Anything else (--help, --version, a
  // misspelt name, nothing) gets all of them, so help lists them and errors read as always.
  struct Registration {
    std::string_view name;
    Subcommand (*add)(CLI::App&, Common&);
  };
  static constexpr Registration registrations[] = {
      {"peaks", add_peaks_command},         {"roi", add_roi_command},
      {"smooth", add_smooth_command},       {"derivative", add_derivative_command},
      {"centroid", add_centroid_command},   {"fit", add_fit_command},
      {"info", add_info_command},           {"convert", add_convert_command},
      {"calibrate", add_calibrate_command}, {"identify", add_identify_command},
      {"report", add_report_command},       {"efficiency", add_efficiency_command},
      {"activity", add_activity_command},
  };
  const std::string_view chosen = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  const bool named = std::any_of(std::begin(registrations), std::end(registrations),
                                 [&](const Registration& r) { return r.name == chosen; });
  std::vector<Subcommand> subcommands;
  for (const Registration& r : registrations)
    if (!named || r.name == chosen) subcommands.push_back(r.add(app, common));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : EXIT_BAD_USAGE;
  }
  if (!common.output.empty() && common.inputs.size() > 1)
    return usage_error("--output takes one input file");
  name_plots(common);
  if (!common.plot.empty()) load_plot_module();

  for (const Subcommand& sub : subcommands)
    if (*sub.app) return sub.run();
  return EXIT_BAD_USAGE;
}

#if defined(__GLIBC__)
// Free memory at the top of the heap kept for the next file, and the room the heap grows by.
constexpr int TRIM_THRESHOLD_BYTES = 32 << 20;
constexpr int TOP_PAD_BYTES = 1 << 20;
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // A batch works file after file through the same few hundred kilobytes of peak list: freed at
  // the top of the heap, glibc would hand them back to the system after each file and fault
  // them in again for the next. Kept, up to a bound, they are used again.
  mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES);
  mallopt(M_TOP_PAD, TOP_PAD_BYTES);
#endif
  int status = morvex::tool::EXIT_BAD_INPUT;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    // Each input's failure is caught where it happens; this is for the run as a whole (no
    // memory left for the results, say), which still ends with a message, not an abort.
    std::cerr << "morvex: error: " << morvex::tool::output_text(e.what(), true) << "\n";
  } catch (...) {
    std::cerr << "morvex: error: failed with an unknown error\n";
  }
  return with_output_checked(status);
}
