// The HTML report for Python: the same page builder as `morvex report`, handed the page's data as
// JSON text by morvexcalc/_report.py.
#include <pybind11/pybind11.h>

#include <string>

#include "python_module.hpp"
#include "report_page.hpp"

namespace py = pybind11;

namespace morvexcalc::python {

void bind_report(py::module_& m) {
  m.def(
      "report_page",
      [](const std::string& title, const std::string& data_json) {
        return morvex::report::spectrum_page(title, data_json);
      },
      py::arg("title"), py::arg("data_json"));
  m.def(
      "notebook_frame",
      [](const std::string& page, int height_px) {
        return morvex::report::notebook_frame(page, height_px);
      },
      py::arg("page"), py::arg("height_px"));
}

}  // namespace morvexcalc::python
