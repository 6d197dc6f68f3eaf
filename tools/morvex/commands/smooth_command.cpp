// morvex smooth: the smoothed spectrum, as channel/counts text or CSV that morvex reads back.
#include <memory>

#include "commands.hpp"

namespace morvex::tool {

Subcommand add_smooth_command(CLI::App& app, Common& common) {
  auto smooth = std::make_shared<SmoothOptions>();
  auto* cmd = app.add_subcommand("smooth",
                                 "Smoothed spectrum (smooth()), written as channel/counts text or "
                                 "CSV that morvex reads back");
  add_input_options(cmd, common, true);
  cmd->add_option("--type", smooth->type,
                  "0 = Savitzky-Golay, 1 = near-Gaussian (widths 5, 7, 9), 2 = fixed 5-point "
                  "kernel 1,1,3,2,2 (moves peaks a third of a channel down, as documented)")
      ->check(CLI::Range(0, 2))
      ->capture_default_str();
  cmd->add_option("--width", smooth->width, "Window width, channels")
      ->check(CLI::Range(2, 8191))
      ->capture_default_str();
  cmd->add_option("--last", smooth->last, "Last channel smoothed and written")
      ->check(CLI::Range(2, 8191))
      ->capture_default_str();
  cmd->add_option("-o,--output", common.output, "Write to FILE instead of standard output");

  return {cmd, [&common, smooth] {
            if ((smooth->type == 0 || smooth->type == 1) && smooth->width != 5 &&
                smooth->width != 7 && smooth->width != 9)
              return usage_error("--type 0 and 1 take --width 5, 7 or 9");
            if (smooth->width > smooth->last) return usage_error("--width must not exceed --last");
            PrintOptions print;
            print.file_column = false;
            return run_spectrum_command(
                common,
                spectrum_job(
                    common,
                    [&common, smooth](const LoadedSpectrum& loaded, morvex::Library& lib,
                                      FileResult& result) {
                      lib.smooth(smooth->type, smooth->width, smooth->last);
                      result.table = spectrum_table(lib, smooth->last, true);
                      result.notes.emplace_back("source", loaded.file.path);
                      note_spectrum(loaded, result);
                      // The rows are a spectrum (channel, counts) that reads back as one; its
                      // live time is a note, as in any spectrum file, not a column.
                      result.row_live_time_s.reset();
                      const std::string out = plot_name_for(common, loaded.file.path);
                      if (out.empty()) return;
                      PlotRequest request = base_plot(common, loaded, out);
                      PlotCurve smoothed{"smoothed (type " + std::to_string(smooth->type) +
                                             ", width " + std::to_string(smooth->width) + ")",
                                         {}};
                      for (size_t ch = 0; ch < request.counts.size(); ++ch)
                        smoothed.counts.push_back(static_cast<int32_t>(ch) <= smooth->last
                                                      ? lib.getCalcspc(static_cast<int32_t>(ch))
                                                      : std::nan(""));
                      request.overlays.push_back(std::move(smoothed));
                      draw_plot(request);
                    }),
                print);
          }};
}

}  // namespace morvex::tool
