// morvex info: what a file holds, without fitting it into the library.
#include "commands.hpp"

namespace morvex::tool {

Subcommand add_info_command(CLI::App& app, Common& common) {
  auto* cmd = app.add_subcommand(
      "info", "What a file holds: format, spectra, channels, times, calibration");
  add_input_options(cmd, common, false);

  return {
      cmd, [&common] {
        return run_spectrum_command(common, [&common](const std::string& input, morvex::Library&) {
          FileResult result;
          result.file = input;
          try {
            const io::SpectrumFile file = io::read_spectrum_file(input, common.limits);
            result.format = file.format;
            result.notes.emplace_back("format", file.format);
            result.table = info_table(file, {common.rebin, common.offset});
            for (size_t i = 0; i < file.spectra.size(); ++i)
              for (const std::string& w : file.spectra[i].warnings)
                result.warnings.push_back(
                    (file.spectra.size() > 1 ? "spectrum " + std::to_string(i) + ": " : "") + w);
            result.ok = true;
          } catch (const io::ReadError& e) {
            result.error = read_error_text(e);
          }
          return result;
        });
      }};
}

}  // namespace morvex::tool
