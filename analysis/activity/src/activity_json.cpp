/*
 * Turns an efficiency curve or an activity result into ordered JSON, and reads an efficiency curve
 * back from its text. On the way out, values that may be unknown pass through a helper that writes
 * null for anything not finite; on the way in, null or an absent key becomes NOT_KNOWN where the
 * field is optional. The reader checks the format mark and version first, then the curve, then the
 * points, and throws EfficiencyError at the first thing it cannot accept, so a caller never gets a
 * half-filled curve. Activity results are only written here, not read.
 */
#include "morvexcalc_analysis/activity_json.hpp"

#include <cmath>

namespace morvex::analysis {

namespace {

using Json = nlohmann::ordered_json;

// JSON has no NaN or infinity, so these become null; zero and negative values stay numbers.
Json number(double v) {
  return std::isfinite(v) ? Json(v) : Json();
}

// A value that is not finite keeps its place as null, so positions still match: 1.5 and NaN give
// [1.5, null]. Starting from Json::array() makes an empty vector [] instead of null.
Json numbers(const std::vector<double>& values) {
  Json list = Json::array();
  for (double v : values) list.push_back(number(v));
  return list;
}

// Both written and compared on reading, so changing it makes files already written unreadable.
constexpr std::string_view FORMAT = "morvex-efficiency";
constexpr size_t MOST_POINTS = 100000;

// Being noreturn, it lets the parser use a value right after its check without an else branch.
[[noreturn]] void refuse(const std::string& why) {
  throw EfficiencyError("efficiency file: " + why);
}

// Integers are accepted and converted, but a number in quotes is refused, not converted.
double finite(const nlohmann::json& value, const char* what) {
  if (!value.is_number()) refuse(std::string(what) + " is not a number");
  const double v = value.get<double>();
  if (!std::isfinite(v)) refuse(std::string(what) + " is not finite");
  return v;
}

// Only absence and null are forgiven: a key present with the wrong type still refuses the whole
// file.
double number_or_nan(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return NOT_KNOWN;
  return finite(*it, key);
}

Json line_json(const LineActivity& l) {
  Json j;
  j["energy_keV"] = l.energy_kev;
  j["line_energies_keV"] = numbers(l.line_energies_kev);
  j["emission_probability"] = l.emission_probability;
  // line_activity stores 0 when the emission uncertainty is unknown; null keeps that 0 from
  // reading as an exact emission probability.
  j["emission_relative_sigma"] = l.emission_known ? number(l.emission_relative) : Json();
  j["found"] = l.found;
  j["window_area"] = l.window_area;
  j["fitted_area"] = l.fitted_area;
  j["counts"] = number(l.counts);
  j["counts_sigma"] = number(l.counts_sigma);
  j["under_counts"] = number(l.under_counts);
  j["efficiency"] = number(l.efficiency);
  j["efficiency_relative_sigma"] = number(l.efficiency_relative);
  j["activity_bq"] = number(l.activity_bq);
  j["activity_sigma_bq"] = number(l.activity_sigma_bq);
  j["decision_threshold_bq"] = number(l.decision_threshold_bq);
  j["detection_limit_bq"] = number(l.detection_limit_bq);
  j["coincidence_summing"] = l.coincidence_summing;
  return j;
}

}  // namespace

// Keys appear in the order they are assigned. The parser restores only part of this: the degree is
// derived again from the coefficients, and the criteria, line energies, decay factors and relative
// sigmas are not read back.
Json efficiency_json(const EfficiencyCurve& curve) {
  Json j;
  j["format"] = FORMAT;
  j["version"] = 1;
  Json c;
  // This text is for people; the parser does not read it. At the reference energy the logarithm is
  // 0, so the efficiency there is exp(coefficients[0]).
  c["form"] = "ln(efficiency) = sum_i coefficients[i] * ln(E / reference_energy_keV)^i";
  c["reference_energy_keV"] = curve.reference_energy_kev;
  c["degree"] = curve.degree;
  c["coefficients"] = numbers(curve.coefficients);
  Json cov = Json::array();
  // Coefficients and covariance must be finite for the file to be readable again, as the parser
  // refuses a null in either.
  for (const auto& row : curve.covariance) cov.push_back(numbers(row));
  c["covariance"] = cov;
  c["validity_keV"] = numbers({curve.energy_min_kev, curve.energy_max_kev});
  c["chi2"] = number(curve.chi2);
  c["degrees_of_freedom"] = curve.degrees_of_freedom;
  c["covariance_scale"] = curve.scale;
  c["criterion_by_degree"] = numbers(curve.criterion);
  j["curve"] = c;
  Json points = Json::array();
  for (const EfficiencyPoint& p : curve.points) {
    Json q;
    q["source"] = p.source;
    q["nuclide"] = p.nuclide;
    q["energy_keV"] = p.energy_kev;
    q["line_energies_keV"] = numbers(p.line_energies_kev);
    q["emission_probability"] = p.emission_probability;
    q["counts"] = p.counts;
    q["counts_sigma"] = p.counts_sigma;
    q["fitted_area"] = p.fitted_area;
    q["window_area"] = p.window_area;
    q["activity_at_start_bq"] = p.activity_at_start_bq;
    q["decay_factor"] = p.decay_factor;
    q["efficiency"] = p.efficiency;
    q["efficiency_sigma"] = p.sigma;
    // A braced list of pairs that each start with a string becomes a JSON object, not an array of
    // arrays.
    q["relative_sigmas"] = {{"counting", p.counting_relative},
                            {"emission", p.emission_relative},
                            {"certificate", p.certificate_relative},
                            {"decay", p.decay_relative}};
    // Evaluated from the curve at the point's energy, to stand beside the point's own efficiency.
    q["curve"] = number(curve.efficiency(p.energy_kev));
    q["residual"] = number(p.residual);
    q["coincidence_summing"] = p.coincidence_summing;
    q["in_fit"] = p.in_fit;
    q["outlier"] = p.outlier;
    points.push_back(q);
  }
  j["points"] = points;
  return j;
}

EfficiencyCurve parse_efficiency_json(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The library's exception is turned into EfficiencyError, so callers have one type to catch
    // for bad text.
    refuse(std::string("not JSON (") + e.what() + ")");
  }
  // The object test comes first because indexing an array by key would throw the library's own
  // exception.
  if (!j.is_object() || !j.contains("format") || j["format"] != FORMAT)
    refuse("not an efficiency file of morvex (its format is not \"morvex-efficiency\")");
  if (!j.contains("version") || j["version"] != 1) refuse("version is not 1");
  if (!j.contains("curve") || !j["curve"].is_object()) refuse("no curve");
  // Indexing a const JSON object needs the key to exist, so each lookup below follows a contains
  // test.
  const nlohmann::json& c = j["curve"];
  EfficiencyCurve curve;
  if (!c.contains("coefficients") || !c["coefficients"].is_array()) refuse("no coefficients");
  const auto& coefficients = c["coefficients"];
  if (coefficients.empty() || coefficients.size() > MAX_EFFICIENCY_DEGREE + 1)
    refuse("the curve must have 1 to " + std::to_string(MAX_EFFICIENCY_DEGREE + 1) +
           " coefficients");
  for (const auto& v : coefficients) curve.coefficients.push_back(finite(v, "a coefficient"));
  const size_t k = curve.coefficients.size();
  // Three coefficients give degree 2. The empty case was refused above, so the degree is at least
  // 0.
  curve.degree = static_cast<int>(k) - 1;
  if (!c.contains("covariance") || !c["covariance"].is_array() || c["covariance"].size() != k)
    refuse("the covariance must be a " + std::to_string(k) + " x " + std::to_string(k) + " matrix");
  for (const auto& row : c["covariance"]) {
    // The outer size only proves k rows; each row needs its own length check.
    if (!row.is_array() || row.size() != k) refuse("the covariance must be square");
    std::vector<double> r;
    for (const auto& v : row) r.push_back(finite(v, "a covariance"));
    curve.covariance.push_back(std::move(r));
  }
  if (!c.contains("reference_energy_keV")) refuse("no reference_energy_keV");
  curve.reference_energy_kev = finite(c["reference_energy_keV"], "reference_energy_keV");
  // The curve takes ln(E / reference), which needs a positive reference.
  if (!(curve.reference_energy_kev > 0)) refuse("reference_energy_keV must be positive");
  if (!c.contains("validity_keV") || !c["validity_keV"].is_array() || c["validity_keV"].size() != 2)
    refuse("validity_keV must be [lowest, highest]");
  curve.energy_min_kev = finite(c["validity_keV"][0], "validity_keV");
  curve.energy_max_kev = finite(c["validity_keV"][1], "validity_keV");
  // Equal ends pass, so [50, 50] is accepted, while [0, 100] is refused because ln(0) has no
  // value.
  if (!(curve.energy_min_kev > 0) || curve.energy_max_kev < curve.energy_min_kev)
    refuse("validity_keV must rise from a positive energy");
  curve.chi2 = number_or_nan(c, "chi2");
  if (c.contains("degrees_of_freedom") && c["degrees_of_freedom"].is_number_integer())
    curve.degrees_of_freedom = c["degrees_of_freedom"].get<int>();
  const double scale = number_or_nan(c, "covariance_scale");
  // A file without a scale, or with null, is read as unscaled.
  curve.scale = std::isfinite(scale) ? scale : 1.0;
  // Points are optional, since the curve alone gives efficiencies; exactly MOST_POINTS are still
  // accepted.
  if (j.contains("points") && j["points"].is_array()) {
    if (j["points"].size() > MOST_POINTS) refuse("too many points");
    for (const auto& q : j["points"]) {
      if (!q.is_object()) refuse("a point is not an object");
      EfficiencyPoint p;
      // Text and flags of the wrong type are skipped and keep their defaults, unlike the numbers
      // below, which refuse the file.
      if (q.contains("source") && q["source"].is_string()) p.source = q["source"];
      if (q.contains("nuclide") && q["nuclide"].is_string()) p.nuclide = q["nuclide"];
      p.energy_kev = number_or_nan(q, "energy_keV");
      p.efficiency = number_or_nan(q, "efficiency");
      p.sigma = number_or_nan(q, "efficiency_sigma");
      p.residual = number_or_nan(q, "residual");
      p.emission_probability = number_or_nan(q, "emission_probability");
      p.counts = number_or_nan(q, "counts");
      p.counts_sigma = number_or_nan(q, "counts_sigma");
      if (q.contains("coincidence_summing") && q["coincidence_summing"].is_boolean())
        p.coincidence_summing = q["coincidence_summing"];
      if (q.contains("in_fit") && q["in_fit"].is_boolean()) p.in_fit = q["in_fit"];
      if (q.contains("outlier") && q["outlier"].is_boolean()) p.outlier = q["outlier"];
      curve.points.push_back(std::move(p));
    }
  }
  return curve;
}

Json activity_json(const ActivityResult& result) {
  Json j;
  Json times;
  times["live_time_s"] = number(result.times.live_time_s);
  times["real_time_s"] = number(result.times.real_time_s);
  times["start"] = result.times.start ? Json(format_date(*result.times.start)) : Json();
  j["times"] = times;
  j["reference_date"] = result.reference_date ? Json(format_date(*result.reference_date)) : Json();
  j["limits"] = {{"method", std::string(limits_method_name(result.limits.method))},
                 {"alpha", result.limits.alpha},
                 {"beta", result.limits.beta}};
  Json nuclides = Json::array();
  for (const NuclideActivity& n : result.nuclides) {
    Json q;
    q["nuclide"] = n.nuclide;
    q["detected"] = n.detected;
    // For a nuclide not detected, finish_nuclide sets the activity and its sigma to NOT_KNOWN, so
    // they are written as null while the limits keep their values.
    q["activity_bq"] = number(n.activity_bq);
    q["activity_sigma_bq"] = number(n.activity_sigma_bq);
    q["decision_threshold_bq"] = number(n.decision_threshold_bq);
    q["detection_limit_bq"] = number(n.detection_limit_bq);
    q["activity_at_date_bq"] = number(n.activity_at_date_bq);
    q["activity_at_date_sigma_bq"] = number(n.activity_at_date_sigma_bq);
    q["decision_threshold_at_date_bq"] = number(n.decision_threshold_at_date_bq);
    q["detection_limit_at_date_bq"] = number(n.detection_limit_at_date_bq);
    // finish_nuclide resets the budget of a nuclide not detected; writing null keeps those reset
    // values from passing for real uncertainties.
    q["budget_bq"] = {{"counting", number(n.detected ? n.budget.counting : NOT_KNOWN)},
                      {"efficiency", number(n.detected ? n.budget.efficiency : NOT_KNOWN)},
                      {"emission", number(n.detected ? n.budget.emission : NOT_KNOWN)},
                      {"half_life", number(n.detected ? n.budget.half_life : NOT_KNOWN)},
                      {"consistency", number(n.detected ? n.budget.consistency : NOT_KNOWN)}};
    // Can be smaller than the number of lines listed below, which also include lines not found and
    // those left out because their peak is shared.
    q["lines_used"] = n.lines_used;
    q["chi2"] = number(n.chi2);
    q["degrees_of_freedom"] = n.degrees_of_freedom;
    q["chi2_tail"] = number(n.chi2_tail);
    q["consistent"] = n.consistent;
    q["asked"] = n.asked;
    Json lines = Json::array();
    for (const LineActivity& l : n.lines) lines.push_back(line_json(l));
    q["lines"] = lines;
    q["notes"] = n.notes;
    nuclides.push_back(q);
  }
  j["nuclides"] = nuclides;
  j["notes"] = result.notes;
  return j;
}

}  // namespace morvex::analysis
