// Spectrum files for Python, through the same readers as the command-line tool. Each record
// becomes a dict of plain Python values and numpy arrays; morvexcalc/_reading.py shapes them.
#include <pybind11/chrono.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>

#include "morvexcalc_io/spectrum_file.hpp"
#include "python_module.hpp"

namespace py = pybind11;

namespace morvexcalc::python {

namespace {

template <typename Values>
py::array_t<double> array_of(const Values& values) {
  py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
  double* dest = out.mutable_data();
  for (const double v : values) *dest++ = v;
  return out;
}

py::dict record_of(const morvex::io::SpectrumRecord& r) {
  py::dict d;
  d["name"] = r.name;
  d["counts"] = array_of(r.counts);
  d["live_time_s"] = r.live_time_s;
  d["real_time_s"] = r.real_time_s;
  d["energy_calibration"] = array_of(r.energy_calibration);
  d["start_time"] = py::cast(r.start_time);
  d["rois"] = py::cast(r.rois);
  d["metadata"] = py::cast(r.metadata);
  return d;
}

}  // namespace

void bind_reading(py::module_& m) {
  static py::exception<morvex::io::ReadError> read_error(m, "ReadError", PyExc_OSError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const morvex::io::ReadError& e) {
      read_error(e.what());
    }
  });
  m.def("read_spectrum_file", [](const std::string& path) {
    morvex::io::SpectrumFile file;
    {
      const py::gil_scoped_release no_gil;
      file = morvex::io::read_spectrum_file(path);
    }
    py::list spectra;
    for (const auto& record : file.spectra) spectra.append(record_of(record));
    py::dict d;
    d["path"] = py::cast(file.path);
    d["format"] = py::cast(file.format);
    d["spectra"] = spectra;
    return d;
  });
}

}  // namespace morvexcalc::python
