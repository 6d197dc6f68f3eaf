// The peak-list cases of the benchmark binary, built where the analysis layer is.
#ifndef MORVEXCALC_BENCH_PEAK_LIST_BENCH_HPP
#define MORVEXCALC_BENCH_PEAK_LIST_BENCH_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "reference/synthetic_spectra.hpp"

namespace morvex::bench {

// A measured spectrum fitted to the library's 8192 channels.
struct MeasuredSpectrum {
  std::string name;
  std::vector<int32_t> counts;
};

// The measured spectra of the benchmark (a busy HPGe spectrum and two sparse scintillator ones)
// from MORVEXCALC_SPECTRA_DIR or the folder named at configure time; none, saying so on stderr,
// where the folder or a file is absent.
std::vector<MeasuredSpectrum> measured_spectra();

void register_peak_list_benchmarks(
    const std::function<const std::vector<int32_t>&(morvex::reference::SpectrumKind)>& spectrum);

}  // namespace morvex::bench

#endif
