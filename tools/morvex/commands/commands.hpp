// One registration function per subcommand, in the order `morvex --help` lists them.
#ifndef MORVEX_TOOL_COMMANDS_HPP
#define MORVEX_TOOL_COMMANDS_HPP

#include <cstdint>
#include <optional>
#include <string>

#include "command_line.hpp"
#include "energies_input.hpp"
#include "morvexcalc_analysis/peak_list.hpp"

namespace morvex::tool {

Subcommand add_peaks_command(CLI::App& app, Common& common);
Subcommand add_roi_command(CLI::App& app, Common& common);
Subcommand add_smooth_command(CLI::App& app, Common& common);
Subcommand add_derivative_command(CLI::App& app, Common& common);
Subcommand add_centroid_command(CLI::App& app, Common& common);
Subcommand add_fit_command(CLI::App& app, Common& common);
Subcommand add_info_command(CLI::App& app, Common& common);
Subcommand add_convert_command(CLI::App& app, Common& common);
Subcommand add_calibrate_command(CLI::App& app, Common& common);
Subcommand add_identify_command(CLI::App& app, Common& common);
Subcommand add_efficiency_command(CLI::App& app, Common& common);
Subcommand add_activity_command(CLI::App& app, Common& common);
Subcommand add_report_command(CLI::App& app, Common& common);

// What the peak list's options choose (`morvex peaks`, `morvex report`).
struct PeakListChoice {
  std::optional<int32_t> filter;
  std::optional<int64_t> first;
  std::optional<int64_t> last;
  std::optional<double> fwhm;
  double factor = analysis::PeakListOptions{}.factor;
  double detection_sigma = analysis::PeakListOptions{}.detection_sigma;
  bool no_fit = false;  // --no-fit: the summed peak list alone
};

// The peak list of one loaded input as `morvex peaks` gives it: its rows, rejected entries,
// notes and warnings into result, drawn to plot when that names a file. Returns the list and the
// background taken off it, if one was.
CorrectedPeakList peak_list(const Common& common, const PeakListChoice& options,
                            const LoadedSpectrum& loaded, morvex::Library& lib, FileResult& result,
                            const std::string& plot);

}  // namespace morvex::tool

#endif
