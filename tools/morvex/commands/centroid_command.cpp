// morvex centroid: the four centroid estimators at a channel or energy.
#include <memory>
#include <optional>

#include "commands.hpp"

namespace morvex::tool {

Subcommand add_centroid_command(CLI::App& app, Common& common) {
  struct Target {
    std::optional<int32_t> channel;
    std::optional<double> energy;
  };
  auto target = std::make_shared<Target>();
  auto* cmd =
      app.add_subcommand("centroid", "The four centroid estimators (peakfch()) at a channel");
  add_input_options(cmd, common, false);
  auto* channel = cmd->add_option("--channel", target->channel, "Channel of the peak")
                      ->check(CLI::Range(2, 8188));
  auto* energy = cmd->add_option("--energy", target->energy, "Energy of the peak, keV")
                     ->check(finite_number());
  channel->excludes(energy);

  return {cmd, [&common, target] {
            if (!target->channel && !target->energy)
              return usage_error("centroid needs --channel or --energy");
            return run_spectrum_command(
                common, spectrum_job(common, [target](const LoadedSpectrum& loaded,
                                                      morvex::Library& lib, FileResult& result) {
                  const auto& cal = loaded.library.energy_calibration;
                  const int32_t ch = target_channel(target->channel, target->energy, cal);
                  // The estimators read two channels on either side.
                  if (ch < 2 || ch > 8188)
                    throw InputError("channel " + std::to_string(ch) + " lies outside 2..8188");
                  result.table = centroid_table(lib, ch, cal);
                  note_spectrum(loaded, result);
                }));
          }};
}

}  // namespace morvex::tool
