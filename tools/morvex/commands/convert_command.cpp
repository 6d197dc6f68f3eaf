// morvex convert: one spectrum of a file written as .Spe, N42-2011 XML or CSV, with its counts
// as read (no fitting into the library's channels), times, calibration, start time and name.
#include <iostream>
#include <memory>

#include "commands.hpp"
#include "morvexcalc_io/spectrum_writer.hpp"
#include "output_file.hpp"

namespace morvex::tool {

namespace {

struct ConvertOptions {
  std::string input;
  std::string output;
  std::string to;
  std::string spectrum;
  io::ReadLimits limits;
};

}  // namespace

Subcommand add_convert_command(CLI::App& app, Common&) {
  auto options = std::make_shared<ConvertOptions>();
  auto* cmd = app.add_subcommand(
      "convert",
      "Write a spectrum to another format: IAEA/ORTEC .Spe, N42-2011 XML or CSV, keeping the "
      "counts as read, the live and real times, the energy calibration, start time and name");
  cmd->add_option("file", options->input, "Spectrum file in any format morvex reads")->required();
  add_max_file_size_option(cmd, options->limits);
  cmd->add_option("-o,--output", options->output,
                  "File to write; its extension (.spe, .n42 or .xml, .csv) gives the format "
                  "unless --to does. Written to a temporary file first, then renamed")
      ->required();
  cmd->add_option("--to", options->to, "Output format, whatever the file is called")
      ->check(CLI::IsMember({"spe", "n42", "csv"}));
  cmd->add_option("--spectrum", options->spectrum,
                  "Spectrum of a file that holds several: its index from 0, its name, or 'sum' "
                  "(default: the first)");

  return {cmd, [options] {
            const auto format =
                io::output_format_named(options->to.empty() ? options->output : options->to);
            if (!format)
              return usage_error("cannot tell the output format from '" + options->output +
                                 "': name it .spe, .n42, .xml or .csv, or give --to");
            try {
              io::SpectrumFile file = io::read_spectrum_file(options->input, options->limits);
              if (file.spectra.size() > 1 && options->spectrum.empty())
                std::cerr << "morvex: warning: " << options->input << ": " << file.spectra.size()
                          << " spectra in the file; writing the first (choose with --spectrum)\n";
              const size_t index = select_spectrum(file, options->spectrum, options->input);
              for (const std::string& w : file.spectra[index].warnings)
                std::cerr << "morvex: warning: " << options->input << ": " << w << "\n";
              const io::SpectrumRecord& record = file.spectra[index];
              if (record.counts.empty())
                throw io::WriteError(options->output + ": the spectrum has no channels");
              // Written as every other output of the tool is, so that links, devices and
              // dangling links are treated alike whatever the subcommand.
              write_output_file(options->output, io::format_spectrum(record, *format));
            } catch (const io::ReadError& e) {
              std::cerr << "morvex: error: " << output_text(read_error_text(e), true) << "\n";
              return EXIT_BAD_INPUT;
            } catch (const std::exception& e) {  // no sum, write error
              std::cerr << "morvex: error: " << e.what() << "\n";
              return EXIT_BAD_INPUT;
            }
            return 0;
          }};
}

}  // namespace morvex::tool
