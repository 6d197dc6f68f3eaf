#include "morvexcalc_analysis/line_library.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "line_library_data.hpp"
#include "morvexcalc_analysis/csv_fields.hpp"

namespace morvex::analysis {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

[[noreturn]] void fail(size_t line, const std::string& message) {
  throw LineLibraryError("line library: line " + std::to_string(line) + ": " + message);
}

double number(std::string_view text, size_t line, const char* what) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
      !std::isfinite(value))
    fail(line, std::string(what) + " '" + std::string(text) + "' is not a number");
  return value;
}

double seconds_per(std::string_view unit, size_t line) {
  static const std::map<std::string_view, double> units = {
      {"s", 1.0}, {"min", 60.0}, {"h", 3600.0}, {"d", 86400.0}, {"y", 365.2422 * 86400.0}};
  const auto found = units.find(unit);
  if (found == units.end()) fail(line, "half-life unit '" + std::string(unit) + "' is unknown");
  return found->second;
}

LineKind kind_of(std::string_view text, size_t line) {
  if (text == "g") return LineKind::gamma;
  if (text == "x") return LineKind::xray;
  if (text == "a") return LineKind::annihilation;
  fail(line, "line kind '" + std::string(text) + "' is not g, x or a");
}

// The header names the columns in their fixed order; the last ones may be left out (files written
// before they existed): "checked", then the two uncertainties. Returns the number of fields every
// line must have.
size_t header_columns(std::string_view line, size_t line_number) {
  static constexpr std::string_view names[] = {"nuclide", "energy_keV",          "intensity_pct",
                                               "kind",    "half_life",           "unit",
                                               "series",  "series_fraction",     "source",
                                               "checked", "intensity_sigma_pct", "half_life_sigma"};
  const auto f = csv_fields(line);
  if (f.empty() || f[0] != names[0]) fail(line_number, "expected the header line");
  if (f.size() != 9 && f.size() != 10 && f.size() != 12)
    fail(line_number, "the header names " + std::to_string(f.size()) + " columns, not 9, 10 or 12");
  for (size_t i = 0; i < f.size(); ++i)
    if (f[i] != names[i])
      fail(line_number, "header column " + std::to_string(i + 1) + " is '" + std::string(f[i]) +
                            "', expected '" + std::string(names[i]) + "'");
  return f.size();
}

// An uncertainty column: empty for not given (NaN), else a number >= 0.
double uncertainty(std::string_view text, size_t line, const char* what) {
  if (text.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double value = number(text, line, what);
  if (value < 0) fail(line, std::string(what) + " must not be negative");
  return value;
}

}  // namespace

const LibraryNuclide* LineLibrary::find(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const LibraryNuclide& n : nuclides)
    if (lower(n.name) == wanted) return &n;
  return nullptr;
}

std::vector<const LibraryNuclide*> LineLibrary::series_members(std::string_view series) const {
  const std::string wanted = lower(series);
  std::vector<const LibraryNuclide*> members;
  for (const LibraryNuclide& n : nuclides)
    if (!n.series.empty() && lower(n.series) == wanted) members.push_back(&n);
  return members;
}

std::vector<std::string> LineLibrary::series_names() const {
  std::vector<std::string> names;
  for (const LibraryNuclide& n : nuclides)
    if (!n.series.empty() && std::find(names.begin(), names.end(), n.series) == names.end())
      names.push_back(n.series);
  return names;
}

LineLibrary parse_line_library(std::string_view text) {
  LineLibrary library;
  size_t line_number = 0;
  bool header_seen = false;
  size_t columns = 0;
  struct Placed {
    size_t nuclide;  // index into library.nuclides
    double energy_kev;
    size_t line;
  };
  std::vector<Placed> placed;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view line = trim_field(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    if (!header_seen) {
      header_seen = true;
      columns = header_columns(line, line_number);
      continue;
    }
    const auto f = csv_fields(line);
    if (f.size() != columns)
      fail(line_number,
           "expected " + std::to_string(columns) + " fields, found " + std::to_string(f.size()));
    if (f[0].empty()) fail(line_number, "nuclide name is empty");
    if (f[8].empty()) fail(line_number, "the line names no source");
    if (columns >= 10 && f[9].empty())
      fail(line_number, "the line says nothing of its check (\"no\" when it was not compared)");
    LibraryLine entry;
    entry.energy_kev = number(f[1], line_number, "energy");
    entry.intensity_pct = number(f[2], line_number, "intensity");
    if (entry.energy_kev <= 0 || entry.intensity_pct <= 0)
      fail(line_number, "energy and intensity must be positive");
    entry.kind = kind_of(f[3], line_number);
    // A line is emitted at most once a decay; annihilation gives two photons per positron.
    const double most = entry.kind == LineKind::annihilation ? 200.0 : 100.0;
    if (entry.intensity_pct > most)
      fail(line_number, "intensity " + std::string(f[2]) + " exceeds " +
                            (entry.kind == LineKind::annihilation ? "200" : "100") +
                            " per 100 decays");
    entry.source = std::string(f[8]);
    if (columns >= 10) entry.checked = std::string(f[9]);
    if (columns == 12)
      entry.intensity_sigma_pct = uncertainty(f[10], line_number, "intensity uncertainty");
    const double half_life_sigma = columns == 12
                                       ? uncertainty(f[11], line_number, "half-life uncertainty")
                                       : std::numeric_limits<double>::quiet_NaN();
    LibraryNuclide* nuclide = nullptr;
    for (LibraryNuclide& n : library.nuclides)
      if (n.name == f[0]) nuclide = &n;
    if (nuclide == nullptr) {
      LibraryNuclide fresh;
      fresh.name = std::string(f[0]);
      if (!f[4].empty()) {
        const double unit = seconds_per(f[5], line_number);
        fresh.half_life_s = number(f[4], line_number, "half-life") * unit;
        fresh.half_life_sigma_s = half_life_sigma * unit;
      }
      fresh.series = std::string(f[6]);
      if (!f[7].empty()) fresh.series_fraction = number(f[7], line_number, "series fraction");
      if (fresh.series_fraction <= 0 || fresh.series_fraction > 1)
        fail(line_number, "series fraction must lie in (0, 1]");
      library.nuclides.push_back(std::move(fresh));
      nuclide = &library.nuclides.back();
    } else if (nuclide->series != f[6]) {
      fail(line_number, nuclide->name + " is given two different series");
    } else if (!std::isnan(half_life_sigma) && !f[4].empty() &&
               half_life_sigma * seconds_per(f[5], line_number) != nuclide->half_life_sigma_s) {
      fail(line_number, nuclide->name + " is given two different half-life uncertainties");
    }
    placed.push_back(
        {static_cast<size_t>(nuclide - library.nuclides.data()), entry.energy_kev, line_number});
    nuclide->lines.push_back(std::move(entry));
  }
  if (library.nuclides.empty()) fail(line_number, "the library holds no line");
  // A line given twice for one nuclide would be counted twice by every user of the library.
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.nuclide != b.nuclide         ? a.nuclide < b.nuclide
           : a.energy_kev != b.energy_kev ? a.energy_kev < b.energy_kev
                                          : a.line < b.line;
  });
  for (size_t i = 1; i < placed.size(); ++i)
    if (placed[i].nuclide == placed[i - 1].nuclide &&
        placed[i].energy_kev == placed[i - 1].energy_kev)
      fail(placed[i].line, library.nuclides[placed[i].nuclide].name + " gives the line of line " +
                               std::to_string(placed[i - 1].line) + " again");
  for (LibraryNuclide& n : library.nuclides)
    std::sort(n.lines.begin(), n.lines.end(), [](const LibraryLine& a, const LibraryLine& b) {
      return a.energy_kev < b.energy_kev;
    });
  return library;
}

const LineLibrary& line_library() {
  static const LineLibrary library = parse_line_library(detail::LINE_LIBRARY_CSV);
  return library;
}

std::vector<ReferenceLine> lines_of_sources(const LineLibrary& library,
                                            const std::vector<std::string>& names) {
  std::vector<ReferenceLine> lines;
  const auto add = [&lines](const LibraryNuclide& n, double scale, const std::string& group) {
    for (const LibraryLine& l : n.lines) {
      const bool seen = std::any_of(lines.begin(), lines.end(), [&](const ReferenceLine& r) {
        return r.nuclide == n.name && r.energy_kev == l.energy_kev;
      });
      if (!seen) lines.push_back({l.energy_kev, l.intensity_pct * scale, n.name, group, l.kind});
    }
  };
  for (const std::string& name : names) {
    const auto members = library.series_members(name);
    if (!members.empty()) {
      for (const LibraryNuclide* m : members) add(*m, m->series_fraction, members.front()->series);
      continue;
    }
    const LibraryNuclide* nuclide = library.find(name);
    if (nuclide == nullptr) {
      std::string known;
      for (const LibraryNuclide& n : library.nuclides)
        known += (known.empty() ? "" : ", ") + n.name;
      throw LineLibraryError("the line library holds no nuclide or series '" + name +
                             "'; it holds " + known);
    }
    add(*nuclide, 1.0, nuclide->name);
  }
  std::sort(lines.begin(), lines.end(), [](const ReferenceLine& a, const ReferenceLine& b) {
    return a.energy_kev < b.energy_kev;
  });
  return lines;
}

}  // namespace morvex::analysis
