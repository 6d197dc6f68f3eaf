// morvex identify: which nuclides of the line library explain a calibrated spectrum's peaks.
#include <cmath>
#include <memory>

#include "commands.hpp"
#include "energies_input.hpp"
#include "morvexcalc_analysis/energies.hpp"
#include "morvexcalc_analysis/energies_json.hpp"

namespace morvex::tool {
namespace {

void lay_out(const std::vector<analysis::Candidate>& candidates, FileResult& result) {
  result.table.columns = {{"rank"},    {"nuclide"}, {"score", 3},
                          {"matched"}, {"missing"}, {"lines_keV"}};
  int64_t rank = 0;
  for (const analysis::Candidate& c : candidates) {
    std::string lines;
    for (const auto& l : c.matched) {
      char text[64];
      std::snprintf(text, sizeof text, "%.1f", l.energy_kev);
      lines += (lines.empty() ? "" : " ") + std::string(text);
      if (c.series) lines += " (" + l.nuclide + ")";
    }
    result.table.rows.push_back({++rank, c.nuclide, c.score, static_cast<int64_t>(c.matched.size()),
                                 static_cast<int64_t>(c.missing.size()), lines});
  }
  result.json_fields["candidates"] = analysis::candidates_json(candidates);
}

}  // namespace

Subcommand add_identify_command(CLI::App& app, Common& common) {
  auto* cmd = app.add_subcommand(
      "identify",
      "Nuclide hints: ranks the line library's nuclides (decay series counted together) by how "
      "well their lines explain the peak list of a calibrated spectrum");
  add_input_options(cmd, common, false);
  add_background_option(cmd, common);

  return {cmd, [&common] {
            return run_spectrum_command(
                common, spectrum_job(common, [&common](const LoadedSpectrum& loaded,
                                                       morvex::Library& lib, FileResult& result) {
                  analysis::PeakList list = energies_peak_list(common, loaded, lib, result);
                  std::vector<analysis::Candidate> candidates;
                  try {
                    candidates = analysis::identify_peaks(list, analysis::line_library());
                  } catch (const analysis::CalibrationError& e) {
                    throw InputError(e.what());
                  }
                  note_spectrum(loaded, result);
                  result.notes.emplace_back("peaks", std::to_string(list.rows.size()));
                  lay_out(candidates, result);
                }));
          }};
}

}  // namespace morvex::tool
