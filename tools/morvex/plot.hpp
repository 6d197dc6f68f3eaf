// Spectrum plots drawn by gnuplot: a logarithmic count axis, energies in keV where calibrated,
// peaks marked and numbered, their regions shaded.
#ifndef MORVEX_TOOL_PLOT_HPP
#define MORVEX_TOOL_PLOT_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace morvex::tool {

struct PlotPeak {
  double centroid_ch = 0;
  int32_t left_ch = 0;
  int32_t right_ch = 0;
};

struct PlotRequest {
  std::string output;  // .png or .svg
  std::string title;
  std::vector<int32_t> counts;             // the library's channels
  int32_t channels = 0;                    // channels that hold data, from 0
  int32_t first_drawn = 0;                 // the channels drawn: first_drawn..last_drawn,
  int32_t last_drawn = -1;                 // or 0..channels - 1 when last_drawn < first_drawn
  std::vector<double> energy_calibration;  // empty: the x axis is in channels
  std::vector<PlotPeak> peaks;
  std::vector<int32_t> overlay;  // a second curve (a smoothed spectrum), empty for none
  std::string overlay_title;
};

// Whether an output name ends in .png or .svg (case-insensitive).
bool plot_extension_ok(const std::string& output);

// "out.png" with a tag: "out-TAG.png", for one plot per input of a batch.
std::string tagged_plot_name(const std::string& output, const std::string& tag);

// Runs gnuplot; throws std::runtime_error with gnuplot's message when it fails or is missing.
void draw_plot(const PlotRequest& request);

}  // namespace morvex::tool

#endif
