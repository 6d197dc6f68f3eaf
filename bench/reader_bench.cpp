// The spectrum readers on files of growing size, to show that each is linear in its input: the
// time per spectrum (N42) or per coefficient line (text) stays flat as the file grows, where a
// lookup per spectrum over the whole document would grow with it.
#include <benchmark/benchmark.h>

#include <string>

#include "morvexcalc_io/spectrum_file.hpp"

namespace {

// An N42 2006 document of `spectra` spectra that share one start time and one calibration kept
// apart and referred to by ID, as portal monitors write them.
std::string many_spectra(int64_t spectra) {
  std::string text =
      "<N42InstrumentData><Measurement><StartTime>2020-01-01T00:00:00Z</StartTime>"
      "<Calibration Type=\"Energy\" ID=\"e\"><Equation><Coefficients>0 1</Coefficients>"
      "</Equation></Calibration>";
  for (int64_t i = 0; i < spectra; ++i)
    text += "<Spectrum CalibrationIDs=\"e\"><ChannelData>1 2 3</ChannelData></Spectrum>";
  return text + "</Measurement></N42InstrumentData>";
}

void BM_N42ManySpectra(benchmark::State& state) {
  const std::string bytes = many_spectra(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(morvex::io::parse_spectrum(bytes, "bench"));
  state.SetItemsProcessed(state.iterations() * state.range(0));  // spectra
}
BENCHMARK(BM_N42ManySpectra)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Arg(64000)
    ->Unit(benchmark::kMillisecond);

// Elements nested `depth` deep around one spectrum: the walk costs time per element, no stack.
void BM_N42DeepNesting(benchmark::State& state) {
  const auto depth = static_cast<size_t>(state.range(0));
  std::string bytes = "<N42InstrumentData>";
  for (size_t i = 0; i < depth; ++i) bytes += "<a>";
  bytes += "<Spectrum><ChannelData>1</ChannelData></Spectrum>";
  for (size_t i = 0; i < depth; ++i) bytes += "</a>";
  bytes += "</N42InstrumentData>";
  for (auto _ : state) benchmark::DoNotOptimize(morvex::io::parse_spectrum(bytes, "bench"));
  state.SetItemsProcessed(state.iterations() * state.range(0));  // elements
}
BENCHMARK(BM_N42DeepNesting)
    ->RangeMultiplier(4)
    ->Range(16000, 256000)
    ->Unit(benchmark::kMillisecond);

// A text spectrum of `lines` counts whose comment lines repeat the calibration.
void BM_TextCalibrationLines(benchmark::State& state) {
  std::string bytes;
  for (int64_t i = 0; i < state.range(0); ++i)
    bytes += "# energy_calibration_keV: 0.5 0.25 0.001 0 0 0 0 1e-9\n7\n";
  for (auto _ : state) benchmark::DoNotOptimize(morvex::io::parse_spectrum(bytes, "bench"));
  state.SetItemsProcessed(state.iterations() * state.range(0));  // lines
}
BENCHMARK(BM_TextCalibrationLines)
    ->RangeMultiplier(4)
    ->Range(4000, 256000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
