// morvex identify: which nuclides of the line library explain a calibrated spectrum's peaks.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "commands.hpp"
#include "energies_input.hpp"
#include "morvexcalc_analysis/energies.hpp"
#include "morvexcalc_analysis/energies_json.hpp"

namespace morvex::tool {
namespace {

// A line as the evidence column shows it: energy, the member for a series, and the rates (found
// / expected, counts per second) where the spectrum has a live time.
std::string line_text(const analysis::CandidateLine& l, bool series, bool matched) {
  char text[128];
  std::snprintf(text, sizeof text, "%.1f", l.energy_kev);
  std::string out = text;
  if (series) out += " " + l.nuclide;
  if (matched && std::isfinite(l.found_rate_cps) && std::isfinite(l.expected_rate_cps)) {
    std::snprintf(text, sizeof text, " (%.3g/%.3g cps)", l.found_rate_cps, l.expected_rate_cps);
    out += text;
  } else if (!matched && std::isfinite(l.expected_rate_cps)) {
    std::snprintf(text, sizeof text, " (%.3g cps expected)", l.expected_rate_cps);
    out += text;
  }
  return out;
}

void lay_out(const std::vector<analysis::Candidate>& candidates, FileResult& result) {
  result.table.columns = {{"rank"},    {"nuclide"},   {"score", 3},         {"matched"},
                          {"missing"}, {"lines_keV"}, {"missing_lines_keV"}};
  int64_t rank = 0;
  for (const analysis::Candidate& c : candidates) {
    std::string lines;
    for (const auto& l : c.matched)
      lines += (lines.empty() ? "" : ", ") + line_text(l, c.series, true);
    std::string missing;
    for (const auto& l : c.missing)
      missing += (missing.empty() ? "" : ", ") + line_text(l, c.series, false);
    result.table.rows.push_back({++rank, c.nuclide, c.score, static_cast<int64_t>(c.matched.size()),
                                 static_cast<int64_t>(c.missing.size()), lines,
                                 missing.empty() ? Cell{} : Cell{missing}});
  }
  result.json_fields["candidates"] = analysis::candidates_json(candidates);
}

// The peak list itself: calibrated, with the background taken off and each row's hint.
void lay_out_peaks(const CorrectedPeakList& corrected, FileResult& result) {
  result.table.columns = {{"peak"},        {"centroid_ch", 2},     {"energy_keV", 2},
                          {"fwhm_keV", 3}, {"net_area_counts", 1}, {"net_area_sigma_counts", 1},
                          {"rate_cps", 4}, {"rate_sigma_cps", 4},  {"background_net_counts", 1},
                          {"nuclide"}};
  const auto& rows = corrected.list.rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    const analysis::PeakRow& r = rows[i];
    Cell background = Cell{};
    if (corrected.background && corrected.background->rows[i].measured)
      background = corrected.background->rows[i].region.scaled_counts;
    result.table.rows.push_back({static_cast<int64_t>(i + 1), r.centroid_ch,
                                 number_or_empty(r.energy_kev), number_or_empty(r.fwhm_kev),
                                 r.net_area_counts, r.net_area_sigma_counts,
                                 number_or_empty(r.rate_cps), number_or_empty(r.rate_sigma_cps),
                                 background, r.nuclide.empty() ? Cell{} : Cell{r.nuclide}});
  }
}

}  // namespace

Subcommand add_identify_command(CLI::App& app, Common& common) {
  auto* cmd = app.add_subcommand(
      "identify",
      "Nuclide hints: ranks the line library's nuclides (decay series counted together) by how "
      "well their lines explain the peak list of a calibrated spectrum (the likelihood in "
      "docs/energies.md), with the evidence: matched lines with their found and expected rates, "
      "and lines that should be visible and are missing");
  add_input_options(cmd, common, false);
  add_background_option(cmd, common);
  auto peaks = std::make_shared<bool>(false);
  cmd->add_flag("--peaks", *peaks,
                "Print the peak list instead of the candidates: energies, net areas and rates "
                "after the background, and each line's best nuclide hint");

  return {cmd, [&common, peaks] {
            return run_spectrum_command(
                common,
                spectrum_job(common, [&common, peaks](const LoadedSpectrum& loaded,
                                                      morvex::Library& lib, FileResult& result) {
                  CorrectedPeakList corrected = corrected_peak_list(common, loaded, lib, result);
                  analysis::PeakList& list = corrected.list;
                  std::vector<analysis::Candidate> candidates;
                  try {
                    candidates = analysis::identify_peaks(list, analysis::line_library());
                  } catch (const analysis::CalibrationError& e) {
                    // The analysis names no option: the tool says how to give a calibration.
                    if (list.calibration.empty())
                      throw InputError(std::string(e.what()) +
                                       ": give --calibration, or find one with `morvex calibrate`");
                    throw InputError(e.what());
                  }
                  note_spectrum(loaded, result);
                  result.notes.emplace_back("peaks", std::to_string(list.rows.size()));
                  if (*peaks) {
                    lay_out_peaks(corrected, result);
                    result.json_fields["candidates"] = analysis::candidates_json(candidates);
                  } else {
                    lay_out(candidates, result);
                  }
                }));
          }};
}

}  // namespace morvex::tool
