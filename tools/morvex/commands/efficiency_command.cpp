// morvex efficiency: a full-energy-peak efficiency curve from spectra of certified sources,
// written to a file that `morvex activity --efficiency` reads.
#include <cmath>
#include <memory>

#include "commands.hpp"
#include "morvexcalc_analysis/activity_json.hpp"
#include "morvexcalc_analysis/energies.hpp"
#include "morvexcalc_analysis/spectrum_activity.hpp"
#include "output_file.hpp"

namespace morvex::tool {
namespace {

// Fits an efficiency curve to the spectra named in a table of sources, saves it as JSON and can
// draw it. The handler makes a single call to run_efficiency, which treats the whole table as one
// input: it calibrates, writes the file, draws the plot and lays out the result, in that order. An
// exception at any step ends as the error text of that one result instead of leaving the function,
// and finish then reports it.
struct EfficiencyRequest {
  std::string sources;
  std::string output;
  int max_degree = analysis::MAX_EFFICIENCY_DEGREE;
  bool exclude_summing = false;
  bool keep_outliers = false;
};

// Lists the points, including those left out of the fit, with the curve's value at each energy
// beside the measured one. Cells follow the column order by position.
void lay_out(const analysis::EfficiencyCurve& curve, FileResult& result) {
  result.table.columns = {{"source"},
                          {"nuclide"},
                          {"energy_keV", 2},
                          {"efficiency", 6},
                          {"efficiency_sigma", 6},
                          {"counting_pct", 2},
                          {"emission_pct", 2},
                          {"certificate_pct", 2},
                          {"decay_pct", 3},
                          {"curve", 6},
                          {"residual_sigma", 2},
                          {"summing"},
                          {"in_fit"}};
  // The uncertainty parts are stored as fractions and shown in percent: 0.015 becomes 1.5. In the
  // last column, being in the fit is tested first, so "outlier" appears only for a point that was
  // left out, and "no" covers exclusion for another reason.
  for (const analysis::EfficiencyPoint& p : curve.points)
    result.table.rows.push_back({p.source, p.nuclide, p.energy_kev, p.efficiency, p.sigma,
                                 100 * p.counting_relative, 100 * p.emission_relative,
                                 100 * p.certificate_relative, 100 * p.decay_relative,
                                 curve.efficiency(p.energy_kev), number_or_empty(p.residual),
                                 std::string(p.coincidence_summing ? "flagged" : ""),
                                 std::string(p.in_fit    ? "yes"
                                             : p.outlier ? "outlier"
                                                         : "no")});
  std::string coefficients;
  for (size_t i = 0; i < curve.coefficients.size(); ++i)
    coefficients += (i ? " " : "") + shortest(curve.coefficients[i]);
  // At the reference energy the logarithm is zero and only a_0 remains: with a_0 = -4.6 the
  // efficiency there is exp(-4.6), about 0.01.
  result.notes.emplace_back(
      "curve", "ln(eff) = sum a_i ln(E / " + shortest(curve.reference_energy_kev) + " keV)^i");
  result.notes.emplace_back("coefficients", coefficients);
  result.notes.emplace_back("degree", std::to_string(curve.degree));
  result.notes.emplace_back(
      "validity_keV", shortest(curve.energy_min_kev) + " .. " + shortest(curve.energy_max_kev));
  // A curve with as many coefficients as points has no degrees of freedom; "-" then replaces a
  // division by zero.
  result.notes.emplace_back("chi2_per_dof", curve.degrees_of_freedom > 0
                                                ? shortest(curve.chi2 / curve.degrees_of_freedom)
                                                : std::string("-"));
  const nlohmann::ordered_json fields = analysis::efficiency_json(curve);
  for (auto it = fields.begin(); it != fields.end(); ++it) result.json_fields[it.key()] = *it;
}

// Points, curve with its one-sigma band, and residuals, drawn by the plot module.
PlotRequest efficiency_plot(const analysis::EfficiencyCurve& curve, const std::string& output,
                            const std::string& sources) {
  PlotRequest request;
  request.output = output;
  request.title = "Efficiency: " + std::to_string(curve.points.size()) + " points, degree " +
                  std::to_string(curve.degree);
  request.subtitle = sources + "  (hollow: lines that sum in coincidence; grey: not in the fit)";
  EfficiencyPlot plot;
  // All points are passed on, with flags for summing and for use in the fit, so that the plot can
  // mark them instead of hiding them.
  for (const analysis::EfficiencyPoint& p : curve.points)
    plot.points.push_back(
        {p.energy_kev, p.efficiency, p.sigma, p.residual, p.coincidence_summing, p.in_fit});
  constexpr int samples = 200;
  // Sampling is even in ln(E), the variable of the polynomial, so low energies are drawn as finely
  // as high ones. Between 50 and 5000 keV the middle sample lies at 500 keV, not at 2525. The
  // lower limit must be above zero for the logarithm.
  const double lo = std::log(curve.energy_min_kev);
  const double hi = std::log(curve.energy_max_kev);
  // The <= gives 201 samples for 200 steps, so both ends of the valid range are drawn, and nothing
  // beyond them is.
  for (int i = 0; i <= samples; ++i) {
    const double e = std::exp(lo + (hi - lo) * i / samples);
    plot.curve.energy_kev.push_back(e);
    plot.curve.efficiency.push_back(curve.efficiency(e));
    plot.curve.relative_sigma.push_back(curve.relative_sigma(e));
  }
  request.efficiency = std::move(plot);
  return request;
}

// Does the whole work of the command and reports failure through the result. Notes and warnings
// gathered before an exception stay in it.
FileResult run_efficiency(const Common& common, const EfficiencyRequest& request) {
  FileResult result;
  result.file = request.sources;
  try {
    analysis::EfficiencyFitOptions options;
    options.max_degree = request.max_degree;
    options.exclude_summing = request.exclude_summing;
    // The option is phrased the other way round from the fit's setting: rejection is on unless
    // --keep-outliers is given.
    options.reject_outliers = !request.keep_outliers;
    const analysis::SourcesCalibration found =
        analysis::calibrate_from_sources(request.sources, options, common.limits, common.spectrum);
    for (const std::string& n : found.notes) result.warnings.push_back(n);
    // The curve is saved before the plot is drawn, so a failed plot marks the run as an error but
    // leaves the efficiency file in place.
    if (!request.output.empty()) {
      write_output_file(request.output, analysis::efficiency_json(found.curve).dump(2) + "\n");
      result.notes.emplace_back("efficiency_file", request.output);
    }
    if (!common.plot.empty()) {
      draw_plot(efficiency_plot(found.curve, common.plot, request.sources));
      result.notes.emplace_back("plot", common.plot);
    }
    lay_out(found.curve, result);
    // Set last, so that it is reached only when nothing above has thrown.
    result.ok = true;
  } catch (const io::ReadError& e) {
    result.error = read_error_text(e);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    // rfind from position 0 tests whether the message starts with the table's name, which keeps
    // the name from appearing twice: "cal.csv: bad row" stays, while "no points" becomes "cal.csv:
    // no points".
    result.error =
        message.rfind(request.sources, 0) == 0 ? message : request.sources + ": " + message;
  }
  return result;
}

}  // namespace

// The request holds this command's own options, while --spectrum and --plot are stored straight in
// common, where run_efficiency reads them.
Subcommand add_efficiency_command(CLI::App& app, Common& common) {
  auto request = std::make_shared<EfficiencyRequest>();
  auto* cmd = app.add_subcommand(
      "efficiency",
      "Full-energy-peak efficiency from spectra of certified sources: one point per line of each "
      "source with its uncertainty budget (counting, emission probability, certificate, decay), "
      "and ln(efficiency) as a polynomial in ln(E) whose degree the data choose (at most 5), "
      "written with its covariance and energy range for `morvex activity --efficiency`");
  cmd->add_option("--sources", request->sources,
                  "CSV of the calibration spectra: columns file,nuclide,activity_bq,"
                  "reference_date and optionally measured (start of the measurement, for files "
                  "without one), activity_uncertainty_percent and background (a background "
                  "spectrum; default: the one the file holds). Paths relative to the CSV's folder")
      ->required();
  cmd->add_option("-o,--output", request->output, "Efficiency file to write (JSON)");
  // Degree 0 is allowed and makes the efficiency the same at all energies.
  cmd->add_option("--max-degree", request->max_degree, "Highest degree the curve may take")
      ->check(CLI::Range(0, analysis::MAX_EFFICIENCY_DEGREE))
      ->capture_default_str();
  cmd->add_flag("--exclude-summing", request->exclude_summing,
                "Leave lines of nuclides that sum in coincidence (Co-60, Eu-152, Ba-133, ...) "
                "out of the fit; they are flagged either way");
  cmd->add_flag("--keep-outliers", request->keep_outliers,
                "Keep points more than 5 of their standard deviations off the curve in the fit "
                "(by default the worst are left out, a quarter of the points at most)");
  cmd->add_option("--spectrum", common.spectrum,
                  "Spectrum of files that hold several (index from 0 or name); default: the first");
  cmd->add_option("--plot", common.plot,
                  "Draw the points with their uncertainties, the curve with its one-sigma band and "
                  "the residuals to FILE.png or FILE.svg")
      ->type_name("FILE")
      ->check([](const std::string& path) {
        // CLI11 takes an empty string from a check as success and other text as the error to show,
        // so a wrong extension is refused during parsing, before any fit.
        return plot_extension_ok(path) ? std::string() : "the plot file must end in .png or .svg";
      });
  add_output_options(cmd, common);
  add_max_file_size_option(cmd, common.limits);
  return {cmd, [&common, request] {
            // There is one result however many spectra the table names, hence the list of one.
            return finish(common, {run_efficiency(common, *request)}, PrintOptions{});
          }};
}

}  // namespace morvex::tool
