// Hand-vectorised kernels of the smoothing, the peak search and the derivative search, written
// straight from the rules for the benchmark's own cases only, once with AVX2 and once with
// AVX-512 intrinsics (and the peak search's once more with SSE2): they are the limit the library's
// routines are measured against on each path. Each refuses (returns false) a case outside its
// narrow conditions, and each must give the bits of the literal form (the benchmark checks it by
// checksum).
#ifndef MORVEXCALC_BENCH_HAND_KERNELS_HPP
#define MORVEXCALC_BENCH_HAND_KERNELS_HPP

#include <cstdint>
#include <span>

#include "common/simd_dispatch.hpp"
#include "morvexcalc/channel_store.hpp"
#include "morvexcalc/fit_matrix.hpp"
#include "morvexcalc/peak_search.hpp"

namespace morvex::bench {

// Whether there are kernels for `path` and this processor and system run them: every kernel for
// AVX2 and AVX-512, the peak search's alone for the baseline (SSE2, x86-64).
bool hand_kernels_supported(SimdPath path) noexcept;
bool hand_kernels_cover_all(SimdPath path) noexcept;

// smooth(type, width, 8191) from a fresh window: type 0 or 1 with width 5, 7 or 9, every count
// within INT32_MAX / (the row's absolute weight sum) for type 0 and within 2^30 for type 1; type
// 2 with width 5 and any counts.
bool hand_smooth(SimdPath path, ChannelStore& store, int32_t type, int32_t width) noexcept;

// naipeak(window, min_run, start, stop) for 0 < window/2 <= 10, 10 <= start < stop <= 8182 and
// every derivative term within 2^24. Writes the peak count to found.
bool hand_naipeak(SimdPath path, ChannelStore& store, int32_t window, int32_t min_run,
                  int32_t start, int32_t stop, std::span<int32_t> peaks, int32_t& found) noexcept;

// peak() over first..last, windows inside the spectrum, for a factor in 2^-20..2^20 and every
// count within INT32_MAX / (the filter's variance weight sum). Writes the peak count to found.
bool hand_peak(SimdPath path, const ChannelStore& store, PeakSearchState& state, FitMatrix& fit,
               const PeakSearchParams& params, const PeakTable& table, int32_t& found) noexcept;

}  // namespace morvex::bench

#endif
