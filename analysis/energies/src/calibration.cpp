#include "morvexcalc_analysis/calibration.hpp"

#include "morvexcalc_io/spectrum_file.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

namespace morvex::analysis {

namespace {

constexpr size_t MAX_TERMS = 8;
constexpr uint64_t MAX_FILE_BYTES = uint64_t{1} << 20;

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find_first_not_of(" \t\r\n,;", pos);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t\r\n,;", start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

std::optional<double> finite_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
      !std::isfinite(value))
    return std::nullopt;
  return value;
}

// The coefficients must make a usable calibration: finite, and not all zero.
void check(const Calibration& calibration, const std::string& where) {
  bool any = false;
  for (double c : calibration.coefficients) {
    if (!std::isfinite(c)) throw CalibrationError(where + ": a coefficient is not finite");
    any = any || c != 0.0;
  }
  if (calibration.coefficients.size() < 2 || calibration.coefficients.size() > MAX_TERMS)
    throw CalibrationError(where + ": expected 2 to 8 coefficients (a0 a1 [a2 ...]), found " +
                           std::to_string(calibration.coefficients.size()));
  if (!any) throw CalibrationError(where + ": every coefficient is zero");
}

}  // namespace

double Calibration::energy(double channel) const noexcept {
  if (coefficients.empty()) return std::nan("");
  return polynomial_value(coefficients, channel);
}

double Calibration::gain(double channel) const noexcept {
  if (coefficients.empty()) return std::nan("");
  double value = 0.0;
  for (size_t i = coefficients.size(); i-- > 1;)
    value = value * channel + static_cast<double>(i) * coefficients[i];
  return value;
}

std::optional<double> Calibration::channel(double energy_kev, double lo, double hi) const {
  if (coefficients.empty() || !std::isfinite(energy_kev) || !(lo < hi)) return std::nullopt;
  double f_lo = energy(lo) - energy_kev;
  double f_hi = energy(hi) - energy_kev;
  if (!(f_lo <= 0.0 && f_hi >= 0.0)) return std::nullopt;
  // Bisection: safe for any polynomial that crosses the energy once on the stretch.
  for (int i = 0; i < 200 && hi - lo > 1e-13 * std::max(1.0, std::fabs(hi)); ++i) {
    const double mid = 0.5 * (lo + hi);
    const double f = energy(mid) - energy_kev;
    if (f < 0.0) {
      lo = mid;
      f_lo = f;
    } else {
      hi = mid;
      f_hi = f;
    }
  }
  // The answer must lie on a rising stretch: a falling one has no single channel per energy.
  const double at = 0.5 * (lo + hi);
  if (!(gain(at) > 0.0)) return std::nullopt;
  return at;
}

std::optional<Calibration> parse_coefficients(std::string_view text) {
  const auto fields = tokens(text);
  if (fields.size() < 2 || fields.size() > MAX_TERMS) return std::nullopt;
  Calibration calibration;
  for (const std::string_view field : fields) {
    const auto value = finite_number(field);
    if (!value) return std::nullopt;
    calibration.coefficients.push_back(*value);
  }
  return calibration;
}

Calibration read_calibration_file(const std::string& path) {
  // Read as the spectrum readers read (regular files only, nothing blocks), at most 1 MiB.
  morvex::io::ReadLimits limits;
  limits.max_file_bytes = MAX_FILE_BYTES;
  std::string text;
  try {
    text = morvex::io::read_file_bytes(path, limits);
  } catch (const morvex::io::ReadError& e) {
    throw CalibrationError(std::string(e.what()) + " (the calibration file)");
  }
  Calibration calibration;
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '{') {
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) throw CalibrationError(path + ": not valid JSON");
    const auto c = doc.find("coefficients");
    if (c == doc.end() || !c->is_array())
      throw CalibrationError(path + ": no \"coefficients\" list");
    for (const auto& v : *c) {
      if (!v.is_number()) throw CalibrationError(path + ": a coefficient is not a number");
      calibration.coefficients.push_back(v.get<double>());
    }
    const auto s = doc.find("sigmas");
    if (s != doc.end() && s->is_array() && s->size() == c->size()) {
      for (const auto& v : *s)
        calibration.sigmas.push_back(v.is_number() ? v.get<double>() : std::nan(""));
    }
  } else {
    std::string numbers;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t hash = line.find('#');
      numbers += line.substr(0, hash) + " ";
    }
    const auto parsed = parse_coefficients(numbers);
    if (!parsed)
      throw CalibrationError(path +
                             ": expected JSON with \"coefficients\" or the numbers a0 a1 [a2]");
    calibration = *parsed;
  }
  check(calibration, path);
  return calibration;
}

Calibration calibration_argument(const std::string& argument, const std::string& where) {
  if (auto parsed = parse_coefficients(argument)) {
    check(*parsed, where);
    return *parsed;
  }
  return read_calibration_file(argument);
}

std::string calibration_file_text(const Calibration& calibration,
                                  const CalibrationProvenance& provenance) {
  nlohmann::ordered_json doc;
  doc["coefficients"] = calibration.coefficients;
  if (!calibration.sigmas.empty()) {
    nlohmann::ordered_json sigmas = nlohmann::ordered_json::array();
    for (double s : calibration.sigmas)
      sigmas.push_back(std::isfinite(s) ? nlohmann::ordered_json(s) : nlohmann::ordered_json());
    doc["sigmas"] = sigmas;
  }
  doc["units"] = "keV";
  doc["channels"] = "the input file's channels, counted from 0";
  if (!provenance.spectrum_file.empty()) doc["spectrum_file"] = provenance.spectrum_file;
  if (!provenance.points.empty()) {
    nlohmann::ordered_json points = nlohmann::ordered_json::array();
    for (const auto& [ch, kev] : provenance.points)
      points.push_back({{"channel", ch}, {"energy_keV", kev}});
    doc["points"] = points;
  }
  return doc.dump(2) + "\n";
}

}  // namespace morvex::analysis
