// What every reader harness checks: a parse either throws ReadError or yields spectra that
// hold channels, and each fits into the library's channels under the default rules.
#ifndef MORVEXCALC_IO_FUZZ_CHECK_HPP
#define MORVEXCALC_IO_FUZZ_CHECK_HPP

#include <cstdlib>

#include "morvexcalc_io/channel_fit.hpp"
#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::io::fuzz {

template <typename Parse>
void check(Parse parse) {
  SpectrumFile file;
  try {
    file = parse();
  } catch (const ReadError& e) {
    if (e.file() != "fuzz") std::abort();  // every message names the input
    return;
  }
  if (file.spectra.empty()) std::abort();
  for (const SpectrumRecord& record : file.spectra) {
    if (record.counts.empty()) std::abort();
    const LibrarySpectrum fitted = fit_to_library(record, {});
    if (fitted.counts.size() != static_cast<size_t>(LIBRARY_CHANNELS)) std::abort();
  }
}

}  // namespace morvex::io::fuzz

#endif
