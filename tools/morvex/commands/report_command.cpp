// morvex report: the peak list of each input as an interactive page for a browser. One input
// gives one page; several give an index page (the -o file) and one page per input beside it,
// named as --plot names a batch's plots, so that a batch of any size opens at once and each
// spectrum's page stays the size of one spectrum.
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>

#include <unistd.h>

#include "commands.hpp"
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

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

#ifdef MORVEX_WITH_REPORT

// Counts as JSON: whole numbers as integers, which is what nearly every file holds and half the
// bytes of their shortest double form.
nlohmann::ordered_json counts_json(const std::vector<double>& counts) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const double c : counts) {
    if (!std::isfinite(c))
      list.push_back(nullptr);
    else if (c == std::trunc(c) && std::fabs(c) < 9.0e15)
      list.push_back(static_cast<int64_t>(c));
    else
      list.push_back(c);
  }
  return list;
}

// What a worker makes of one input: its result (for the index and the messages) and its page.
struct ReportedInput {
  FileResult result;
  std::string page;
  std::optional<double> live_time_s;
  std::string name;
};

// What the page carries beside the JSON entry, handed from the work to the page in json_fields.
constexpr std::string_view page_fields[] = {"channels", "metadata"};

// The page's data: the input's JSON entry exactly as `morvex peaks --format json` prints it, the
// channel contents it was found in (the input file's own channels, not the library's sums) and
// the file's other header fields.
std::string page_data(const FileResult& result, const std::string& index) {
  FileResult entry = fit_for_json(result);
  nlohmann::ordered_json data;
  data["generator"] = generator;
  if (!index.empty()) data["index"] = index;
  for (const std::string_view field : page_fields) {
    const std::string key(field);
    if (!entry.json_fields.contains(key)) continue;
    data[key] = std::move(entry.json_fields[key]);
    entry.json_fields.erase(key);
  }
  data["result"] = json_entry(entry);
  return data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
  const Job job = spectrum_job(
      common,
      [&common, &options](const LoadedSpectrum& loaded, morvex::Library& lib, FileResult& result) {
        const analysis::PeakList list = peak_list(common, options, loaded, lib, result, "");
        nlohmann::ordered_json channels;
        channels["first_channel"] = 0;
        channels["counts"] = counts_json(loaded.record().counts);
        channels["energy_calibration_keV"] = list.calibration;
        result.json_fields["channels"] = std::move(channels);
        nlohmann::ordered_json metadata = nlohmann::ordered_json::array();
        for (const auto& [key, value] : loaded.record().metadata) metadata.push_back({key, value});
        result.json_fields["metadata"] = std::move(metadata);
      },
      LibraryFit::by_work);
  std::vector<report::IndexEntry> index;
  size_t failed = 0;
  std::string output_error;
  const bool bar = !common.quiet && batch && isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
  run_batch<ReportedInput>(
      common.inputs.size(), common.jobs, bar,
      [&](size_t i, morvex::Library& lib) {
        ReportedInput out;
        out.result = run_job(job, common.inputs[i], lib);
        if (!out.result.ok) return out;
        for (const auto& [key, value] : out.result.notes) {
          if (key == "name" && std::holds_alternative<std::string>(value))
            out.name = std::get<std::string>(value);
          if (key == "live_time_s" && std::holds_alternative<double>(value))
            out.live_time_s = std::get<double>(value);
        }
        out.page = report::spectrum_page(page_title(out.result, out.name),
                                         page_data(out.result, batch ? index_name : ""));
        return out;
      },
      [&](size_t, ReportedInput&& input) {
        const FileResult& r = input.result;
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
        const std::string path = batch ? plot_name_for(naming, r.file) : options.output;
        try {
          if (output_error.empty()) write_whole(path, input.page);
        } catch (const OutputError& e) {
          output_error = e.what();
        }
        entry.page = base_name(path);
        entry.spectrum = output_text(input.name, true);
        entry.format = output_text(r.format, true);
        entry.live_time_s = input.live_time_s;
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
      ->check(CLI::Range(0.1, 1.0e6));
  cmd->add_option("--filter", options->filter, "Filter 0..5, as for `morvex peaks`")
      ->check(CLI::Range(0, 5));
  cmd->add_option("--first", options->first,
                  "First input channel of the peak list's rows (by centroid)")
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--last", options->last,
                  "Last input channel of the peak list's rows (by centroid)")
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--factor", options->factor, "Significance factor, as for `morvex peaks`")
      ->check(finite_range(0.01, 1000.0))
      ->capture_default_str();
  return {cmd, [&common, options] {
            if (options->first && options->last && *options->first >= *options->last)
              return usage_error("--first must lie below --last");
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
