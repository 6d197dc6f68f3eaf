// The peak lists of many files in one call, for the batches of morvexcalc.dask: each file read,
// its own background taken off and its lines named as `morvex peaks` does, all without the GIL,
// and the rows of every file gathered into one array per column. A batch then costs the Python
// interpreter a few objects per column, not per file or per row, so that threads of one process
// analyse files side by side.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "morvexcalc_analysis/energies.hpp"
#include "morvexcalc_analysis/line_library.hpp"
#include "morvexcalc_analysis/peak_list.hpp"
#include "morvexcalc_analysis/peak_list_columns.hpp"
#include "morvexcalc_io/spectrum_file.hpp"
#include "python_module.hpp"

namespace py = pybind11;

namespace morvexcalc::python {

namespace {

// One column of the batch, of the kind the peak list gives its first value: whole numbers,
// reals or texts.
struct Column {
  enum class Kind { whole, real, text };
  std::vector<int64_t> whole;
  std::vector<double> real;
  std::vector<std::string> text;
  Kind kind = Kind::real;
  bool typed = false;
};

struct BatchRows {
  std::vector<std::string> names;
  std::vector<Column> columns;
  std::vector<int64_t> file;      // the input's index, per row
  std::vector<int64_t> spectrum;  // the spectrum's index in its file, per row
  std::vector<std::string> nuclide;
  std::vector<std::size_t> failed;  // inputs that could not be read or analysed
  std::vector<std::pair<std::size_t, std::string>> warnings;
};

using morvex::analysis::FieldValue;

double as_real(const FieldValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  return std::numeric_limits<double>::quiet_NaN();
}

void add_rows(BatchRows& out, const morvex::analysis::PeakList& list, std::size_t input,
              std::size_t spectrum) {
  const morvex::analysis::ColumnTable table = morvex::analysis::peak_list_columns(list);
  if (out.names.empty()) {
    out.names = table.names;
    out.columns.resize(table.names.size());
  }
  for (const auto& row : table.rows) {
    for (std::size_t j = 0; j < row.size() && j < out.columns.size(); ++j) {
      Column& column = out.columns[j];
      if (!column.typed) {
        column.kind = std::holds_alternative<int64_t>(row[j])       ? Column::Kind::whole
                      : std::holds_alternative<std::string>(row[j]) ? Column::Kind::text
                                                                    : Column::Kind::real;
        column.typed = true;
      }
      const FieldValue& value = row[j];
      switch (column.kind) {
        case Column::Kind::whole:
          column.whole.push_back(std::holds_alternative<int64_t>(value)
                                     ? std::get<int64_t>(value)
                                     : static_cast<int64_t>(as_real(value)));
          break;
        case Column::Kind::real: column.real.push_back(as_real(value)); break;
        case Column::Kind::text:
          column.text.push_back(std::holds_alternative<std::string>(value)
                                    ? std::get<std::string>(value)
                                    : std::string());
          break;
      }
    }
    out.file.push_back(static_cast<int64_t>(input));
    out.spectrum.push_back(static_cast<int64_t>(spectrum));
  }
  for (const auto& r : list.rows) out.nuclide.push_back(r.nuclide);
}

// One input, as the tool's peak list takes it: the chosen spectrum, the file's own background
// (never when the chosen spectrum is itself one), each row's nuclide hint where energies are
// known. Throws what reading or analysing it throws.
void analyse_file(BatchRows& out, const std::string& path, std::size_t input, std::size_t spectrum,
                  const morvex::analysis::PeakListOptions& options,
                  const morvex::io::ReadLimits& limits) {
  const morvex::io::SpectrumFile file = morvex::io::read_spectrum_file(path, limits);
  if (spectrum >= file.spectra.size()) throw std::out_of_range("no such spectrum");
  const morvex::io::SpectrumRecord& record = file.spectra[spectrum];
  morvex::analysis::PeakList list =
      morvex::analysis::find_peak_list(fresh_thread_library(), record, options);
  const morvex::io::SpectrumRecord* own = morvex::analysis::background_in_file(file, &record);
  if (own != nullptr && !record.is_background) {
    const auto correction = morvex::analysis::subtract_background(list, record, *own);
    morvex::analysis::apply_background(list, correction);
  }
  if (!list.calibration.empty())
    morvex::analysis::identify_peaks(list, morvex::analysis::line_library());
  // Only once the file has gone through: a file that fails reports its error alone.
  for (const std::string& w : record.warnings) out.warnings.emplace_back(input, w);
  for (const auto& note : list.warnings) out.warnings.emplace_back(input, module_note_text(note));
  if (list.nothing_found) out.warnings.emplace_back(input, module_note_text(*list.nothing_found));
  add_rows(out, list, input, spectrum);
}

template <typename T>
py::array_t<T> array_of(const std::vector<T>& values) {
  py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), array.mutable_data());
  return array;
}

// The rows of `paths` (bytes, as os.fsencode gives them), spectrum `spectrum` of each, with the
// peak list's options; inputs that fail are listed by index in "failed" (the caller learns
// their error from the reader and the analysis one by one), and nothing of them is kept.
py::dict peak_lists_of_files(const std::vector<std::string>& paths, std::size_t spectrum,
                             std::optional<int64_t> first_ch, std::optional<int64_t> last_ch,
                             std::optional<double> fwhm_ch, std::optional<int32_t> filter,
                             double factor, double detection_sigma, int64_t rebin, int64_t offset) {
  morvex::analysis::PeakListOptions options;
  options.first_ch = first_ch;
  options.last_ch = last_ch;
  options.fwhm_ch = fwhm_ch;
  options.filter = filter;
  options.factor = factor;
  options.detection_sigma = detection_sigma;
  options.rebin = rebin;
  options.offset = offset;
  const morvex::io::ReadLimits limits{};
  BatchRows out;
  {
    const py::gil_scoped_release no_gil;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // A failed input leaves no rows: its rows are added last, after everything that throws.
      const std::size_t warned = out.warnings.size();
      try {
        analyse_file(out, paths[i], i, spectrum, options, limits);
      } catch (const std::exception&) {
        out.warnings.resize(warned);
        out.failed.push_back(i);
      }
    }
  }
  py::dict columns;
  for (std::size_t j = 0; j < out.names.size(); ++j) {
    const Column& column = out.columns[j];
    py::object values;
    switch (column.kind) {
      case Column::Kind::whole: values = array_of(column.whole); break;
      case Column::Kind::real: values = array_of(column.real); break;
      case Column::Kind::text: {
        // An empty text is not known: None, as the module's other rows have it.
        py::list texts;
        for (const std::string& t : column.text)
          texts.append(t.empty() ? py::object(py::none()) : py::object(py::str(t)));
        values = texts;
        break;
      }
    }
    columns[py::str(out.names[j])] = values;
  }
  py::list nuclide;
  for (const std::string& n : out.nuclide)
    nuclide.append(n.empty() ? py::object(py::none()) : py::object(py::str(n)));
  py::list warnings;
  for (const auto& [input, text] : out.warnings) warnings.append(py::make_tuple(input, text));
  py::dict d;
  d["columns"] = columns;
  d["nuclide"] = nuclide;
  d["file"] = array_of(out.file);
  d["spectrum"] = array_of(out.spectrum);
  d["failed"] = py::cast(out.failed);
  d["warnings"] = warnings;
  return d;
}

}  // namespace

void bind_batch(py::module_& m) {
  m.def("peak_lists_of_files", &peak_lists_of_files, py::arg("paths"), py::arg("spectrum"),
        py::arg("first_ch"), py::arg("last_ch"), py::arg("fwhm_ch"), py::arg("filter"),
        py::arg("factor"), py::arg("detection_sigma"), py::arg("rebin"), py::arg("offset"));
}

}  // namespace morvexcalc::python
