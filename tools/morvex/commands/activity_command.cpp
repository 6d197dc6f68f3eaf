// morvex activity: the activities of a spectrum's nuclides with an efficiency curve, with their
// uncertainty budgets, decision thresholds and detection limits.
#include <memory>
#include <optional>

#include "commands.hpp"
#include "energies_input.hpp"
#include "morvexcalc_analysis/activity_json.hpp"
#include "morvexcalc_analysis/energies.hpp"
#include "morvexcalc_analysis/spectrum_activity.hpp"

namespace morvex::tool {
namespace {

// Turns a spectrum and a saved efficiency curve into activities per nuclide and per line, laid out
// as two tables, notes, warnings and JSON fields. Command-line parsing fills one shared request,
// which the returned handler reads afterwards. The handler checks the curve, the dates and the
// nuclide names first, so that a mistake there ends as a usage error before run_spectrum_command
// is called. The job it then passes on picks a background, computes the activities and lets
// lay_out fill the result. The job keeps Common by reference, so Common must outlive the handler.
struct ActivityRequest {
  std::string efficiency;
  std::string nuclides;
  std::string date;
  std::string measured;
  double alpha = 0.05;
  double beta = 0.05;
  std::string limits = "iso11929";
};

// Splits at commas, trims blanks and tabs, and drops items that are then empty: "Co-60, ,Cs-137"
// gives two items. Empty text gives an empty list, which stands for the option's default.
std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  // When no comma is left, end becomes text.size() and start one past it, which ends the loop. The
  // <= admits one last pass after a trailing comma; its item is empty and is dropped.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    const size_t first = item.find_first_not_of(" \t");
    const size_t last = item.find_last_not_of(" \t");
    if (first != std::string::npos) items.push_back(item.substr(first, last - first + 1));
    start = end + 1;
  }
  return items;
}

// Builds one row per nuclide in the main table and one per spectral line in the extra table
// "lines". Cells are matched to columns by position alone, so a column added or moved needs the
// same change in the rows below.
void lay_out(const analysis::ActivityResult& r, FileResult& result) {
  result.table.columns = {{"nuclide"},
                          {"detected"},
                          {"activity_Bq", 4},
                          {"activity_sigma_Bq", 4},
                          {"decision_threshold_Bq", 4},
                          {"detection_limit_Bq", 4},
                          {"lines"},
                          {"chi2_per_dof", 2},
                          {"activity_at_date_Bq", 4},
                          {"activity_at_date_sigma_Bq", 4}};
  Table lines;
  lines.columns = {{"nuclide"},
                   {"energy_keV", 2},
                   {"found"},
                   {"counts", 1},
                   {"counts_sigma", 1},
                   {"efficiency", 6},
                   {"activity_Bq", 4},
                   {"activity_sigma_Bq", 4},
                   {"decision_threshold_Bq", 4},
                   {"detection_limit_Bq", 4},
                   {"summing"}};
  for (const analysis::NuclideActivity& n : r.nuclides) {
    // Without degrees of freedom the chi2_per_dof cell stays empty, which avoids a division by
    // zero; a chi2 of 6 over 3 degrees gives 2.
    result.table.rows.push_back(
        {n.nuclide, std::string(n.detected ? "yes" : "no"), number_or_empty(n.activity_bq),
         number_or_empty(n.activity_sigma_bq), number_or_empty(n.decision_threshold_bq),
         number_or_empty(n.detection_limit_bq), static_cast<int64_t>(n.lines_used),
         n.degrees_of_freedom > 0 ? Cell{n.chi2 / n.degrees_of_freedom} : Cell{},
         number_or_empty(n.activity_at_date_bq), number_or_empty(n.activity_at_date_sigma_bq)});
    // The lines of all nuclides share one table, so each row repeats the nuclide's name to tie it
    // to its row in the main table.
    for (const analysis::LineActivity& l : n.lines)
      lines.rows.push_back(
          {n.nuclide, l.energy_kev, std::string(l.found ? "yes" : "no"), number_or_empty(l.counts),
           number_or_empty(l.counts_sigma), number_or_empty(l.efficiency),
           number_or_empty(l.activity_bq), number_or_empty(l.activity_sigma_bq),
           number_or_empty(l.decision_threshold_bq), number_or_empty(l.detection_limit_bq),
           std::string(l.coincidence_summing ? "flagged" : "")});
    // A nuclide's notes get its name in front, because they end up in one list with the notes on
    // the whole spectrum.
    for (const std::string& note : n.notes) result.warnings.push_back(n.nuclide + ": " + note);
  }
  result.extra_tables.emplace_back("lines", std::move(lines));
  for (const std::string& note : r.notes) result.warnings.push_back(note);
  // The method and both probabilities are taken from the result, not from the request, so the
  // output states what the limits were computed with.
  result.notes.emplace_back("limits", std::string(analysis::limits_method_name(r.limits.method)) +
                                          " alpha=" + shortest(r.limits.alpha) +
                                          " beta=" + shortest(r.limits.beta));
  if (r.times.start) result.notes.emplace_back("start", analysis::format_date(*r.times.start));
  if (r.reference_date)
    result.notes.emplace_back("reference_date", analysis::format_date(*r.reference_date));
  const nlohmann::ordered_json fields = analysis::activity_json(r);
  // Copied key by key to keep what json_fields already holds; a key present in both takes the
  // value from here.
  for (auto it = fields.begin(); it != fields.end(); ++it) result.json_fields[it.key()] = *it;
}

}  // namespace

// CLI11 stores option values through references when it parses, which happens after this function
// has returned. The request therefore lives on the heap, and the handler's copy of the pointer
// keeps it alive: the returned Subcommand must exist until parsing is over.
Subcommand add_activity_command(CLI::App& app, Common& common) {
  auto request = std::make_shared<ActivityRequest>();
  auto* cmd = app.add_subcommand(
      "activity",
      "Activities (Bq) of a spectrum's nuclides with an efficiency curve: per line and their "
      "weighted mean at the start of the measurement, with a chi2 test of the lines and the "
      "uncertainty budget; decision threshold and detection limit after ISO 11929 for every "
      "nuclide asked or identified. A nuclide below its decision threshold is reported as not "
      "detected with its detection limit, never with a negative activity");
  add_input_options(cmd, common, false);
  add_background_option(cmd, common);
  cmd->add_option("--efficiency", request->efficiency,
                  "Efficiency file written by `morvex efficiency`")
      ->required();
  cmd->add_option("--nuclides", request->nuclides,
                  "Nuclides to report, A,B,... (default: those identified in the spectrum)");
  cmd->add_option("--date", request->date,
                  "Reference date (ISO 8601) to give the activities at, beside the start of the "
                  "measurement");
  cmd->add_option("--measured", request->measured,
                  "Start of the measurement (ISO 8601), for files that do not give it");
  // The range leaves out 0, where a normal quantile would be infinite, and values above 0.5, where
  // it would turn negative.
  cmd->add_option("--alpha", request->alpha, "Probability of a false detection")
      ->check(CLI::Range(1e-9, 0.5))
      ->capture_default_str();
  cmd->add_option("--beta", request->beta,
                  "Probability of missing an activity at the detection limit")
      ->check(CLI::Range(1e-9, 0.5))
      ->capture_default_str();
  cmd->add_option("--limits", request->limits,
                  "iso11929 (the calibration's uncertainty included) or currie (the classical "
                  "L_C and L_D, counts only)")
      ->check(CLI::IsMember({"iso11929", "currie"}))
      ->capture_default_str();

  return {
      cmd, [&common, request] {
        // Held by a shared pointer so that copies of the job share one parsed curve instead of
        // copying it.
        auto curve = std::make_shared<analysis::EfficiencyCurve>();
        analysis::ActivityOptions options;
        std::optional<analysis::TimePoint> measured;
        try {
          *curve = analysis::parse_efficiency_json(
              io::read_file_bytes(request->efficiency, common.limits));
          options.nuclides = comma_list(request->nuclides);
          // An option that was not given is an empty string here, and the optional then stays
          // unset rather than failing to parse as a date.
          if (!request->date.empty()) options.reference_date = analysis::parse_date(request->date);
          if (!request->measured.empty()) measured = analysis::parse_date(request->measured);
        } catch (const io::ReadError& e) {
          return usage_error(read_error_text(e));
        } catch (const std::invalid_argument& e) {
          return usage_error(e.what());
        }
        options.limits.alpha = request->alpha;
        options.limits.beta = request->beta;
        // The option's check admits two names, so whatever is not currie is iso11929.
        options.limits.method = request->limits == "currie" ? analysis::LimitsMethod::currie
                                                            : analysis::LimitsMethod::iso11929;
        // One unknown name refuses the whole run. With no names given the loop does nothing, and
        // the choice of nuclides is left to the analysis.
        for (const std::string& n : options.nuclides)
          if (analysis::line_library().find(n) == nullptr)
            return usage_error("--nuclides: the line library holds no nuclide '" + n + "'");
        return run_spectrum_command(
            common,
            spectrum_job(
                common,
                [&common, curve, options, measured](const LoadedSpectrum& loaded,
                                                    morvex::Library& lib, FileResult& result) {
                  // Declared outside the if because background may point into this file; it has to
                  // live until spectrum_activities has returned.
                  std::optional<io::SpectrumFile> background_file;
                  if (!common.background.empty())
                    background_file = io::read_spectrum_file(common.background, common.limits);
                  const io::SpectrumRecord* background = analysis::background_for(
                      loaded.file, loaded.record(), background_file ? &*background_file : nullptr);
                  // A null background is an error only when a background file was named. Without
                  // one, the activities are computed with no background.
                  if (background_file && background == nullptr)
                    throw InputError(common.background + ": holds no spectrum");
                  analysis::ActivityResult r;
                  try {
                    // Just this call sits in the try block, so that an invalid_argument from the
                    // analysis becomes an error of this input, while one from the layout below is
                    // not relabelled.
                    r = analysis::spectrum_activities(lib, loaded.record(), background, *curve,
                                                      options, measured, analysis::line_library());
                  } catch (const std::invalid_argument& e) {
                    throw InputError(e.what());
                  }
                  note_spectrum(loaded, result);
                  lay_out(r, result);
                },
                LibraryFit::by_work));
      }};
}

}  // namespace morvex::tool
