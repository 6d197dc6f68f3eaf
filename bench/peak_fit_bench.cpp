// The fitted peak list of an 8192-channel HPGe spectrum (20 lines, a doublet one FWHM apart and
// a triplet), against the same list without the fit: the fit's cost is the difference of the
// two, measured in one run. fit_only times the fit of the list's rows alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc_analysis/peak_fit.hpp"
#include "morvexcalc_analysis/peak_list.hpp"
#include "peak_fit_bench.hpp"
#include "reference/synthetic_spectra.hpp"

namespace morvex::bench {
namespace {

constexpr int CHANNELS = 8192;

double fwhm_at(double ch) {
  return std::sqrt(4.0 + 0.0012 * ch);
}

// Gaussian lines with a 5 % tail of slope one FWHM, on a falling continuum; one Poisson draw.
morvex::io::SpectrumRecord hpge_with_multiplets() {
  struct Line {
    double centroid;
    double area;
  };
  std::vector<Line> lines;
  for (int i = 0; i < 16; ++i) lines.push_back({300.0 + 480.0 * i, 2000.0 + 3000.0 * (i % 5)});
  const double d = fwhm_at(2500.0);
  lines.push_back({2500.0, 8000.0});  // a doublet one FWHM apart
  lines.push_back({2500.0 + d, 4000.0});
  const double t = fwhm_at(5500.0);
  for (int k = 0; k < 3; ++k) lines.push_back({5500.0 + 1.3 * t * k, 6000.0 - 1500.0 * k});
  std::vector<double> mean(CHANNELS);
  for (int x = 0; x < CHANNELS; ++x)
    mean[static_cast<std::size_t>(x)] = 400.0 * std::exp(-x / 2500.0) + 8.0;
  for (const Line& l : lines) {
    const double f = fwhm_at(l.centroid);
    const double sigma = f / 2.3548200450309493;
    const double beta = f;
    for (int x = std::max(0, static_cast<int>(l.centroid - 15 * f));
         x < std::min(CHANNELS, static_cast<int>(l.centroid + 10 * f)); ++x) {
      const double u = x - l.centroid;
      const double gauss = std::exp(-0.5 * u * u / (sigma * sigma)) / (sigma * 2.5066282746310002);
      const double arg = u / (1.4142135623730951 * sigma) + sigma / (1.4142135623730951 * beta);
      const double tail = arg > 25.0 ? 0.0
                                     : std::exp(u / beta + sigma * sigma / (2 * beta * beta)) *
                                           std::erfc(arg) / (2 * beta);
      mean[static_cast<std::size_t>(x)] += l.area * (0.95 * gauss + 0.05 * tail);
    }
  }
  morvex::reference::SplitMix64 rng(2027);
  morvex::io::SpectrumRecord record;
  for (double m : mean) record.counts.push_back(rng.poisson(m));
  record.live_time_s = 3600.0;
  record.energy_calibration = {0.0, 0.35};
  return record;
}

const morvex::io::SpectrumRecord& spectrum() {
  static const morvex::io::SpectrumRecord record = hpge_with_multiplets();
  return record;
}

void bm_peak_list(benchmark::State& state, bool fit) {
  auto lib = std::make_unique<Library>();
  analysis::PeakListOptions options;
  options.fit = fit;
  std::size_t rows = 0, shoulders = 0;
  for (auto _ : state) {
    const analysis::PeakList list = analysis::find_peak_list(*lib, spectrum(), options);
    rows = list.rows.size();
    shoulders = 0;
    for (const analysis::PeakRow& r : list.rows) {
      shoulders += r.origin == analysis::PeakRow::Origin::fit_shoulder ? 1 : 0;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["shoulders"] = static_cast<double>(shoulders);
}

void bm_fit_only(benchmark::State& state) {
  auto lib = std::make_unique<Library>();
  analysis::PeakListOptions options;
  options.fit = false;
  const analysis::PeakList list = analysis::find_peak_list(*lib, spectrum(), options);
  std::vector<analysis::fit::SeedPeak> seeds;
  for (const analysis::PeakRow& r : list.rows) {
    seeds.push_back({r.centroid_ch, r.fwhm_ch, r.left_ch, r.right_ch});
  }
  std::size_t regions = 0;
  for (auto _ : state) {
    const analysis::fit::PeakFit fit = analysis::fit::fit_peaks(spectrum().counts, seeds);
    regions = fit.regions.size();
    benchmark::DoNotOptimize(regions);
  }
  state.counters["seeds"] = static_cast<double>(seeds.size());
  state.counters["regions"] = static_cast<double>(regions);
}

}  // namespace

void register_peak_fit_benchmarks() {
  benchmark::RegisterBenchmark("peak_fit/peak_list_no_fit/hpge_multiplets",
                               [](benchmark::State& st) { bm_peak_list(st, false); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("peak_fit/peak_list_fitted/hpge_multiplets",
                               [](benchmark::State& st) { bm_peak_list(st, true); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("peak_fit/fit_only/hpge_multiplets", bm_fit_only)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace morvex::bench
