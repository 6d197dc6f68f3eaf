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

#include "morvexcalc_analysis/option_rules.hpp"
#include "morvexcalc_analysis/peak_list.hpp"
#include "morvexcalc_analysis/peak_list_columns.hpp"
#include "python_module.hpp"
#include "worker_pool.hpp"
#if defined(MORVEXCALC_PYTHON_WITH_ENERGIES)
#include "morvexcalc_analysis/energies.hpp"
#include "morvexcalc_analysis/line_library.hpp"
#endif

namespace py = pybind11;

namespace morvexcalc::python {

// The pool is built without the analysis too; where both are built, they bound threads alike.
static_assert(MAX_WORKERS == static_cast<std::size_t>(morvex::analysis::THREADS_HIGHEST));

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

// How the module suggests each setting: by its keyword.
std::string setting_text(morvex::analysis::Setting setting) {
  using morvex::analysis::Setting;
  switch (setting) {
    case Setting::fwhm: return "fwhm_ch= with the detector's FWHM in channels";
    case Setting::rebin: return "rebin= (sum more channels for wide lines)";
    case Setting::offset: return "offset=";
    case Setting::lower_factor: return "a lower factor=";
    case Setting::rejected: return "the PeakList's rejected entries";
    case Setting::library_table: return "its library_table";
    case Setting::lower_detection_sigma: return "a lower detection_sigma=";
  }
  return {};
}

// The note's sentence, then the keywords worth trying.
std::string setting_flag(morvex::analysis::Setting setting) {
  using morvex::analysis::Setting;
  switch (setting) {
    case Setting::fwhm: return "fwhm_ch=";
    case Setting::rebin: return "rebin=";
    case Setting::offset: return "offset=";
    case Setting::lower_factor: return "factor=";
    case Setting::rejected: return "rejected";
    case Setting::library_table: return "library_table";
    case Setting::lower_detection_sigma: return "detection_sigma=";
  }
  return {};
}

std::string note_text(const morvex::analysis::Note& note) {
  return morvex::analysis::note_with_settings(note, setting_text, setting_flag);
}

// "factor=nan: must be a finite number from 0.01 to 1000": the analysis' rule, named by keyword.
std::string option_error_text(const morvex::analysis::OptionError& e) {
  return std::string(morvex::analysis::option_name(e.option)) + "=" + e.value + ": must be " +
         e.requirement;
}

py::dict note_dict(const morvex::analysis::Note& note) {
  py::dict values;
  for (const auto& [name, value] : note.values) values[py::str(name)] = value_of(value);
  py::list settings;
  for (const auto s : note.try_next) settings.append(py::str(morvex::analysis::setting_name(s)));
  py::dict d;
  d["code"] = py::str(morvex::analysis::note_code_name(note.code));
  d["text"] = note_text(note);
  d["values"] = values;
  d["try_next"] = settings;
  return d;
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
                        const std::optional<DoubleArray>& background_calibration,
                        double detection_sigma, bool fit) {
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
  options.detection_sigma = detection_sigma;
  options.fit = fit;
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
  std::vector<double> background_counts;  // scaled, in the spectrum's channels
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
      background_counts = correction.counts_per_channel;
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
    d["background_counts"] = py::array_t<double>(static_cast<py::ssize_t>(background_counts.size()),
                                                 background_counts.data());
  }
  // The fitted model and its background per input channel (NaN outside the fitted regions).
  if (!list.fit_model.empty()) {
    d["fit_model"] =
        py::array_t<double>(static_cast<py::ssize_t>(list.fit_model.size()), list.fit_model.data());
    d["fit_continuum"] = py::array_t<double>(static_cast<py::ssize_t>(list.fit_continuum.size()),
                                             list.fit_continuum.data());
  }
  d["rows"] = columns_of(morvex::analysis::peak_list_columns(list));
  d["rejected"] = columns_of(morvex::analysis::rejected_columns(list));
  d["below_threshold"] = columns_of(morvex::analysis::below_threshold_columns(list));
  d["settings"] = settings;
  d["library_table"] = table;
  py::list warnings;
  py::list notes;
  for (const morvex::analysis::Note& note : list.warnings) {
    warnings.append(py::str(note_text(note)));
    notes.append(note_dict(note));
  }
  d["warnings"] = warnings;
  d["notes"] = notes;
  d["nothing_found"] = list.nothing_found ? note_text(*list.nothing_found) : std::string();
  if (nuclides) {
    py::list hints;  // None where a row has no hint (or this build has no line library)
    for (const morvex::analysis::PeakRow& r : list.rows)
      hints.append(r.nuclide.empty() ? py::object(py::none()) : py::object(py::str(r.nuclide)));
    d["nuclides"] = hints;
  }
  return d;
}

// A Python int as the option's whole number; one beyond 64 bits breaks the option's rule in
// the same words as any other value outside it (not a conversion error of the binding).
int64_t whole_number(morvex::analysis::Option option, const py::handle& value) {
  if (!PyLong_Check(value.ptr()))
    throw py::type_error(std::string(morvex::analysis::option_name(option)) +
                         " must be a whole number");
  int overflow = 0;
  const long long whole = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0)
    throw morvex::analysis::OptionError(option, py::str(value).cast<std::string>(),
                                        morvex::analysis::requirement(option));
  return static_cast<int64_t>(whole);
}

}  // namespace

std::string module_note_text(const morvex::analysis::Note& note) {
  return note_text(note);
}

morvex::Library& fresh_thread_library() {
  static_assert(std::is_trivially_destructible_v<morvex::Library>);
  thread_local const std::unique_ptr<morvex::Library> lib = std::make_unique<morvex::Library>();
  std::construct_at(lib.get());  // every channel and all state 0, written in place
  return *lib;
}

void bind_analysis(py::module_& m) {
  // A broken option rule reads in the module's words: the keyword, its value, what it must be.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const morvex::analysis::OptionError& e) {
      PyErr_SetString(PyExc_ValueError, option_error_text(e).c_str());
    }
  });
  // The rule of one option by its keyword, for the checks the module makes before a call:
  // raises ValueError in the same words.
  m.def(
      "check_option",
      [](const std::string& name, const py::object& value) {
        const auto option = morvex::analysis::option_named(name);
        if (!option) throw std::invalid_argument("no option named " + name);
        using morvex::analysis::Option;
        if (*option == Option::calibration)
          morvex::analysis::check_calibration(py::cast<std::vector<double>>(value));
        else if (*option == Option::factor || *option == Option::fwhm_ch ||
                 *option == Option::detection_sigma || *option == Option::live_time_s)
          morvex::analysis::check_number(*option, py::cast<double>(value));
        else
          morvex::analysis::check_integer(*option, whole_number(*option, value));
      },
      py::arg("name"), py::arg("value"));
  // The channel range of the rows (each bound optional), by the same rule as the tool's.
  m.def(
      "check_range",
      [](const py::object& first, const py::object& last) {
        using morvex::analysis::Option;
        const auto bound = [](Option option, const py::object& value) -> std::optional<int64_t> {
          if (value.is_none()) return std::nullopt;
          return whole_number(option, value);
        };
        morvex::analysis::check_range(bound(Option::first_ch, first), bound(Option::last_ch, last));
      },
      py::arg("first_ch"), py::arg("last_ch"));
  m.attr("DEFAULT_FACTOR") = morvex::analysis::DEFAULT_FACTOR;
  // std::invalid_argument (an offset past the end, an empty range) becomes ValueError.
  m.def("find_peak_list", &find_peak_list, py::arg("counts"), py::arg("live_time_s"),
        py::arg("energy_calibration"), py::arg("fwhm_calibration"), py::arg("first_ch"),
        py::arg("last_ch"), py::arg("fwhm_ch"), py::arg("rebin"), py::arg("offset"),
        py::arg("filter"), py::arg("factor"), py::arg("nuclides") = false,
        py::arg("background") = py::none(),
        py::arg("background_live_time_s") = std::numeric_limits<double>::quiet_NaN(),
        py::arg("background_calibration") = py::none(),
        py::arg("detection_sigma") = morvex::analysis::PeakListOptions{}.detection_sigma,
        py::arg("fit") = morvex::analysis::PeakListOptions{}.fit);
  // The peak list's column names, in the order the tool prints them at its defaults (the
  // peak-shape fit's columns included).
  morvex::analysis::PeakList by_default;
  by_default.shapes_fitted = morvex::analysis::PeakListOptions{}.fit;
  const auto names = morvex::analysis::peak_list_columns(by_default).names;
  m.attr("PEAK_LIST_COLUMNS") = py::tuple(py::cast(names));
}

}  // namespace morvexcalc::python
