// morvex peaks: the zero-area-filter peak search and per-peak analysis of each input.
#include <memory>

#include "commands.hpp"

namespace morvex::tool {
namespace {

std::vector<PlotPeak> plot_peaks(const std::vector<PeakEntry>& rows,
                                 const io::LibrarySpectrum& library) {
  std::vector<PlotPeak> peaks;
  for (const PeakEntry& p : rows) {
    PlotPeak peak = plot_peak_in_input_channels(library, p.centroid, p.left_edge, p.right_edge);
    if (p.net_sigma > 0) peak.significance = p.net_area / p.net_sigma;
    peaks.push_back(peak);
  }
  return peaks;
}

}  // namespace

Subcommand add_peaks_command(CLI::App& app, Common& common) {
  auto peaks = std::make_shared<PeakOptions>();
  auto* cmd = app.add_subcommand(
      "peaks", "Zero-area-filter peak search and per-peak analysis (the library's peak())");
  add_input_options(cmd, common, true);
  cmd->add_option("--filter", peaks->filter,
                  "Filter: 0, 1, 2 = 7-, 9-, 13-point zero-area filters; 3, 4, 5 = their "
                  "second-derivative forms")
      ->check(CLI::Range(0, 5))
      ->capture_default_str();
  cmd->add_option("--first", peaks->first, "First channel searched")
      ->check(CLI::Range(0, 8191))
      ->capture_default_str();
  cmd->add_option("--last", peaks->last, "Last channel searched")
      ->check(CLI::Range(0, 8191))
      ->capture_default_str();
  cmd->add_option("--max-peaks", peaks->max_peaks, "Stop after this many peaks")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  cmd->add_option("--factor", peaks->factor,
                  "Significance: a filter response below -factor standard deviations is a peak")
      ->check(finite_range(0.01, 1000.0))
      ->capture_default_str();

  return {cmd, [&common, peaks] {
            if (peaks->first >= peaks->last) return usage_error("--first must lie below --last");
            return run_spectrum_command(
                common,
                spectrum_job(common, [&common, peaks](const LoadedSpectrum& loaded,
                                                      morvex::Library& lib, FileResult& result) {
                  const auto rows = library_peaks(lib, *peaks);
                  result.table = raw_peak_table(rows, loaded.library.energy_calibration);
                  note_spectrum(loaded, result);
                  if (const std::string out = plot_name_for(common, loaded.file.path);
                      !out.empty()) {
                    PlotRequest request = base_plot(common, loaded, out);
                    request.peaks = plot_peaks(rows, loaded.library);
                    draw_plot(request);
                  }
                }));
          }};
}

}  // namespace morvex::tool
