// Efficiency calibration and activities for Python, through the same analysis layer as the
// command-line tool (`morvex efficiency`, `morvex activity`). Results cross as the layer's own
// JSON (activity_json.hpp), so Python sees the tool's values under the tool's names.
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc_analysis/activity_json.hpp"
#include "morvexcalc_analysis/spectrum_activity.hpp"
#include "python_module.hpp"

namespace py = pybind11;

namespace morvexcalc::python {

namespace {

namespace analysis = morvex::analysis;

py::object parsed(const nlohmann::ordered_json& value) {
  return py::module_::import("json").attr("loads")(value.dump());
}

analysis::LimitsMethod method_of(const std::string& name) {
  if (name == "iso11929") return analysis::LimitsMethod::iso11929;
  if (name == "currie") return analysis::LimitsMethod::currie;
  throw py::value_error("limits must be 'iso11929' or 'currie', not '" + name + "'");
}

}  // namespace

void bind_activity(py::module_& m) {
  py::register_exception<analysis::EfficiencyError>(m, "EfficiencyError", PyExc_ValueError);
  py::register_exception<analysis::ActivityError>(m, "ActivityError", PyExc_ValueError);
  py::register_exception<analysis::DateError>(m, "DateError", PyExc_ValueError);

  m.def("efficiency_sources",
        [](const std::string& sources_path, int max_degree, bool exclude_summing,
           bool keep_outliers, const std::string& spectrum) {
          analysis::SourcesCalibration found;
          {
            py::gil_scoped_release no_gil;
            found = analysis::calibrate_from_sources(
                sources_path, {max_degree, exclude_summing, !keep_outliers}, {}, spectrum);
          }
          nlohmann::ordered_json out = analysis::efficiency_json(found.curve);
          out["notes"] = found.notes;
          return parsed(out);
        });

  // ln-efficiency curve values: efficiency and its relative standard uncertainty at energies.
  m.def("efficiency_at",
        [](const std::string& efficiency_json, const std::vector<double>& energies) {
          const analysis::EfficiencyCurve curve = analysis::parse_efficiency_json(efficiency_json);
          std::vector<std::pair<double, double>> out;
          for (double e : energies) out.emplace_back(curve.efficiency(e), curve.relative_sigma(e));
          return out;
        });

  m.def("parse_date",
        [](const std::string& text) { return analysis::format_date(analysis::parse_date(text)); });

  m.def("activity_file",
        [](const std::string& path, const std::string& spectrum, const std::string& efficiency_json,
           const std::vector<std::string>& nuclides, std::optional<std::string> date,
           std::optional<std::string> measured, std::optional<std::string> background_path,
           double alpha, double beta, const std::string& limits) {
          const analysis::EfficiencyCurve curve = analysis::parse_efficiency_json(efficiency_json);
          analysis::ActivityOptions options;
          options.nuclides = nuclides;
          if (date) options.reference_date = analysis::parse_date(*date);
          std::optional<analysis::TimePoint> start;
          if (measured) start = analysis::parse_date(*measured);
          options.limits = {alpha, beta, method_of(limits)};
          analysis::check_limits_options(options.limits);
          for (const std::string& n : nuclides)
            if (analysis::line_library().find(n) == nullptr)
              throw analysis::ActivityError("the line library holds no nuclide '" + n + "'");
          analysis::ActivityResult result;
          {
            py::gil_scoped_release no_gil;
            const morvex::io::SpectrumFile file = morvex::io::read_spectrum_file(path);
            if (file.spectra.empty()) throw analysis::ActivityError(path + ": holds no spectrum");
            size_t index = 0;
            bool named = false;
            for (size_t i = 0; i < file.spectra.size(); ++i)
              if (!spectrum.empty() && file.spectra[i].name == spectrum) {
                index = i;
                named = true;
              }
            if (!spectrum.empty() && !named) {
              index = static_cast<size_t>(std::stoul(spectrum));
              if (index >= file.spectra.size())
                throw analysis::ActivityError(path + ": no spectrum '" + spectrum + "'");
            }
            std::optional<morvex::io::SpectrumFile> background_file;
            if (background_path) background_file = morvex::io::read_spectrum_file(*background_path);
            const morvex::io::SpectrumRecord* background = analysis::background_for(
                file, file.spectra[index], background_file ? &*background_file : nullptr);
            auto lib = std::make_unique<morvex::Library>();
            result = analysis::spectrum_activities(*lib, file.spectra[index], background, curve,
                                                   options, start, analysis::line_library());
          }
          return parsed(analysis::activity_json(result));
        });
}

}  // namespace morvexcalc::python
