// Pieces of the extension module that live in their own files.
#ifndef MORVEXCALC_PYTHON_MODULE_HPP
#define MORVEXCALC_PYTHON_MODULE_HPP

#include <pybind11/pybind11.h>

namespace morvexcalc::python {

// Adds read_spectrum_file(path bytes, max_file_size) and the ReadError exception (reading.cpp,
// built only together with the file readers).
void bind_reading(pybind11::module_& m);

// Adds find_peak_list(...), the analysis layer's peak list (analysis.cpp, built together with
// the analysis layer).
void bind_analysis(pybind11::module_& m);

// Adds Calibration, calibrate_record, identify_record and the energy errors (energies.cpp, built
// only together with the analysis layer).
void bind_energies(pybind11::module_& m);

}  // namespace morvexcalc::python

#endif
