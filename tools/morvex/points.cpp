#include "points.hpp"

#include <charconv>
#include <cmath>

#include "morvexcalc_analysis/polynomial_fit.hpp"
#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::tool {

namespace {

bool number(std::string_view text, double& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && std::isfinite(value) &&
         !text.empty();
}

// The fields of a line, up to three: a point has two, so a third already makes it no point.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size() && out.size() < 3) {
    const size_t start = line.find_first_not_of(" \t,;\r", pos);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t,;\r", start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    pos = end;
  }
  return out;
}

// Far more points than any fit needs, and few enough to cost little memory.
constexpr size_t MAX_POINTS = size_t{1} << 20;

void check_point_count(size_t points) {
  if (points > MAX_POINTS)
    throw UsageError("more than " + std::to_string(MAX_POINTS) + " points to fit");
}

}  // namespace

std::vector<std::pair<double, double>> read_points(const std::string& path) {
  using io::ReadError;
  const std::string bytes = io::read_file_bytes(path);
  std::vector<std::pair<double, double>> points;
  uint64_t number_of_line = 0;
  bool header_seen = false;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line(bytes.data() + start, end - start);
    start = end + 1;
    ++number_of_line;
    const auto fields = fields_of(line);
    if (fields.empty() || fields.front().front() == '#') continue;
    double x = 0;
    double y = 0;
    if (fields.size() == 2 && number(fields[0], x) && number(fields[1], y)) {
      if (points.size() == MAX_POINTS)
        throw ReadError(path, ReadError::Where::line, number_of_line,
                        "more than " + std::to_string(MAX_POINTS) + " points");
      points.emplace_back(x, y);
      continue;
    }
    if (points.empty() && !header_seen) {
      header_seen = true;
      continue;
    }
    throw ReadError(path, ReadError::Where::line, number_of_line,
                    "expected two numbers 'x,y', found '" + std::string(line.substr(0, 40)) + "'");
  }
  if (points.empty()) throw ReadError(path, ReadError::Where::file, 0, "holds no x,y points");
  return points;
}

void run_fit(const FitRequest& request, morvex::Library& lib, FileResult& result) {
  auto& notes = result.notes;
  Table& table = result.table;
  std::vector<std::pair<double, double>> points;
  for (const std::string& file : request.files) {
    const auto more = read_points(file);
    check_point_count(points.size() + more.size());
    points.insert(points.end(), more.begin(), more.end());
  }
  check_point_count(points.size() + request.points.size());
  for (const std::string& text : request.points) {
    const auto fields = fields_of(text);
    double x = 0;
    double y = 0;
    if (fields.size() != 2 || !number(fields[0], x) || !number(fields[1], y))
      throw UsageError("--point '" + text + "' is not X,Y");
    points.emplace_back(x, y);
  }
  table.columns = {{"term"}, {"power"}, {"coefficient", -1}};
  notes.emplace_back("points", std::to_string(points.size()));
  if (request.log) {
    if (points.size() < 2) throw UsageError("--log needs at least 2 points");
    if (points.size() > 4000) throw UsageError("--log takes at most 4000 points");
    std::vector<double> values;
    for (size_t i = 0; i < points.size(); ++i) {
      if (points[i].first != points[0].first + static_cast<double>(i))
        throw UsageError("--log needs x = consecutive integers, in order");
      values.push_back(points[i].second);
    }
    if (std::fabs(points[0].first) > 1e6 || points[0].first != std::trunc(points[0].first))
      throw UsageError("--log needs integer x");
    lib.fitLOG(values, static_cast<int32_t>(points[0].first));
    notes.emplace_back("model", "log10(max(y, 1)) = intercept + slope * x");
    table.rows.push_back({std::string("intercept"), int64_t{0}, lib.fitans(0)});
    table.rows.push_back({std::string("slope"), int64_t{1}, lib.fitans(1)});
    return;
  }
  std::vector<double> x;
  std::vector<double> y;
  for (const auto& [px, py] : points) {
    x.push_back(px);
    y.push_back(py);
  }
  // Refusals (too few distinct x, values that are not finite) come back as FitError: bad input.
  const analysis::PolynomialFit fit = analysis::fit_polynomial(lib, x, y, request.degree);
  notes.emplace_back("model", "y = sum of coefficient * x^power");
  notes.emplace_back("degrees_of_freedom", std::to_string(fit.degrees_of_freedom));
  notes.emplace_back("reduced_chi2", std::isnan(fit.reduced_chi2)
                                         ? std::string("- (as many points as coefficients)")
                                         : shortest(fit.reduced_chi2));
  std::string residuals;
  for (size_t t = 0; t < x.size(); ++t)
    residuals += (t > 0 ? ", " : "") + shortest(x[t]) + ": " + shortest(fit.residuals[t]);
  notes.emplace_back("residuals (x: y - fit)", residuals);
  table.columns.push_back({"standard_error", -1});
  for (int32_t i = 0; i <= request.degree; ++i) {
    const auto k = static_cast<size_t>(i);
    table.rows.push_back({"c" + std::to_string(i), int64_t{i}, fit.coefficients[k],
                          number_or_empty(fit.standard_errors[k])});
  }
  const auto numbers = [](const std::vector<double>& values) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (double v : values)
      list.push_back(std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json());
    return list;
  };
  result.json_fields["coefficients"] = numbers(fit.coefficients);
  result.json_fields["standard_errors"] = numbers(fit.standard_errors);
  result.json_fields["residuals"] = numbers(fit.residuals);
  result.json_fields["degrees_of_freedom"] = fit.degrees_of_freedom;
  result.json_fields["reduced_chi2"] = numbers({fit.reduced_chi2}).front();
}

}  // namespace morvex::tool
