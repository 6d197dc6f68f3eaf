// The peak-list cases of the benchmark binary, built where the analysis layer is.
#ifndef MORVEXCALC_BENCH_PEAK_LIST_BENCH_HPP
#define MORVEXCALC_BENCH_PEAK_LIST_BENCH_HPP

#include <cstdint>
#include <functional>
#include <vector>

#include "reference/synthetic_spectra.hpp"

namespace morvex::bench {

void register_peak_list_benchmarks(
    const std::function<const std::vector<int32_t>&(morvex::reference::SpectrumKind)>& spectrum);

}  // namespace morvex::bench

#endif
