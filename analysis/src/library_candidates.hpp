// Driving the library beyond one scan: the channel an entry's analysis sat on, the library's
// analysis of a chosen candidate channel, and the candidate of a scan's first significant run
// (which a scan releases unanalysed).
#ifndef MORVEXCALC_ANALYSIS_LIBRARY_CANDIDATES_HPP
#define MORVEXCALC_ANALYSIS_LIBRARY_CANDIDATES_HPP

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc/peak_table_storage.hpp"

namespace morvex::analysis::detail {

// The channel the library analysed for this entry: its region runs from trunc(p - 1.6 w) to
// trunc(p + 1.8 w), so p is the integer at or just above (left + right - 0.2 w) / 2.
inline double analysed_channel(const PeakEntry& e) noexcept {
  return std::ceil(
      (static_cast<double>(e.left_edge) + static_cast<double>(e.right_edge) - 0.2 * e.fwhm) / 2.0);
}

// The library's analysis of candidate channel p, as a scan would store it for that candidate:
// after a scan the state holds a pending candidate, so one call of peak_find records p and the
// next analyses it (a scan that never armed its analysis needs one call more).
std::optional<PeakEntry> analyse_candidate(morvex::Library& lib, PeakTableStorage& table, int32_t p,
                                           int32_t filter, double factor);

// The library's analyses of the candidate channels ps, in their order, each the entry
// analyse_candidate gives for it (nullopt where it gives none). Chained: the call of peak_find
// that analyses one candidate records the next, so no candidate is analysed twice, where one
// analyse_candidate after another first analyses the channel the one before left pending.
std::vector<std::optional<PeakEntry>> analyse_candidates(morvex::Library& lib,
                                                         PeakTableStorage& table,
                                                         std::span<const int32_t> ps,
                                                         int32_t filter, double factor);

// The candidate of the scan's first significant run: the scan's first call that finds a pending
// candidate only arms the analysis, and when that call comes from the run's rising side the
// candidate is released unanalysed. The run is followed down its falling or level response as
// the scan does, from `first`.
std::optional<int32_t> first_run_candidate(morvex::Library& lib, int32_t filter, int32_t first,
                                           int32_t last, double factor);

}  // namespace morvex::analysis::detail

#endif
