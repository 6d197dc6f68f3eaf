// The fields of a line of the analysis layer's own CSV files (the line library, a list of
// calibration sources): separated by commas, blanks around each field and a line's CR dropped.
// No quoting: none of these files holds a comma inside a field.
#ifndef MORVEXCALC_ANALYSIS_CSV_FIELDS_HPP
#define MORVEXCALC_ANALYSIS_CSV_FIELDS_HPP

#include <string_view>
#include <vector>

namespace morvex::analysis {

// `text` without the blanks and tabs around it (and a trailing CR).
inline std::string_view trim_field(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The comma-separated fields of `line`, each trimmed; an empty line is one empty field.
inline std::vector<std::string_view> csv_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    fields.push_back(trim_field(line.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fields;
}

}  // namespace morvex::analysis

#endif
