// What every reader harness checks: a parse either throws ReadError or yields spectra that
// hold channels, and each fits into the library's channels under the default rules.
#ifndef MORVEXCALC_IO_FUZZ_CHECK_HPP
#define MORVEXCALC_IO_FUZZ_CHECK_HPP

#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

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

// What a parse gives, written out whole: every field of every record (numbers exactly, in
// their shortest form), or the message of its ReadError. Two readings agree when these match.
template <typename Parse>
std::string outcome(Parse parse) {
  SpectrumFile file;
  try {
    file = parse();
  } catch (const ReadError& e) {
    return std::string("error: ") + e.what();
  }
  std::string out = file.path + " " + file.format + "\n";
  const auto number = [&](double value) {
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    out.append(text, ec == std::errc{} ? end : text);
    out += ' ';
  };
  const auto numbers = [&](const char* what, const std::vector<double>& values) {
    out += what;
    out += ':';
    for (const double v : values) number(v);
    out += '\n';
  };
  for (const SpectrumRecord& r : file.spectra) {
    out += "name " + r.name + "\nstart " + r.start_time + "\n";
    out += r.is_background ? "background\n" : "foreground\n";
    numbers("counts", r.counts);
    numbers("times", {r.live_time_s, r.real_time_s});
    numbers("energy", r.energy_calibration);
    for (const auto& [label, c] : r.energy_calibrations) numbers(label.c_str(), c);
    numbers("fwhm", r.fwhm_calibration);
    for (const auto& [first, last] : r.rois)
      out += "roi " + std::to_string(first) + " " + std::to_string(last) + "\n";
    for (const auto& [key, value] : r.metadata) out += "field " + key + "=" + value + "\n";
    for (const std::string& w : r.warnings) out += "warning " + w + "\n";
  }
  return out;
}

}  // namespace morvex::io::fuzz

#endif
