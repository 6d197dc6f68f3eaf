#include <bit>

#include "common/int32_arith.hpp"
#include "peaks/peak_finding.hpp"
#include "peaks/peak_lanes.hpp"
#include "peaks/zero_area_filter.hpp"

namespace morvex {
namespace {

// The filter's verdict for the scan's channels, a block at a time. Channels whose windows lie
// wholly inside the spectrum are filtered FILTER_BLOCK at once; a channel whose window reaches
// past either end goes through comp alone. A channel whose window lies wholly outside reads
// only zeros: response 0, variance 0, never significant, so such stretches are passed over.
class SignificantChannels {
 public:
  SignificantChannels(const ChannelStore& store, PeakSearchState& state, double factor,
                      int64_t last) noexcept
      : store_(store), state_(state), factor_(factor), last_(last) {
    reach_ = state.coef_count - 1;
  }

  // The first significant channel from i to last, or last + 1 when there is none. Every channel
  // passed over is one that the scan would test and find not significant.
  int64_t next_from(int64_t i) noexcept {
    while (i <= last_) {
      if (i < -reach_) {
        i = -reach_;
        continue;
      }
      if (i > SPC_CHANNELS - 1 + reach_) return last_ + 1;
      if (!holds(i)) load(i);
      const auto offset = static_cast<int32_t>(i - begin_);
      uint64_t bits = words_[offset / 64] & (~uint64_t{0} << (offset % 64));
      for (int32_t w = offset / 64;;) {
        if (bits != 0) return begin_ + w * 64 + std::countr_zero(bits);
        if (++w >= bit_words(count_)) break;
        bits = words_[w];
      }
      i = begin_ + count_;
    }
    return last_ + 1;
  }

  // The response at a channel that next_from() returned.
  int32_t response(int64_t i) const noexcept { return responses_[i - begin_]; }

 private:
  bool holds(int64_t i) const noexcept { return i >= begin_ && i < begin_ + count_; }

  void load(int64_t i) noexcept {
    begin_ = i;
    if (i - reach_ >= 0 && i + reach_ <= SPC_CHANNELS - 1) {
      const int64_t inside_end = SPC_CHANNELS - reach_;  // first channel whose window pokes out
      int64_t end = i + FILTER_BLOCK;
      if (end > inside_end) end = inside_end;
      if (end > last_ + 1) end = last_ + 1;
      count_ = static_cast<int32_t>(end - i);
      zero_area_block(store_, state_.filter_type, i, count_, factor_, responses_, words_);
    } else {
      count_ = 1;
      comp(store_, state_, i, factor_);
      responses_[0] = state_.response;
      words_[0] = is_significant(state_) ? 1 : 0;
    }
  }

  const ChannelStore& store_;
  PeakSearchState& state_;
  double factor_;
  int64_t last_;
  int64_t reach_;
  int64_t begin_ = 0;
  int32_t count_ = 0;
  int32_t responses_[FILTER_BLOCK];
  uint64_t words_[bit_words(FILTER_BLOCK)];  // the significant channels, as bits
};

}  // namespace

// The scan. Channel positions are 64-bit so that a last channel of INT32_MAX cannot overflow
// the loop; the state records them in 32 bits.
//
// Taken literally, the scan evaluates comp at every channel it tests; only significant channels
// change anything, so the scan asks the filter for the next significant channel and goes straight
// there. The stop test is the literal one: it cannot fire on a channel passed over, since
// peak_count changes only at significant channels and every channel passed over lies at or below
// last. The filter's fields in the state are left as the literal scan's last comp call leaves them,
// by one call at the end.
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

  SignificantChannels filter(store, state, factor, last);
  const auto stop_test = [&](int64_t i) { return i > last || state.peak_count >= max_peaks; };
  int64_t i = first;
  int64_t evaluated = first;  // the channel of the literal scan's last comp call
  for (;;) {
    if (!stop_test(i)) i = filter.next_from(i);
    evaluated = i;
    if (stop_test(i)) break;
    state.response = filter.response(i);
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
      const bool stopping = stop_test(i);
      state.candidate_pending = 0;
      ++i;
      if (stopping) break;
      continue;
    }
    ++i;
  }
  comp(store, state, evaluated, factor);
  // The final call may analyse a candidate still pending, after the stop test: the result can
  // be max_peaks + 1.
  peak_find(store, state, fit, i, table);
  return state.peak_count;
}

}  // namespace morvex
