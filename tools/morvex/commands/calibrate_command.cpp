// morvex calibrate: an energy calibration from known lines, found without knowing the gain, and
// written to a file that --calibration reuses.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include "commands.hpp"
#include "morvexcalc_analysis/energies.hpp"
#include "morvexcalc_analysis/energies_json.hpp"
#include "output_file.hpp"

namespace morvex::tool {
namespace {

struct CalibrateRequest {
  // As given: comma-separated lists.
  std::string lines;
  std::string sources;
  int degree = 1;
  double factor = 4.0;
  std::string write;
  std::map<std::string, std::string> batch_names;  // input -> its calibration file in a batch
};

// The items of a comma-separated list, blanks around them dropped, empty items skipped.
std::vector<std::string> comma_separated(const std::string& list) {
  std::vector<std::string> items;
  {
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      std::string item = list.substr(start, end - start);
      const size_t first = item.find_first_not_of(" \t");
      const size_t last = item.find_last_not_of(" \t");
      if (first != std::string::npos) items.push_back(item.substr(first, last - first + 1));
      start = end + 1;
    }
  }
  return items;
}

std::optional<double> energy_of(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !(value > 0) ||
      !std::isfinite(value))
    return std::nullopt;
  return value;
}

// The calibration file of one input, written only when --write is given: the name as given for
// one input; in a batch, tagged with the input's name (name_plots' rule: the next inputs of one
// name get -2, -3, ..., so that no two inputs write one file).
std::string calibration_file_for(const CalibrateRequest& request, const Common& common,
                                 const std::string& input) {
  if (request.write.empty()) return {};
  if (common.inputs.size() == 1) return request.write;
  return request.batch_names.at(input);
}

std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

void lay_out(const analysis::CalibrationResult& r, const std::string& file, FileResult& result) {
  const auto& c = r.calibration;
  std::string text;
  for (size_t i = 0; i < c.coefficients.size(); ++i) {
    text += (i ? "  " : "") + std::string("a") + std::to_string(i) + " = " +
            shortest(c.coefficients[i]);
    if (i < c.sigmas.size() && std::isfinite(c.sigmas[i])) text += " +- " + shortest(c.sigmas[i]);
  }
  result.notes.emplace_back("calibration_keV", text + "  (keV = a0 + a1 ch + ..., input channels)");
  result.notes.emplace_back("degree", std::to_string(r.degree));
  result.notes.emplace_back("gain_keV_per_ch",
                            shortest(r.gain_kev_per_ch) +
                                (r.degree == 1 ? "  (slope of the fitted line, over channels "
                                               : "  (mean slope over channels ") +
                                one_decimal(r.gain_from_ch) + " to " + one_decimal(r.gain_to_ch) +
                                ")");
  result.notes.emplace_back("gain_through_origin_keV_per_ch",
                            shortest(r.gain_through_origin_kev_per_ch) +
                                "  (keV / channel fitted with no offset, for comparison)");
  result.notes.emplace_back("matched_lines", std::to_string(r.matched.size()));
  result.notes.emplace_back("reduced_chi2", std::isnan(r.fit.reduced_chi2)
                                                ? std::string("-")
                                                : shortest(r.fit.reduced_chi2));
  result.notes.emplace_back("rms_residual_fwhm", shortest(r.rms_residual_fwhm));
  for (const std::string& n : r.notes) result.warnings.push_back(n);
  if (!r.rejected.empty())
    result.notes.emplace_back("rejected_candidates", std::to_string(r.rejected.size()) + ": " +
                                                         analysis::refusal_text(r.rejected));
  if (!file.empty()) result.notes.emplace_back("calibration_file", file);

  result.table.columns = {{"line"},           {"nuclide"},       {"energy_keV", 3},
                          {"centroid_ch", 2}, {"fitted_keV", 3}, {"residual_keV", 3}};
  for (const auto& m : r.matched)
    result.table.rows.push_back({std::string("matched"),
                                 m.line.nuclide.empty() ? Cell{} : Cell{m.line.nuclide},
                                 m.energy_kev, m.channel, m.fitted_kev, m.residual_kev});
  for (const auto& l : r.unmatched)
    result.table.rows.push_back({std::string("unmatched"),
                                 l.nuclide.empty() ? Cell{} : Cell{l.nuclide}, l.energy_kev, Cell{},
                                 Cell{}, Cell{}});
  // Where the peak list was fitted: whose centroid each matched line's peak gave.
  if (!r.matched.empty() && !r.matched.front().values_from.empty()) {
    result.table.columns.push_back({"centroid_from"});
    for (size_t i = 0; i < result.table.rows.size(); ++i)
      result.table.rows[i].push_back(i < r.matched.size() ? Cell{r.matched[i].values_from}
                                                          : Cell{});
  }
  const nlohmann::ordered_json fields = analysis::calibration_json(r);
  for (auto it = fields.begin(); it != fields.end(); ++it) result.json_fields[it.key()] = *it;
  if (!file.empty()) result.json_fields["calibration_file"] = file;
}

}  // namespace

Subcommand add_calibrate_command(CLI::App& app, Common& common) {
  auto request = std::make_shared<CalibrateRequest>();
  auto* cmd = app.add_subcommand(
      "calibrate",
      "Energy calibration from known lines: finds the peaks, matches them to the lines without "
      "knowing the gain, fits keV against channel (fitdim()), and with --write saves it for "
      "--calibration. A solution is accepted only when its residuals are consistent with the "
      "peaks' widths and it puts no strong line of the named sources where the spectrum shows "
      "none; when none is, it refuses (exit 1) and lists the best candidates. The gain it "
      "reports (gain_keV_per_ch) is the slope of the fitted line (for a quadratic, its mean "
      "slope from the lowest to the highest matched line); gain_through_origin_keV_per_ch is "
      "keV / channel fitted with no offset, for comparison with programs that fit a gain "
      "alone");
  add_input_options(cmd, common, false);
  auto* lines_option =
      cmd->add_option("--lines", request->lines, "Known line energies E1,E2,... (keV)");
  auto* sources_option =
      cmd->add_option("--source", request->sources,
                      "Nuclides or decay series whose lines are in the spectrum (Ba-133,Cs-137; "
                      "U-238 and Th-232 stand for their whole series), from the line library");
  lines_option->excludes(sources_option);
  cmd->add_option("--degree", request->degree, "Polynomial degree, 1 or 2")
      ->check(CLI::Range(1, 2))
      ->capture_default_str();
  cmd->add_option("--factor", request->factor, "Peak search significance, in standard deviations")
      ->check(CLI::Range(0.01, 1000.0))
      ->capture_default_str();
  cmd->add_option("--write", request->write,
                  "Calibration file to write (for --calibration); nothing is written without it. "
                  "In a batch, one file per input: PATH-<input name>.json, -2, -3, ... for "
                  "inputs of the same name");

  return {cmd, [&common, request] {
            if (request->lines.empty() && request->sources.empty())
              return usage_error("calibrate needs --lines E1,E2,... or --source NUCLIDE[,...]");
            std::vector<analysis::ReferenceLine> lines;
            try {
              const std::vector<std::string> names = comma_separated(request->sources);
              if (!names.empty())
                lines = analysis::lines_of_sources(analysis::line_library(), names);
            } catch (const analysis::LineLibraryError& e) {
              return usage_error(e.what());
            }
            for (const std::string& text : comma_separated(request->lines)) {
              const auto e = energy_of(text);
              if (!e) return usage_error("--lines: '" + text + "' is not a positive energy in keV");
              lines.push_back({*e, 0.0, "", ""});
            }
            if (lines.size() < 2) return usage_error("calibrate needs at least two known lines");
            if (lines.size() > 1000) return usage_error("calibrate takes at most 1000 known lines");
            request->batch_names = batch_file_names(common.inputs, request->write);
            return run_spectrum_command(
                common, spectrum_job(common, [&common, request, lines](const LoadedSpectrum& loaded,
                                                                       morvex::Library& lib,
                                                                       FileResult& result) {
                  analysis::CalibrationOptions options;
                  options.degree = request->degree;
                  analysis::PeakListOptions peak_options;
                  peak_options.rebin = common.rebin;
                  peak_options.offset = common.offset;
                  peak_options.factor = request->factor;
                  analysis::SpectrumCalibration found;
                  try {
                    found = analysis::calibrate_spectrum(lib, loaded.record(), lines, options,
                                                         peak_options);
                  } catch (const analysis::CalibrationError& e) {
                    throw InputError(e.what());
                  }
                  note_spectrum(loaded, result);
                  const std::string file = calibration_file_for(*request, common, loaded.file.path);
                  analysis::CalibrationProvenance provenance{loaded.file.path, {}};
                  for (const auto& m : found.result.matched)
                    provenance.points.emplace_back(m.channel, m.energy_kev);
                  if (!file.empty())
                    write_output_file(file, analysis::calibration_file_text(
                                                found.result.calibration, provenance));
                  lay_out(found.result, file, result);
                }));
          }};
}

}  // namespace morvex::tool
