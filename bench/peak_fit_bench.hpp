// The peak-shape fit's cases of the benchmark binary, built where the fit is.
#ifndef MORVEXCALC_BENCH_PEAK_FIT_BENCH_HPP
#define MORVEXCALC_BENCH_PEAK_FIT_BENCH_HPP

namespace morvex::bench {

void register_peak_fit_benchmarks();

}  // namespace morvex::bench

#endif
