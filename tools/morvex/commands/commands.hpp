// One registration function per subcommand, in the order `morvex --help` lists them.
#ifndef MORVEX_TOOL_COMMANDS_HPP
#define MORVEX_TOOL_COMMANDS_HPP

#include "command_line.hpp"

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

}  // namespace morvex::tool

#endif
