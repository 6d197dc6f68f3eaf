// Spectrum plots drawn with cairo straight from the data: no text of a file, a file name or an
// option ever reaches an interpreter, it is only ever drawn as glyphs. The x axis is in the input
// file's own channels, or in keV where a calibration exists; counts on a logarithmic axis by
// default; peaks marked and labelled where the labels fit; their regions shaded under the curve.
#ifndef MORVEX_TOOL_PLOT_HPP
#define MORVEX_TOOL_PLOT_HPP

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::tool {

// One row of a peak list, in the input file's channels.
struct PlotPeak {
  double centroid_ch = 0;
  int64_t left_ch = 0;  // the region, inclusive
  int64_t right_ch = 0;
  double energy_kev = std::nan("");    // labels the peak when finite
  std::string label;                   // when given, labels the peak instead
  double significance = std::nan("");  // where labels collide the highest keeps its label;
                                       // NaN ranks below any number, then by height
};

// A second curve over the same bins as the spectrum (a smoothed spectrum).
struct PlotCurve {
  std::string legend;
  std::vector<double> counts;
};

// The --range option: the x axis from lo to hi, in keV or in input channels.
struct PlotRange {
  double lo = 0;
  double hi = 0;
  bool kev = false;
};

enum class CountScale { log, linear };

// An efficiency curve with its points (morvex efficiency --plot): log-log above, the residuals
// in standard deviations below.
struct EfficiencyPlotPoint {
  double energy_kev = 0;
  double efficiency = 0;
  double sigma = 0;
  double residual = 0;   // (point - curve) in the point's standard deviations
  bool flagged = false;  // coincidence summing: drawn hollow
  bool in_fit = true;    // left out of the fit: drawn grey
};
struct EfficiencyPlotCurve {
  std::vector<double> energy_kev;  // rising
  std::vector<double> efficiency;
  std::vector<double> relative_sigma;
};
struct EfficiencyPlot {
  std::vector<EfficiencyPlotPoint> points;
  EfficiencyPlotCurve curve;
};

struct PlotRequest {
  std::string output;    // .png or .svg
  std::string title;     // drawn as text, never interpreted
  std::string subtitle;  // a line of details under the title
  // The spectrum as analysed: bin i sums input channels first_channel + bin_channels * i ..
  // first_channel + bin_channels * (i + 1) - 1.
  std::vector<double> counts;
  int64_t first_channel = 0;
  int64_t bin_channels = 1;
  std::vector<double> energy_calibration;  // keV per input channel; empty: channel axis
  std::string spectrum_legend = "spectrum";
  std::vector<PlotCurve> overlays;
  // The fitted model over the same bins (NaN outside the fitted regions): when given, a pane
  // under the spectrum, sharing its x axis, shows the residuals (counts - model) / sqrt(model).
  std::vector<double> model;
  std::vector<PlotPeak> peaks;
  std::optional<PlotRange> range;  // none: every bin
  CountScale scale = CountScale::log;
  // When given, the plot is this efficiency plot and the spectrum fields are not used.
  std::optional<EfficiencyPlot> efficiency;
};

// Whether an output name ends in .png or .svg (case-insensitive).
bool plot_extension_ok(const std::string& output);

// "out.png" with a tag: "out-TAG.png", for one plot per input of a batch.
std::string tagged_plot_name(const std::string& output, const std::string& tag);

// "LO:HI" in input channels, "LO:HIkeV" (or "LOkeV:HIkeV") in keV; LO below HI. Throws
// std::invalid_argument with the reason.
PlotRange parse_plot_range(std::string_view text);

// The image: PNG or SVG bytes, as the output's extension says. Throws std::runtime_error when
// the range cannot be drawn (keV without a calibration, outside the spectrum) or cairo fails.
std::string render_plot(const PlotRequest& request);

// Loads the plot module (plot_module.hpp) now rather than at the first plot, so that a run
// asked for plots fails before its work when the module is missing. Throws std::runtime_error
// with the reason.
void load_plot_module();

// Renders the plot and writes it to request.output whole or not at all; throws
// std::runtime_error with the reason.
void draw_plot(const PlotRequest& request);

}  // namespace morvex::tool

#endif
