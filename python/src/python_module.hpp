// Pieces of the extension module that live in their own files.
#ifndef MORVEXCALC_PYTHON_MODULE_HPP
#define MORVEXCALC_PYTHON_MODULE_HPP

#include <pybind11/pybind11.h>

#include <cstddef>

namespace morvexcalc::python {

// Python can make an object of a bound class without running __init__ (`Cls.__new__(Cls)`), and
// pybind11 then hands a method called on it storage that no constructor ever ran in: a lock, a
// library or a vector of whatever bytes were there. That storage comes from the type's
// operator_new, which this replaces with one that refuses, so such a call raises TypeError. The
// objects __init__ makes are constructed with `new` and never pass through it.
template <typename T>
void refuse_calls_without_init(const pybind11::class_<T>& cls) {
  pybind11::detail::get_type_info(typeid(T))->operator_new = [](std::size_t) -> void* {
    throw pybind11::type_error("__init__() was not called on this object");
  };
  (void)cls;
}

// Adds read_spectrum_file(path bytes, max_file_size) and the ReadError exception (reading.cpp,
// built only together with the file readers).
void bind_reading(pybind11::module_& m);

// Adds find_peak_list(...), the analysis layer's peak list (analysis.cpp, built together with
// the analysis layer).
void bind_analysis(pybind11::module_& m);

// Adds Calibration, calibrate_record, identify_record and the energy errors (energies.cpp, built
// only together with the analysis layer).
void bind_energies(pybind11::module_& m);

// Efficiency calibration and activities (activity.cpp), where the activity module is built.
void bind_activity(pybind11::module_& m);

// Adds report_page(title, data_json) and notebook_frame(page, height_px), the HTML report's page
// builder (report.cpp, built where the tool's report is).
void bind_report(pybind11::module_& m);

}  // namespace morvexcalc::python

#endif
