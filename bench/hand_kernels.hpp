// Hand-vectorised AVX-512 kernels of three rules, written straight from the rules for the
// benchmark's own cases only: they are the limit the library's routines are measured against.
// Each refuses (returns false) a case outside its narrow conditions, and each must give the
// bits of the literal form (the benchmark checks it by checksum).
#ifndef MORVEXCALC_BENCH_HAND_KERNELS_HPP
#define MORVEXCALC_BENCH_HAND_KERNELS_HPP

#include <cstdint>
#include <span>

#include "morvexcalc/channel_store.hpp"
#include "morvexcalc/fit_matrix.hpp"
#include "morvexcalc/peak_search.hpp"

namespace morvex::bench {

// Whether this processor and system run the kernels below.
bool hand_kernels_supported() noexcept;

// smooth(0, width, 8191) for width 5, 7 or 9 from a fresh window, with every count within
// INT32_MAX / (the row's absolute weight sum).
bool hand_smooth_type0(ChannelStore& store, int32_t width) noexcept;

// naipeak(window, min_run, start, stop) for 0 < window/2 <= 10, 10 <= start < stop <= 8182 and
// every derivative term within 2^24. Writes the peak count to found.
bool hand_naipeak(ChannelStore& store, int32_t window, int32_t min_run, int32_t start, int32_t stop,
                  std::span<int32_t> peaks, int32_t& found) noexcept;

// peak() over first..last, windows inside the spectrum, for a factor in 2^-20..2^20 and every
// count within INT32_MAX / (the filter's variance weight sum). Writes the peak count to found.
bool hand_peak(const ChannelStore& store, PeakSearchState& state, FitMatrix& fit,
               const PeakSearchParams& params, const PeakTable& table, int32_t& found) noexcept;

}  // namespace morvex::bench

#endif
