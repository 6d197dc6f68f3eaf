// The peak searches: the zero-area-filter scan with its per-peak analysis, and the derivative
// search.
#ifndef MORVEXCALC_PEAKS_PEAK_FINDING_HPP
#define MORVEXCALC_PEAKS_PEAK_FINDING_HPP

#include <cstdint>
#include <span>

#include "morvexcalc/channel_store.hpp"
#include "morvexcalc/fit_matrix.hpp"
#include "morvexcalc/peak_search.hpp"

namespace morvex {

// Records, arms, or analyses the pending candidate into entry peak_count of the table (an entry
// beyond an array's size is not written). Each analysis replaces the fit matrix with the peak's
// background line. Returns 0.
int32_t peak_find(const ChannelStore& store, PeakSearchState& state, FitMatrix& fit,
                  int64_t channel, const PeakTable& table) noexcept;

// Scans first..last for peaks and returns the number stored (up to max_peaks + 1).
int32_t peak(const ChannelStore& store, PeakSearchState& state, FitMatrix& fit,
             const PeakSearchParams& params, const PeakTable& table) noexcept;

// Derivative search over start..stop-1 (limited to the spectrum): replaces calcspc with the
// derivative and writes at most peaks.size() peak channels. Returns how many it wrote.
int32_t naipeak(ChannelStore& store, int32_t window, int32_t min_run, int32_t start, int32_t stop,
                std::span<int32_t> peaks) noexcept;

}  // namespace morvex

#endif
