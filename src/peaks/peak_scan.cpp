#include "common/int32_arith.hpp"
#include "peaks/peak_finding.hpp"
#include "peaks/zero_area_filter.hpp"

namespace morvex {

// The scan. Channel positions are 64-bit so that a last channel of INT32_MAX cannot overflow
// the loop; the state records them in 32 bits.
int32_t peak(const ChannelStore& store, PeakSearchState& state, FitMatrix& fit,
             const PeakSearchParams& params, const PeakTable& table) noexcept {
  // The type is stored before it is checked, and stays for later direct calls of comp.
  state.filter_type = trunc_to_int32(params.filter_type);
  const int64_t first = trunc_to_int32(params.first_channel);
  const int64_t last = trunc_to_int32(params.last_channel);
  const int32_t max_peaks = trunc_to_int32(params.max_peaks);
  const double factor = params.factor;
  // Types without a table row are refused; the previous scan's count stands.
  if (state.filter_type < 0 || state.filter_type >= FILTER_TYPES) return state.peak_count;
  state.coef_count = FILTER_COEF_COUNTS[static_cast<std::size_t>(state.filter_type)];

  state.peak_count = 0;
  state.prev_channel = 0;
  state.prev_response = 0;
  state.candidate_pending = 0;
  state.analysis_armed = 0;

  // A channel whose filter window lies wholly outside the spectrum has response 0 and variance 0:
  // never significant, so the scan passes over such stretches to the next channel that matters.
  const int64_t reach = state.coef_count - 1;
  const int64_t lowest_reaching = -reach;
  const int64_t highest_reaching = int64_t{SPC_CHANNELS} - 1 + reach;

  const auto stop_test = [&](int64_t i) { return i > last || state.peak_count >= max_peaks; };
  int64_t i = first;
  bool stopping = false;
  for (;;) {
    comp(store, state, i, factor);
    if (stop_test(i)) break;
    if (is_significant(state)) {
      const bool adjacent = int64_t{state.prev_channel} + 1 == i;
      if (!adjacent) {
        peak_find(store, state, fit, i, table);
      } else if (state.response <= state.prev_response) {
        // Falling or level: the candidate follows the run down; on a level stretch the last
        // channel wins.
        state.candidate_pending = 0;
        peak_find(store, state, fit, i, table);
      } else {
        // Rising: the candidate i-1 is complete. The next channel is stepped over untested.
        state.candidate_pending = 1;
        peak_find(store, state, fit, i, table);
        ++i;
        if (stop_test(i)) stopping = true;
        state.candidate_pending = 0;
      }
    }
    ++i;
    if (stopping) break;
    // Skip only while the scan goes on: a scan that is about to stop makes its final call at
    // this channel, not at the end of the skipped stretch.
    if (!stop_test(i)) {
      if (i < lowest_reaching) {
        i = lowest_reaching < last + 1 ? lowest_reaching : last + 1;
      } else if (i > highest_reaching) {
        i = last + 1;
      }
    }
  }
  // The final call may analyse a candidate still pending, after the stop test: the result can
  // be max_peaks + 1.
  peak_find(store, state, fit, i, table);
  return state.peak_count;
}

}  // namespace morvex
