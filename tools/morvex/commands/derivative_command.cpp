// morvex derivative: the derivative peak search, channels where the smoothed first derivative
// stops rising.
#include <memory>

#include "commands.hpp"
#include "morvexcalc_io/channel_fit.hpp"

namespace morvex::tool {

Subcommand add_derivative_command(CLI::App& app, Common& common) {
  auto derivative = std::make_shared<DerivativeOptions>();
  auto* cmd = app.add_subcommand("derivative",
                                 "Derivative peak search (naipeak()): channels where the smoothed "
                                 "first derivative stops rising");
  add_input_options(cmd, common, false);
  cmd->add_option("--window", derivative->window, "Derivative window, channels")
      ->check(CLI::Range(2, 200))
      ->capture_default_str();
  cmd->add_option("--min-run", derivative->min_run, "A rise must last more than this many channels")
      ->check(CLI::Range(int64_t{0}, morvex::io::LIBRARY_CHANNELS - 1))
      ->capture_default_str();
  cmd->add_option("--start", derivative->start, "First channel examined")
      ->check(CLI::Range(int64_t{0}, morvex::io::LIBRARY_CHANNELS - 1))
      ->capture_default_str();
  cmd->add_option("--stop", derivative->stop, "Channel after the last examined")
      ->check(CLI::Range(int64_t{1}, morvex::io::LIBRARY_CHANNELS))
      ->capture_default_str();

  return {cmd, [&common, derivative] {
            const DerivativeOptions& d = *derivative;
            if (d.start >= d.stop) return usage_error("--start must lie below --stop");
            return run_spectrum_command(
                common,
                spectrum_job(common, [derivative](const LoadedSpectrum& loaded,
                                                  morvex::Library& lib, FileResult& result) {
                  const DerivativeOptions& o = *derivative;
                  std::vector<int32_t> found(
                      static_cast<size_t>(morvex::naipeak_capacity(o.min_run, o.start, o.stop)));
                  const int32_t n = lib.naipeak(o.window, o.min_run, o.start, o.stop, found);
                  found.resize(static_cast<size_t>(n));
                  result.table = derivative_table(lib, found, loaded.library.energy_calibration);
                  note_spectrum(loaded, result);
                }));
          }};
}

}  // namespace morvex::tool
