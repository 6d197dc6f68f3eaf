#include "library_candidates.hpp"

#include <algorithm>

namespace morvex::analysis::detail {
namespace {

// Channels per block in the search for the scan's first significant channel.
constexpr int32_t FIRST_RUN_BLOCK = 256;
// Channels at most that the search then tests one by one.
constexpr int32_t FIRST_RUN_TESTED = 16;

}  // namespace

namespace {

// A scan of two channels, storing nothing, makes room in the table again.
void make_room(morvex::Library& lib, const PeakTableStorage& table, int32_t filter, double factor) {
  if (lib.peak_search_state().peak_count + 3 > static_cast<int32_t>(table.size())) {
    const PeakSearchParams reset{static_cast<double>(filter), 8.0, 9.0, 1.0, factor};
    lib.peak(reset, PeakTable{});
  }
}

// The analysis of p, recording `next` as the candidate after it: the calls of peak_find that
// bring p to be analysed, then the one that analyses it. nullopt when the table has no room for
// the calls or the analysis stored nothing.
std::optional<PeakEntry> analyse_then_record(morvex::Library& lib, PeakTableStorage& table,
                                             int32_t p, int32_t next) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const PeakSearchState& state = lib.peak_search_state();
    const bool analyses_p =
        state.candidate_pending != 0 && state.analysis_armed != 0 && state.prev_channel == p;
    const int32_t before = state.peak_count;
    if (before < 0 || static_cast<size_t>(before) >= table.size()) return std::nullopt;
    lib.peak_find(analyses_p ? next : p, table.table());
    if (analyses_p && lib.peak_search_state().peak_count == before + 1)
      return table.entry(static_cast<size_t>(before));
  }
  return std::nullopt;
}

}  // namespace

std::optional<PeakEntry> analyse_candidate(morvex::Library& lib, PeakTableStorage& table, int32_t p,
                                           int32_t filter, double factor) {
  make_room(lib, table, filter, factor);
  return analyse_then_record(lib, table, p, p);
}

std::vector<std::optional<PeakEntry>> analyse_candidates(morvex::Library& lib,
                                                         PeakTableStorage& table,
                                                         std::span<const int32_t> ps,
                                                         int32_t filter, double factor) {
  // The library's analysis of a channel reads only the counts and the channel, so the order of
  // the calls and what the state held before change no entry.
  std::vector<std::optional<PeakEntry>> entries;
  entries.reserve(ps.size());
  for (size_t k = 0; k < ps.size(); ++k) {
    make_room(lib, table, filter, factor);
    const int32_t next = k + 1 < ps.size() ? ps[k + 1] : ps[k];
    entries.push_back(analyse_then_record(lib, table, ps[k], next));
  }
  return entries;
}

// The candidate of the scan's first significant run: the scan's first call that finds a pending
// candidate only arms the analysis, and when that call comes from the run's rising side the
// candidate is released unanalysed. The run is followed down its falling or level response as
// the scan does, from `first`.
std::optional<int32_t> first_run_candidate(morvex::Library& lib, int32_t filter, int32_t first,
                                           int32_t last, double factor) {
  const PeakSearchState& state = lib.peak_search_state();
  // Whether from..to holds a significant channel: a scan over channels without one makes only
  // its final call, which records a channel past them and arms nothing.
  const auto holds_significant = [&](int32_t from, int32_t to) {
    const PeakSearchParams params{static_cast<double>(filter), static_cast<double>(from),
                                  static_cast<double>(to), 1.0, factor};
    lib.peak(params, PeakTable{});
    return state.analysis_armed != 0 || state.peak_count != 0 || state.prev_channel <= to;
  };
  // The block that holds the first significant channel, found by scans of whole blocks, then
  // halved down to a few channels, so that few channels are tested one by one below.
  int32_t from = first;
  int32_t to = last;
  for (; from <= last; from += FIRST_RUN_BLOCK) {
    to = std::min(last, from + FIRST_RUN_BLOCK - 1);
    if (holds_significant(from, to)) break;
  }
  while (from <= last && to - from >= FIRST_RUN_TESTED) {
    const int32_t middle = from + (to - from) / 2;
    if (holds_significant(from, middle)) {
      to = middle;
    } else {
      from = middle + 1;
    }
  }
  int32_t i = from;
  for (; i <= last; ++i) {
    lib.comp(i, factor);
    if (static_cast<double>(state.response) < state.threshold) break;
  }
  if (i > last) return std::nullopt;
  int32_t candidate = i;
  int32_t previous = state.response;
  for (++i; i <= last; ++i) {
    lib.comp(i, factor);
    if (!(static_cast<double>(state.response) < state.threshold) || state.response > previous)
      break;
    candidate = i;
    previous = state.response;
  }
  return candidate;
}

}  // namespace morvex::analysis::detail
