// morvex roi: the region of interest, areas and width of the peak near a channel or energy.
#include <algorithm>
#include <memory>

#include "commands.hpp"

namespace morvex::tool {

Subcommand add_roi_command(CLI::App& app, Common& common) {
  auto roi = std::make_shared<RoiOptions>();
  auto* cmd = app.add_subcommand(
      "roi", "Region of interest, areas and width of the peak near a channel (aroi())");
  add_input_options(cmd, common, true);
  auto* channel = cmd->add_option("--channel", roi->channel, "Channel near the peak");
  auto* energy = cmd->add_option("--energy", roi->energy_kev, "Energy near the peak, keV")
                     ->check(finite_number());
  channel->excludes(energy);
  cmd->add_option("--window", roi->window, "Search half-width and walk step, channels")
      ->check(CLI::Range(0, 1000))
      ->capture_default_str();
  cmd->add_option("--last", roi->last, "Upper channel limit of the search")
      ->check(CLI::Range(11, 8191))
      ->capture_default_str();

  return {
      cmd, [&common, roi] {
        if (!roi->channel && !roi->energy_kev)
          return usage_error("roi needs --channel or --energy");
        // The bounds that keep the region's windows inside the spectrum.
        const int32_t lo = 2 * roi->window + 5;
        const int32_t hi = 8186 - 2 * roi->window;
        auto in_bounds = [lo, hi](int32_t ch) { return ch >= lo && ch <= hi; };
        if (roi->channel && !in_bounds(*roi->channel))
          return usage_error("--channel must lie in " + std::to_string(lo) + ".." +
                             std::to_string(hi) + " for --window " + std::to_string(roi->window));
        return run_spectrum_command(
            common, spectrum_job(common, [&common, roi, lo, hi, in_bounds](
                                             const LoadedSpectrum& loaded, morvex::Library& lib,
                                             FileResult& result) {
              const auto& cal = loaded.library.energy_calibration;
              const int32_t ch = target_channel(roi->channel, roi->energy_kev, cal);
              if (!in_bounds(ch))
                throw InputError("energy " + shortest(*roi->energy_kev) + " keV is channel " +
                                 std::to_string(ch) + ", outside " + std::to_string(lo) + ".." +
                                 std::to_string(hi) + " for --window " +
                                 std::to_string(roi->window));
              const auto region = lib.aroi(roi->window, ch, roi->last);
              result.table = roi_table(region, cal);
              note_spectrum(loaded, result);
              if (const std::string out = plot_name_for(common, loaded.file.path); !out.empty()) {
                PlotRequest request = base_plot(common, loaded, out);
                request.peaks = {plot_peak_in_input_channels(
                    loaded.library, static_cast<double>(region.peak_channel), region.left,
                    region.right)};
                // Unless --range says otherwise: the region and as much again on either side,
                // at least 40 library channels.
                if (!request.range) {
                  const int32_t margin = std::max(region.right - region.left, 40);
                  const PlotPeak shown = plot_peak_in_input_channels(
                      loaded.library, 0, region.left - margin, region.right + margin);
                  request.range = PlotRange{static_cast<double>(shown.left_ch),
                                            static_cast<double>(shown.right_ch), false};
                }
                draw_plot(request);
              }
            }));
      }};
}

}  // namespace morvex::tool
