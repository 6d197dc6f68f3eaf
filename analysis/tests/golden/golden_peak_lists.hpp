// The golden peak lists: the analysis layer's complete answer for each committed synthetic
// spectrum (and a few option sets), as JSON, so that any change of any row shows as a failing
// field. Doubles are written as the shortest text that reads back to the same bits; NaN and
// infinities as null.
#ifndef MORVEXCALC_ANALYSIS_TESTS_GOLDEN_PEAK_LISTS_HPP
#define MORVEXCALC_ANALYSIS_TESTS_GOLDEN_PEAK_LISTS_HPP

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "morvexcalc_analysis/peak_list.hpp"

namespace morvex::analysis::golden {

struct GoldenCase {
  std::string name;      // the golden file is NAME.json
  std::string spectrum;  // a file of the golden folder
  PeakListOptions options;
};
// Test names and failure messages show a case by its name.
inline void PrintTo(const GoldenCase& c, std::ostream* out) {
  *out << c.name;
}

// Every case, in a fixed order.
const std::vector<GoldenCase>& golden_cases();

// Everything a PeakList holds, field by field (the library spectrum as its layout, warnings and
// a checksum of its counts).
nlohmann::ordered_json peak_list_json(const PeakList& list);

// The peak list of one case, computed afresh from the spectrum in `folder`.
nlohmann::ordered_json compute_case(const GoldenCase& c, const std::string& folder);

// The paths at which two documents differ ("rows[3].net_area_counts: 120.5 != 120.25"), at most
// `limit` of them; numbers compare bit for bit.
std::vector<std::string> differences(const nlohmann::ordered_json& expected,
                                     const nlohmann::ordered_json& actual, size_t limit = 20);

}  // namespace morvex::analysis::golden

#endif
