// Energies and nuclides for Python: the calibration type, calibration from known lines, nuclide
// hints and background subtraction, through the same analysis layer as the command-line tool.
// Results cross as the layer's own JSON (energies_json.hpp), so Python sees the tool's values.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc_analysis/calibration.hpp"
#include "morvexcalc_analysis/energies.hpp"
#include "morvexcalc_analysis/energies_json.hpp"
#include "python_module.hpp"

namespace py = pybind11;

namespace morvexcalc::python {

namespace {

using morvex::analysis::Calibration;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::vector<double> vector_of(const DoubleArray& array) {
  return std::vector<double>(array.data(), array.data() + array.size());
}

morvex::io::SpectrumRecord record_of(const DoubleArray& counts, double live_time_s,
                                     const std::vector<double>& calibration,
                                     const std::vector<double>& fwhm_calibration = {}) {
  morvex::io::SpectrumRecord record;
  record.fwhm_calibration = fwhm_calibration;
  record.counts = vector_of(counts);
  record.live_time_s = live_time_s;
  record.energy_calibration = calibration;
  return record;
}

py::object parsed(const nlohmann::ordered_json& value) {
  return py::module_::import("json").attr("loads")(value.dump());
}

// The record a file holds at an index (the tool's --spectrum INDEX), as the tool reads it.
morvex::io::SpectrumRecord file_record(const std::string& path, size_t index) {
  morvex::io::SpectrumFile file = morvex::io::read_spectrum_file(path);
  if (index >= file.spectra.size())
    throw py::index_error(path + ": no spectrum " + std::to_string(index) + "; the file holds " +
                          std::to_string(file.spectra.size()));
  return std::move(file.spectra[index]);
}

nlohmann::ordered_json calibrate_work(const morvex::io::SpectrumRecord& record,
                                      const std::vector<double>& lines,
                                      const std::vector<std::string>& sources, int degree,
                                      double factor) {
  std::vector<morvex::analysis::ReferenceLine> known;
  if (!sources.empty())
    known = morvex::analysis::lines_of_sources(morvex::analysis::line_library(), sources);
  for (double e : lines) known.push_back({e, 0.0, "", ""});
  morvex::analysis::CalibrationOptions options;
  options.degree = degree;
  morvex::analysis::PeakListOptions peak_options;
  peak_options.factor = factor;
  py::gil_scoped_release no_gil;
  const auto found = morvex::analysis::calibrate_spectrum(fresh_thread_library(), record, known,
                                                          options, peak_options);
  return morvex::analysis::calibration_json(found.result);
}

// Calibration.from_argument(): its errors name the coefficients as "the calibration", not by the
// tool's option.
morvex::analysis::Calibration calibration_from_text(const std::string& text) {
  return morvex::analysis::calibration_argument(text, "the calibration");
}

nlohmann::ordered_json identify_work(const morvex::io::SpectrumRecord& record,
                                     const morvex::io::SpectrumRecord* background) {
  py::gil_scoped_release no_gil;
  nlohmann::ordered_json result;
  morvex::analysis::PeakList list =
      morvex::analysis::find_peak_list(fresh_thread_library(), record);
  if (background != nullptr) {
    const auto correction = morvex::analysis::subtract_background(list, record, *background);
    morvex::analysis::apply_background(list, correction);
    result["background_channels"] = correction.how;
    result["background_live_time_ratio"] = correction.live_time_ratio;
  }
  std::vector<morvex::analysis::Candidate> candidates;
  if (!list.calibration.empty())
    candidates = morvex::analysis::identify_peaks(list, morvex::analysis::line_library());
  result["candidates"] = morvex::analysis::candidates_json(candidates);
  result["peaks"] = morvex::analysis::peak_rows_json(list);
  return result;
}

}  // namespace

void bind_energies(py::module_& m) {
  py::register_exception<morvex::analysis::CalibrationError>(m, "CalibrationError",
                                                             PyExc_ValueError);
  py::register_exception<morvex::analysis::BackgroundError>(m, "BackgroundError", PyExc_ValueError);
  py::register_exception<morvex::analysis::LineLibraryError>(m, "LineLibraryError",
                                                             PyExc_ValueError);

  py::class_<Calibration> calibration_class(m, "Calibration");
  calibration_class
      .def(py::init([](std::vector<double> coefficients, std::vector<double> sigmas) {
             return Calibration{std::move(coefficients), std::move(sigmas)};
           }),
           py::arg("coefficients"), py::arg("sigmas") = std::vector<double>{})
      .def_static("from_argument", &calibration_from_text)
      .def_readonly("coefficients", &Calibration::coefficients)
      .def_readonly("sigmas", &Calibration::sigmas)
      .def("energy", &Calibration::energy)
      .def("energies",
           [](const Calibration& c, const DoubleArray& channels) {
             py::array_t<double> out(channels.size());
             double* dest = out.mutable_data();
             for (py::ssize_t i = 0; i < channels.size(); ++i)
               dest[i] = c.energy(channels.data()[i]);
             return out;
           })
      .def("gain", &Calibration::gain)
      .def("channel", &Calibration::channel, py::arg("energy_kev"), py::arg("lo") = -0.5,
           py::arg("hi") = 1e6);
  refuse_calls_without_init(calibration_class);

  m.def("lines_of_sources", [](const std::vector<std::string>& names) {
    std::vector<py::tuple> out;
    for (const auto& l :
         morvex::analysis::lines_of_sources(morvex::analysis::line_library(), names))
      out.push_back(py::make_tuple(l.energy_kev, l.intensity_pct, l.nuclide, l.group));
    return out;
  });

  m.def("calibrate_record",
        [](const DoubleArray& counts, double live_time_s,
           const std::vector<double>& fwhm_calibration, const std::vector<double>& lines,
           const std::vector<std::string>& sources, int degree, double factor) {
          return parsed(calibrate_work(record_of(counts, live_time_s, {}, fwhm_calibration), lines,
                                       sources, degree, factor));
        });
  m.def("calibrate_file",
        [](const std::string& path, size_t index, const std::vector<double>& lines,
           const std::vector<std::string>& sources, int degree, double factor) {
          return parsed(calibrate_work(file_record(path, index), lines, sources, degree, factor));
        });
  m.def("identify_record",
        [](const DoubleArray& counts, double live_time_s, const std::vector<double>& calibration,
           const std::vector<double>& fwhm_calibration, std::optional<DoubleArray> background,
           double background_live_time_s, const std::vector<double>& background_calibration) {
          const morvex::io::SpectrumRecord record =
              record_of(counts, live_time_s, calibration, fwhm_calibration);
          if (!background) return parsed(identify_work(record, nullptr));
          const morvex::io::SpectrumRecord bg =
              record_of(*background, background_live_time_s, background_calibration);
          return parsed(identify_work(record, &bg));
        });
  // The tool's own reading: the file's shape calibration and every field come along.
  m.def("identify_file", [](const std::string& path, size_t index,
                            std::optional<std::vector<double>> calibration,
                            std::optional<std::string> background_path, bool own_background) {
    if (!background_path) {
      // As the tool: the background the file holds, when it has one that can be scaled.
      morvex::io::SpectrumFile file = morvex::io::read_spectrum_file(path);
      if (index >= file.spectra.size())
        throw py::index_error(path + ": no spectrum " + std::to_string(index) +
                              "; the file holds " + std::to_string(file.spectra.size()));
      morvex::io::SpectrumRecord record = file.spectra[index];
      if (calibration) record.energy_calibration = *calibration;
      const morvex::io::SpectrumRecord* own =
          own_background && !record.is_background
              ? morvex::analysis::background_in_file(file, &file.spectra[index])
              : nullptr;
      if (own != nullptr) {
        try {
          return parsed(identify_work(record, own));
        } catch (const morvex::analysis::BackgroundError& e) {
          nlohmann::ordered_json result = identify_work(record, nullptr);
          result["warnings"] = {std::string("not subtracting the file's own background: ") +
                                e.what()};
          return parsed(result);
        }
      }
      return parsed(identify_work(record, nullptr));
    }
    morvex::io::SpectrumRecord record = file_record(path, index);
    if (calibration) record.energy_calibration = *calibration;
    morvex::io::SpectrumFile file = morvex::io::read_spectrum_file(*background_path);
    if (file.spectra.empty()) throw py::value_error(*background_path + ": holds no spectrum");
    const morvex::io::SpectrumRecord* bg = morvex::analysis::background_in_file(file, nullptr);
    return parsed(identify_work(record, bg != nullptr ? bg : &file.spectra.front()));
  });
}

}  // namespace morvexcalc::python
