// The analysis layer's peak list over a whole 8192-channel spectrum, against the bare scan it
// interprets (peak() over the same channels with the same filter and factor): the layer's cost
// is the ratio of the two. Two paths: the detector's FWHM known (from the file or --fwhm: one
// scan plus the interpretation) and measured from the spectrum (scans at several summing
// factors first).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc/peak_table_storage.hpp"
#include "morvexcalc_analysis/peak_list.hpp"
#include "morvexcalc_io/channel_fit.hpp"
#include "morvexcalc_io/spectrum_file.hpp"
#include "peak_list_bench.hpp"
#include "reference/synthetic_spectra.hpp"

namespace morvex::bench {
namespace {

using morvex::reference::SpectrumKind;

morvex::io::SpectrumRecord record_of(const std::vector<int32_t>& counts) {
  morvex::io::SpectrumRecord record;
  record.counts.assign(counts.begin(), counts.end());
  record.live_time_s = 3600.0;
  record.energy_calibration = {0.5, 0.2};
  return record;
}

void bm_bare_peak(benchmark::State& state, const std::vector<int32_t>& counts, int32_t filter) {
  auto lib = std::make_unique<Library>();
  lib->send_spectrum(counts);
  // The peak list's own scan: every channel that holds data, room for every entry.
  const PeakSearchParams params{static_cast<double>(filter), 8.0, 8183.0, 4090.0, 4.0};
  auto storage = PeakTableStorage::for_scan(params);
  const PeakTable table = storage.table();
  int32_t found = 0;
  for (auto _ : state) benchmark::DoNotOptimize(found = lib->peak(params, table));
  state.counters["entries"] = found;
}

void bm_peak_list(benchmark::State& state, const std::vector<int32_t>& counts,
                  std::optional<double> fwhm) {
  auto lib = std::make_unique<Library>();
  const morvex::io::SpectrumRecord record = record_of(counts);
  analysis::PeakListOptions options;
  options.fwhm_ch = fwhm;
  size_t rows = 0;
  int64_t rebin = 0;
  int32_t filter = 0;
  for (auto _ : state) {
    const analysis::PeakList list = analysis::find_peak_list(*lib, record, options);
    rows = list.rows.size();
    rebin = list.settings.rebin;
    filter = list.settings.filter;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rebin"] = static_cast<double>(rebin);
  state.counters["filter"] = filter;
}

}  // namespace

std::vector<MeasuredSpectrum> measured_spectra() {
  const char* from_environment = std::getenv("MORVEXCALC_SPECTRA_DIR");
  const std::string folder =
      from_environment != nullptr ? from_environment : MORVEXCALC_BENCH_SPECTRA_DIR;
  // HPGe, 8192 channels, strong lines on a high continuum; CsI, 4094 channels, 300 s; a
  // NaI-like detector, 2048 channels, 28 s.
  const std::pair<const char*, const char*> files[] = {
      {"measured-hpge", "Mendocino_07-10-13_Acq-10-10-13.Spe"},
      {"measured-csi", "SGM102432.spe"},
      {"measured-nai-28s", "Cs137LowResNoCalib.spe"}};
  std::vector<MeasuredSpectrum> out;
  for (const auto& [name, file] : files) {
    try {
      const morvex::io::SpectrumFile f = morvex::io::read_spectrum_file(folder + "/" + file);
      out.push_back({name, morvex::io::fit_to_library(f.spectra.at(0), {}).counts});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "measured spectrum %s left out: %s\n", file, e.what());
    }
  }
  return out;
}

void register_peak_list_benchmarks(
    const std::function<const std::vector<int32_t>&(SpectrumKind)>& spectrum) {
  for (SpectrumKind k : {SpectrumKind::Hpge, SpectrumKind::Nai}) {
    const std::string s = morvex::reference::spectrum_kind_name(k);
    const std::vector<int32_t>* counts = &spectrum(k);
    // The HPGe-like lines are a few channels wide (filter 2 at full resolution); the NaI-like
    // ones are summed, and the bare scan for them is the one at full resolution.
    benchmark::RegisterBenchmark(("peak_list/bare_peak/f2/" + s).c_str(),
                                 [=](benchmark::State& st) { bm_bare_peak(st, *counts, 2); });
    benchmark::RegisterBenchmark(("peak_list/fwhm_known/" + s).c_str(), [=](benchmark::State& st) {
      bm_peak_list(st, *counts, k == SpectrumKind::Hpge ? 5.0 : 30.0);
    });
    benchmark::RegisterBenchmark(
        ("peak_list/fwhm_measured/" + s).c_str(),
        [=](benchmark::State& st) { bm_peak_list(st, *counts, std::nullopt); });
  }
}

}  // namespace morvex::bench
