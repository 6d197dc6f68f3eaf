// Energy calibrations: keV as a polynomial of the input file's own channel numbering, given on
// the command line ("a0 a1 [a2]"), read from the file that `morvex calibrate` writes, or found
// by matching a spectrum's peaks to known lines.
#ifndef MORVEXCALC_ANALYSIS_CALIBRATION_HPP
#define MORVEXCALC_ANALYSIS_CALIBRATION_HPP

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc_analysis/line_library.hpp"
#include "morvexcalc_analysis/polynomial_fit.hpp"

namespace morvex::analysis {

class CalibrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Calibration {
  // keV = c[0] + c[1] ch + c[2] ch^2 + ..., ch in the input file's channel numbering
  // (fractional: channel k covers k - 0.5 .. k + 0.5).
  std::vector<double> coefficients;
  // Standard deviations of the coefficients; empty when not known.
  std::vector<double> sigmas;

  bool empty() const noexcept { return coefficients.empty(); }
  // NaN when empty.
  double energy(double channel) const noexcept;
  // keV per channel at a channel; NaN when empty.
  double gain(double channel) const noexcept;
  // The channel in [lo, hi] where the energy is reached, for a calibration that rises over that
  // stretch; nullopt otherwise.
  std::optional<double> channel(double energy_kev, double lo = -0.5, double hi = 1e6) const;
};

// "a0 a1 [a2 ...]" (blanks or commas between) as coefficients; nullopt when the text is not
// such a list of two to eight finite numbers.
std::optional<Calibration> parse_coefficients(std::string_view text);

// The file that write_calibration_file() writes (JSON with "coefficients", a0 first, keV, and
// optionally "sigmas"), or a text file holding the coefficients alone. Throws CalibrationError
// naming the file.
Calibration read_calibration_file(const std::string& path);

// A calibration setting's text: coefficients when it reads as such, else a file. `where` names the
// coefficients in an error (each front end names its own setting).
Calibration calibration_argument(const std::string& argument,
                                 const std::string& where = "the calibration");

// The text of a calibration file: JSON, coefficients a0 first in keV for the input channels, with
// their sigmas and what it was made from (the spectrum file and the matched lines).
struct CalibrationProvenance {
  std::string spectrum_file;
  std::vector<std::pair<double, double>> points;  // channel, keV of each matched line
};
std::string calibration_file_text(const Calibration& calibration,
                                  const CalibrationProvenance& provenance);

}  // namespace morvex::analysis

#endif
