// Spectrum files for Python, through the same readers as the command-line tool. Each record
// becomes a dict of plain Python values and numpy arrays; morvexcalc/_reading.py shapes them.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "morvexcalc_io/channel_fit.hpp"
#include "morvexcalc_io/spectrum_file.hpp"
#include "morvexcalc_io/spectrum_writer.hpp"
#include "python_module.hpp"

namespace py = pybind11;

namespace morvexcalc::python {

namespace {

py::array_t<double> array_of(const std::vector<double>& values) {
  py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
  double* dest = out.mutable_data();
  for (const double v : values) *dest++ = v;
  return out;
}

template <typename T>
std::vector<T> vector_of(const py::array_t<T, py::array::c_style>& array) {
  const T* data = array.data();
  return std::vector<T>(data, data + array.size());
}

py::array_t<int32_t> int_array_of(const std::vector<int32_t>& values) {
  py::array_t<int32_t> out(static_cast<py::ssize_t>(values.size()));
  int32_t* dest = out.mutable_data();
  for (const int32_t v : values) *dest++ = v;
  return out;
}

// The command-line tool's rules for fitting a record into the library's channels (rebinning,
// rounding, clamping, each with a warning). std::invalid_argument becomes ValueError.
py::dict fit_to_library(const py::array_t<double, py::array::c_style>& counts,
                        const py::array_t<double, py::array::c_style>& calibration, int64_t rebin,
                        int64_t offset) {
  morvex::io::SpectrumRecord record;
  record.counts = vector_of(counts);
  record.energy_calibration = vector_of(calibration);
  const morvex::io::LibrarySpectrum fitted =
      morvex::io::fit_to_library(record, {.rebin = rebin, .offset = offset});
  py::dict d;
  d["counts"] = int_array_of(fitted.counts);
  d["energy_calibration"] = array_of(fitted.energy_calibration);
  d["rebin"] = fitted.rebin;
  d["offset"] = fitted.offset;
  d["input_channels"] = fitted.input_channels;
  d["filled_channels"] = fitted.filled_channels;
  d["warnings"] = py::cast(fitted.warnings);
  return d;
}

// Text from a file as a Python str: bytes that are not UTF-8 become U+FFFD instead of failing
// the whole read with a UnicodeDecodeError.
py::str text_of(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

py::list pairs_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  py::list out;
  for (const auto& [key, value] : pairs) out.append(py::make_tuple(text_of(key), text_of(value)));
  return out;
}

py::dict record_of(const morvex::io::SpectrumRecord& r) {
  py::dict d;
  d["name"] = text_of(r.name);
  d["counts"] = array_of(r.counts);
  d["live_time_s"] = r.live_time_s;
  d["real_time_s"] = r.real_time_s;
  d["energy_calibration"] = array_of(r.energy_calibration);
  d["fwhm_calibration"] = array_of(r.fwhm_calibration);
  d["start_time"] = text_of(r.start_time);
  d["rois"] = py::cast(r.rois);          // list of (first, last) channel pairs, inclusive
  d["metadata"] = pairs_of(r.metadata);  // list of (name, value) pairs, in file order
  d["is_background"] = r.is_background;
  py::list warnings;
  for (const std::string& w : r.warnings) warnings.append(text_of(w));
  d["warnings"] = warnings;
  return d;
}

// A file name or a message that holds one, decoded as Python decodes file names (bytes that are
// not UTF-8 survive as surrogate escapes, so the name round-trips through os.fsencode()).
py::str file_system_text(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<py::ssize_t>(text.size()));
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// A record from the plain fields SpectrumRecord._fields() gives (the inverse of record_of).
morvex::io::SpectrumRecord record_from(const py::dict& d) {
  morvex::io::SpectrumRecord r;
  r.name = d["name"].cast<std::string>();
  r.counts = vector_of(d["counts"].cast<py::array_t<double, py::array::c_style>>());
  r.live_time_s = d["live_time_s"].cast<double>();
  r.real_time_s = d["real_time_s"].cast<double>();
  r.energy_calibration =
      vector_of(d["energy_calibration"].cast<py::array_t<double, py::array::c_style>>());
  r.start_time = d["start_time"].cast<std::string>();
  r.rois = d["rois"].cast<std::vector<std::pair<int64_t, int64_t>>>();
  r.metadata = d["metadata"].cast<std::vector<std::pair<std::string, std::string>>>();
  r.is_background = d["is_background"].cast<bool>();
  return r;
}

const char* where_name(morvex::io::ReadError::Where where) {
  switch (where) {
    case morvex::io::ReadError::Where::line: return "line";
    case morvex::io::ReadError::Where::byte: return "byte";
    case morvex::io::ReadError::Where::file: break;
  }
  return "file";
}

}  // namespace

void bind_reading(py::module_& m) {
  // An OSError, so that callers catching file problems catch it; the attributes say where.
  static const py::exception<morvex::io::ReadError> read_error(m, "ReadError", PyExc_OSError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const morvex::io::ReadError& e) {
      const py::handle type = read_error;
      py::object error = type(file_system_text(e.what()));
      error.attr("path") = file_system_text(e.file());
      error.attr("where") = where_name(e.where());
      error.attr("position") = e.position();
      error.attr("reason") = text_of(e.reason());
      PyErr_SetObject(read_error.ptr(), error.ptr());
    }
  });
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const morvex::io::WriteError& e) {
      PyErr_SetObject(PyExc_OSError, file_system_text(e.what()).ptr());
    }
  });
  m.def("fit_to_library", &fit_to_library);
  // Writes a record's fields to path as "spe", "n42" or "csv", atomically.
  m.def("write_spectrum_file",
        [](const py::dict& fields, const std::string& path, const std::string& format) {
          const auto chosen = morvex::io::output_format_named(format);
          if (!chosen) throw py::value_error("unknown output format '" + format + "'");
          const morvex::io::SpectrumRecord record = record_from(fields);
          const py::gil_scoped_release no_gil;
          morvex::io::write_spectrum_file(record, path, *chosen);
        });
  // The output format a file name asks for, or None.
  m.def("output_format_named", [](const std::string& path) -> py::object {
    const auto format = morvex::io::output_format_named(path);
    if (!format) return py::none();
    switch (*format) {
      case morvex::io::OutputFormat::spe: return py::str("spe");
      case morvex::io::OutputFormat::n42: return py::str("n42");
      case morvex::io::OutputFormat::csv: break;
    }
    return py::str("csv");
  });
  // The sum of the records (io::sum_spectra); std::invalid_argument becomes ValueError.
  m.def("sum_spectra", [](const py::list& records) {
    morvex::io::SpectrumFile file;
    for (const py::handle r : records) file.spectra.push_back(record_from(r.cast<py::dict>()));
    return record_of(morvex::io::sum_spectra(file));
  });
  // The path comes as bytes (os.fsencode), so that any file name the system has can be read.
  // max_file_size raises the byte limit and, in proportion, the channel and markup limits.
  m.def("read_spectrum_file", [](const py::bytes& path, std::optional<uint64_t> max_file_size) {
    if (max_file_size && *max_file_size == 0)
      throw py::value_error("max_file_size must be at least 1 byte");
    const morvex::io::ReadLimits limits = max_file_size
                                              ? morvex::io::ReadLimits::scaled_to(*max_file_size)
                                              : morvex::io::ReadLimits{};
    const std::string name = path;
    morvex::io::SpectrumFile file;
    {
      const py::gil_scoped_release no_gil;
      file = morvex::io::read_spectrum_file(name, limits);
    }
    py::list spectra;
    for (const auto& record : file.spectra) spectra.append(record_of(record));
    py::dict d;
    d["path"] = file_system_text(file.path);
    d["format"] = file.format;
    d["spectra"] = spectra;
    return d;
  });
}

}  // namespace morvexcalc::python
