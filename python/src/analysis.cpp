// The peak list for Python: the analysis layer's find_peak_list on a record or bare counts, its
// rows, rejected entries and settings as the same named columns the command-line tool prints.
// morvexcalc/_analysis.py turns them into numpy structured arrays and a PeakList.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "morvexcalc_analysis/peak_list.hpp"
#include "morvexcalc_analysis/peak_list_columns.hpp"
#include "python_module.hpp"
#if defined(MORVEXCALC_PYTHON_WITH_ENERGIES)
#include "morvexcalc_analysis/energies.hpp"
#include "morvexcalc_analysis/line_library.hpp"
#endif

namespace py = pybind11;

namespace morvexcalc::python {

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::vector<double> vector_of(const DoubleArray& array) {
  return std::vector<double>(array.data(), array.data() + array.size());
}

py::object value_of(const morvex::analysis::FieldValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return py::int_(*i);
  if (const auto* d = std::get_if<double>(&value)) return py::float_(*d);
  if (const auto* s = std::get_if<std::string>(&value)) return py::str(*s);
  return py::cast(std::get<std::vector<double>>(value));
}

py::dict columns_of(const morvex::analysis::ColumnTable& table) {
  py::list rows;
  for (const auto& row : table.rows) {
    py::tuple t(row.size());
    for (size_t i = 0; i < row.size(); ++i) t[i] = value_of(row[i]);
    rows.append(t);
  }
  py::dict d;
  d["names"] = py::cast(table.names);
  d["rows"] = rows;
  return d;
}

py::dict find_peak_list(const DoubleArray& counts, double live_time_s,
                        const DoubleArray& energy_calibration, const DoubleArray& fwhm_calibration,
                        std::optional<int64_t> first_ch, std::optional<int64_t> last_ch,
                        std::optional<double> fwhm_ch, int64_t rebin, int64_t offset,
                        std::optional<int32_t> filter, double factor, bool nuclides,
                        const std::optional<DoubleArray>& background, double background_live_time_s,
                        const std::optional<DoubleArray>& background_calibration) {
  morvex::io::SpectrumRecord record;
  record.counts = vector_of(counts);
  record.live_time_s = live_time_s;
  record.energy_calibration = vector_of(energy_calibration);
  record.fwhm_calibration = vector_of(fwhm_calibration);
  morvex::analysis::PeakListOptions options;
  options.first_ch = first_ch;
  options.last_ch = last_ch;
  options.fwhm_ch = fwhm_ch;
  options.rebin = rebin;
  options.offset = offset;
  options.filter = filter;
  options.factor = factor;
#if !defined(MORVEXCALC_PYTHON_WITH_ENERGIES)
  if (background) throw std::runtime_error("this build of morvexcalc cannot subtract a background");
#else
  morvex::io::SpectrumRecord background_record;
  if (background) {
    background_record.counts = vector_of(*background);
    background_record.live_time_s = background_live_time_s;
    if (background_calibration)
      background_record.energy_calibration = vector_of(*background_calibration);
  }
#endif
  std::string background_how;
  double background_ratio = 0;
  py::dict d;
  morvex::analysis::PeakList list;
  {
    const py::gil_scoped_release no_gil;
    list = morvex::analysis::find_peak_list(fresh_thread_library(), record, options);
#if defined(MORVEXCALC_PYTHON_WITH_ENERGIES)
    // As the tool's peak list: the background's regions scaled by the live-time ratio and taken
    // off (BackgroundError, a ValueError, when the two cannot be matched), then each row's best
    // nuclide hint, only where energies are known.
    if (background) {
      const auto correction =
          morvex::analysis::subtract_background(list, record, background_record);
      morvex::analysis::apply_background(list, correction);
      background_how = correction.how;
      background_ratio = correction.live_time_ratio;
    }
    if (nuclides && !list.calibration.empty())
      morvex::analysis::identify_peaks(list, morvex::analysis::line_library());
#endif
  }
  py::dict settings;
  for (const auto& [name, value] : morvex::analysis::search_settings(list))
    settings[py::str(name)] = value_of(value);
  settings["live_time_s"] = list.live_time_s;
  settings["energy_calibration_keV"] = py::cast(list.calibration);
  py::list table;
  for (const morvex::PeakEntry& e : list.library_table)
    table.append(py::make_tuple(e.centroid, e.net_area, e.background, e.net_sigma, e.fwhm,
                                e.left_edge, e.right_edge));
  if (background) {
    settings["background_channels"] = background_how;
    settings["background_live_time_ratio"] = background_ratio;
  }
  d["rows"] = columns_of(morvex::analysis::peak_list_columns(list));
  d["rejected"] = columns_of(morvex::analysis::rejected_columns(list));
  d["settings"] = settings;
  d["library_table"] = table;
  d["warnings"] = py::cast(list.warnings);
  d["nothing_found"] = list.nothing_found;
  if (nuclides) {
    py::list hints;  // None where a row has no hint (or this build has no line library)
    for (const morvex::analysis::PeakRow& r : list.rows)
      hints.append(r.nuclide.empty() ? py::object(py::none()) : py::object(py::str(r.nuclide)));
    d["nuclides"] = hints;
  }
  return d;
}

}  // namespace

morvex::Library& fresh_thread_library() {
  static_assert(std::is_trivially_destructible_v<morvex::Library>);
  thread_local const std::unique_ptr<morvex::Library> lib = std::make_unique<morvex::Library>();
  std::construct_at(lib.get());  // every channel and all state 0, written in place
  return *lib;
}

void bind_analysis(py::module_& m) {
  // std::invalid_argument (an offset past the end, an empty range) becomes ValueError.
  m.def("find_peak_list", &find_peak_list, py::arg("counts"), py::arg("live_time_s"),
        py::arg("energy_calibration"), py::arg("fwhm_calibration"), py::arg("first_ch"),
        py::arg("last_ch"), py::arg("fwhm_ch"), py::arg("rebin"), py::arg("offset"),
        py::arg("filter"), py::arg("factor"), py::arg("nuclides") = false,
        py::arg("background") = py::none(),
        py::arg("background_live_time_s") = std::numeric_limits<double>::quiet_NaN(),
        py::arg("background_calibration") = py::none());
  // The peak list's column names, in the order the tool prints them.
  const auto names = morvex::analysis::peak_list_columns(morvex::analysis::PeakList{}).names;
  m.attr("PEAK_LIST_COLUMNS") = py::tuple(py::cast(names));
}

}  // namespace morvexcalc::python
