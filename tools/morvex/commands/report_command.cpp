// morvex report: the peak list of each input as an interactive page for a browser. One input
// gives one page; several give an index page (the -o file) and one page per input beside it,
// named as --plot names a batch's plots, so that a batch of any size opens at once and each
// spectrum's page stays the size of one spectrum.
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>

#include <unistd.h>

#include "advice.hpp"
#include "commands.hpp"
#include "decimal.hpp"
#include "energies_input.hpp"
#include "output_file.hpp"
#ifdef MORVEX_WITH_REPORT
#include "report_page.hpp"
#endif

namespace morvex::tool {
namespace {

constexpr std::string_view generator = "morvex " MORVEX_VERSION;

struct ReportOptions : PeakListChoice {
  std::string output;
};

#ifdef MORVEX_WITH_REPORT

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Counts as JSON text: whole numbers as integers (what nearly every file holds, half the bytes of
// their shortest double form), others in their shortest exact form, null where not finite.
void append_counts(std::string& out, const std::vector<double>& counts) {
  out += '[';
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) out += ',';
    const double c = counts[i];
    if (!std::isfinite(c))
      out += "null";
    else if (c == std::trunc(c) && std::fabs(c) < 9.0e15)
      append_integer(out, static_cast<int64_t>(c));
    else
      append_shortest(out, c);
  }
  out += ']';
}

// The page's data: the input's JSON entry exactly as `morvex peaks --format json` prints it, the
// channel contents it was found in (the input file's own channels, not the library's sums), the
// calibration the list's energies came from, the background taken off (scaled, in the same
// channels) and the file's other header fields.
std::string page_data(const FileResult& result, const io::SpectrumRecord& record,
                      const CorrectedPeakList& found, const std::string& index) {
  nlohmann::ordered_json head;
  head["generator"] = generator;
  if (!index.empty()) head["index"] = index;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::array();
  for (const auto& [key, value] : record.metadata)
    metadata.push_back({output_text(key, false), output_text(value, false)});
  head["metadata"] = std::move(metadata);
  const auto dump = [](const nlohmann::ordered_json& json) {
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  std::string data = dump(head);
  data.pop_back();  // the closing brace: the channels and the entry follow
  data += ",\"channels\":{\"first_channel\":0,\"counts\":";
  append_counts(data, record.counts);
  data += ",\"energy_calibration_keV\":";
  data += dump(nlohmann::ordered_json(found.list.calibration));
  if (found.background) {
    data += ",\"background_counts\":";
    append_counts(data, found.background->counts_per_channel);
  }
  // The peak-shape fit's model per input channel (null outside the fitted regions): the page
  // draws it and its residuals, as the static plot does.
  if (!found.list.fit_model.empty()) {
    data += ",\"model_counts\":";
    append_counts(data, found.list.fit_model);
  }
  data += "},\"result\":";
  // The page is made inside the work, before the frame marks the result a success.
  FileResult entry = fit_for_json(result);
  entry.ok = true;
  data += dump(json_entry(entry));
  data += '}';
  return data;
}

std::string page_title(const FileResult& result, const std::string& name) {
  std::string title = base_name(result.file);
  if (!name.empty()) title += " \u2014 " + name;
  return output_text(title, true);
}

void write_whole(const std::string& path, std::string_view text) {
  OutputFile file(path);
  file.write(text);
  file.commit();
}

int run_report(const Common& common, const ReportOptions& options) {
  const bool batch = common.inputs.size() > 1;
  // Page names of a batch, as --plot names a batch's plots.
  Common naming = common;
  naming.plot = options.output;
  name_plots(naming);
  const std::string index_name = base_name(options.output);
  // Each worker writes the pages of its inputs, so a batch holds no page longer than it takes to
  // build and write it.
  const Job job = spectrum_job(
      common,
      [&](const LoadedSpectrum& loaded, morvex::Library& lib, FileResult& result) {
        const CorrectedPeakList found = peak_list(common, options, loaded, lib, result, "");
        std::string name;
        for (const auto& [key, value] : result.notes)
          if (key == "name" && std::holds_alternative<std::string>(value))
            name = std::get<std::string>(value);
        const std::string page = report::spectrum_page(
            page_title(result, name),
            page_data(result, loaded.record(), found, batch ? index_name : ""));
        const std::string path = batch ? plot_name_for(naming, result.file) : options.output;
        write_whole(path, page);
      },
      LibraryFit::by_work);
  std::vector<report::IndexEntry> index;
  size_t failed = 0;
  std::string output_error;
  const bool bar = !common.quiet && batch && isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
  run_batch<FileResult>(
      common.inputs.size(), common.jobs, bar,
      [&](size_t i, morvex::Library& lib) { return run_job(job, common.inputs[i], lib); },
      [&](size_t, FileResult&& r) {
        for (const std::string& w : r.warnings)
          std::cerr << "morvex: warning: " << output_text(r.file, true) << ": "
                    << output_text(w, true) << "\n";
        report::IndexEntry entry;
        entry.file = output_text(r.file, true);
        entry.ok = r.ok;
        if (!r.ok) {
          ++failed;
          std::cerr << "morvex: error: " << output_text(r.error, true) << "\n";
          entry.error = output_text(r.error, true);
          index.push_back(std::move(entry));
          return;
        }
        entry.page = base_name(batch ? plot_name_for(naming, r.file) : options.output);
        entry.format = output_text(r.format, true);
        for (const auto& [key, value] : r.notes) {
          if (key == "name" && std::holds_alternative<std::string>(value))
            entry.spectrum = output_text(std::get<std::string>(value), true);
          if (key == "live_time_s" && std::holds_alternative<double>(value))
            entry.live_time_s = std::get<double>(value);
        }
        entry.peaks = static_cast<int64_t>(r.table.rows.size());
        entry.warnings = static_cast<int64_t>(r.warnings.size());
        index.push_back(std::move(entry));
      });
  if (batch && output_error.empty()) {
    try {
      write_whole(options.output, report::index_page("Spectra: " + output_text(index_name, true),
                                                     index, generator));
    } catch (const OutputError& e) {
      output_error = e.what();
    }
  }
  if (!output_error.empty()) {
    std::cerr << "morvex: error: " << output_text(output_error, true) << "\n";
    return EXIT_BAD_INPUT;
  }
  if (batch && !common.quiet)
    std::cerr << "morvex: " << index.size() - failed << " succeeded, " << failed
              << " failed; index in " << output_text(options.output, true) << "\n";
  return failed > 0 ? EXIT_BAD_INPUT : 0;
}

#endif

}  // namespace

Subcommand add_report_command(CLI::App& app, Common& common) {
  auto options = std::make_shared<ReportOptions>();
  auto* cmd = app.add_subcommand(
      "report",
      "An interactive HTML page of each input's spectrum and peak list (zoom, log/linear, "
      "channel/energy axis, sortable table linked to the plot), self-contained and offline; "
      "several inputs get an index page (-o) and a page each beside it");
  add_input_options(cmd, common, false);
  // The page is the output; there is no text format to choose.
  cmd->remove_option(cmd->get_option("--format"));
  add_background_option(cmd, common);
  cmd->add_option("-o,--output", options->output,
                  "The page (one input) or the index page (several: each input gets "
                  "REPORT-<input name>.html beside it, -2, -3, ... for names met before)")
      ->type_name("REPORT.html")
      ->required()
      ->check([](const std::string& path) {
        const bool html = path.size() > 5 && (path.ends_with(".html") || path.ends_with(".htm"));
        return html ? std::string() : std::string("the report file must end in .html or .htm");
      });
  cmd->add_option("--fwhm", options->fwhm,
                  "The detector's FWHM in input channels, as for `morvex peaks`")
      ->check(option_rule(analysis::Option::fwhm_ch));
  cmd->add_option("--filter", options->filter, "Filter 0..5, as for `morvex peaks`")
      ->check(option_rule(analysis::Option::filter));
  cmd->add_option("--first", options->first,
                  "First input channel of the peak list's rows (by centroid)")
      ->check(option_rule(analysis::Option::first_ch));
  cmd->add_option("--last", options->last,
                  "Last input channel of the peak list's rows (by centroid)")
      ->check(option_rule(analysis::Option::last_ch));
  cmd->add_flag("--no-fit", options->no_fit,
                "Leave out the peak-shape fit, as for `morvex peaks`: the summed peak list alone");
  cmd->add_option("--detection-sigma", options->detection_sigma,
                  "Detection criterion, as for `morvex peaks`: rows below it are in the page's "
                  "below-threshold table")
      ->check(option_rule(analysis::Option::detection_sigma))
      ->capture_default_str();
  cmd->add_option("--factor", options->factor, "Significance factor, as for `morvex peaks`")
      ->check(option_rule(analysis::Option::factor))
      ->capture_default_str();
  return {cmd, [&common, options] {
            try {
              analysis::check_range(options->first, options->last);
            } catch (const analysis::OptionError& e) {
              return usage_error(option_error_text(e));
            }
#ifdef MORVEX_WITH_REPORT
            return run_report(common, *options);
#else
            (void)common;
            std::cerr << "morvex: error: this build has no HTML report (its charting script "
                         "was not installed: run `npm ci` in the source tree and build again)\n";
            return EXIT_BAD_INPUT;
#endif
          }};
}

}  // namespace morvex::tool
