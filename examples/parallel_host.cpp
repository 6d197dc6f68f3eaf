// A modern C++ host: analyses many spectra at once, one morvex::Library per thread, and checks
// that every result equals, bit for bit, the result of the same analysis run sequentially on a
// single instance. Instances share nothing, so the threads take no locks.
//
// Usage: parallel_host [spectra] [threads]   (defaults: 64 spectra, 4 threads)
// Exit code 0 when every parallel result equals the sequential one, 1 otherwise.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "morvexcalc.hpp"
#include "synthetic_spectrum.h"

namespace {

constexpr int32_t MAX_PEAKS = 20;
constexpr std::size_t TABLE_ENTRIES = MAX_PEAKS + 1;
constexpr int32_t AROI_WINDOW = 8;
constexpr int32_t NAIPEAK_WINDOW = 6;
constexpr int32_t NAIPEAK_MIN_RUN = 3;

using Spectrum = std::vector<int32_t>;

// Everything one analysis hands back: the smoothed spectrum, the peak table, a region of
// interest around every entry, the derivative search and a log fit of the continuum.
struct Analysis {
  std::vector<int32_t> smoothed;
  int32_t peak_count = 0;
  std::array<double, TABLE_ENTRIES> centroids{}, net_areas{}, backgrounds{}, net_sigmas{}, fwhms{};
  std::array<int32_t, TABLE_ENTRIES> left_edges{}, right_edges{};
  std::vector<morvex::RegionOfInterest> regions;
  std::vector<int32_t> derivative_peaks;
  double continuum_intercept = 0.0;
  double continuum_slope = 0.0;
};

Analysis analyse(morvex::Library& lib, const Spectrum& counts) {
  Analysis out;
  lib.send_spectrum(counts);

  lib.smooth(0, 7, morvex::SPC_CHANNELS - 1);
  out.smoothed.resize(morvex::SPC_CHANNELS);
  for (int32_t ch = 0; ch < morvex::SPC_CHANNELS; ++ch) {
    out.smoothed[static_cast<std::size_t>(ch)] = lib.getCalcspc(ch);
  }

  const morvex::PeakSearchParams params{1.0, 100.0, 8000.0, MAX_PEAKS, 3.0};
  const morvex::PeakTable table{out.centroids, out.net_areas,  out.backgrounds, out.net_sigmas,
                                out.fwhms,     out.left_edges, out.right_edges};
  out.peak_count = lib.peak(params, table);

  const auto entries =
      std::min<std::size_t>(static_cast<std::size_t>(out.peak_count), TABLE_ENTRIES);
  for (std::size_t k = 0; k < entries; ++k) {
    // Centre each region between the entry's edges, kept inside aroi's channel bounds.
    const int32_t middle = out.left_edges[k] / 2 + out.right_edges[k] / 2;
    const int32_t channel = std::clamp(middle, 2 * AROI_WINDOW + 5, 8186 - 2 * AROI_WINDOW);
    out.regions.push_back(lib.aroi(AROI_WINDOW, channel, morvex::SPC_CHANNELS - 1));
  }

  out.derivative_peaks.resize(
      static_cast<std::size_t>(morvex::naipeak_capacity(NAIPEAK_MIN_RUN, 0, 8192)));
  const int32_t found = lib.naipeak(NAIPEAK_WINDOW, NAIPEAK_MIN_RUN, 0, 8192, out.derivative_peaks);
  out.derivative_peaks.resize(static_cast<std::size_t>(found));

  std::vector<double> continuum(counts.begin() + 200, counts.begin() + 1100);
  lib.fitLOG(continuum, 200);
  out.continuum_intercept = lib.fitans(0);
  out.continuum_slope = lib.fitans(1);
  return out;
}

bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](double x, double y) { return same_bits(x, y); });
}

bool same_bits(const morvex::RegionOfInterest& a, const morvex::RegionOfInterest& b) {
  return a.status == b.status && a.peak_channel == b.peak_channel && a.left == b.left &&
         a.right == b.right && same_bits(a.gauss_area, b.gauss_area) &&
         same_bits(a.net_area, b.net_area) && same_bits(a.background, b.background) &&
         same_bits(a.fwhm, b.fwhm) && same_bits(a.net_sigma, b.net_sigma);
}

// Names the first part in which two analyses differ, or returns nullptr when they agree.
const char* first_difference(const Analysis& a, const Analysis& b) {
  if (a.smoothed != b.smoothed) return "smoothed spectrum";
  if (a.peak_count != b.peak_count) return "peak count";
  if (!same_bits(a.centroids, b.centroids)) return "centroids";
  if (!same_bits(a.net_areas, b.net_areas)) return "net areas";
  if (!same_bits(a.backgrounds, b.backgrounds)) return "backgrounds";
  if (!same_bits(a.net_sigmas, b.net_sigmas)) return "net sigmas";
  if (!same_bits(a.fwhms, b.fwhms)) return "fwhms";
  if (a.left_edges != b.left_edges || a.right_edges != b.right_edges) return "edges";
  if (!std::equal(a.regions.begin(), a.regions.end(), b.regions.begin(), b.regions.end(),
                  [](const auto& x, const auto& y) { return same_bits(x, y); })) {
    return "regions of interest";
  }
  if (a.derivative_peaks != b.derivative_peaks) return "derivative peaks";
  if (!same_bits(a.continuum_intercept, b.continuum_intercept) ||
      !same_bits(a.continuum_slope, b.continuum_slope)) {
    return "continuum fit";
  }
  return nullptr;
}

int positive_argument(int argc, char** argv, int index, int fallback) {
  if (argc <= index) return fallback;
  const int value = std::atoi(argv[index]);
  return value > 0 ? value : fallback;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto spectra = static_cast<std::size_t>(positive_argument(argc, argv, 1, 64));
  const auto threads = static_cast<std::size_t>(positive_argument(argc, argv, 2, 4));

  std::vector<Spectrum> inputs(spectra, Spectrum(morvex::SPC_CHANNELS));
  for (std::size_t i = 0; i < spectra; ++i) {
    synthetic_spectrum_variant(inputs[i].data(), static_cast<uint32_t>(i));
  }

  // The reference: one instance, every spectrum in order.
  std::vector<Analysis> sequential(spectra);
  auto start = std::chrono::steady_clock::now();
  {
    auto lib = std::make_unique<morvex::Library>();
    for (std::size_t i = 0; i < spectra; ++i) sequential[i] = analyse(*lib, inputs[i]);
  }
  const double sequential_seconds = seconds_since(start);

  // The threads take spectra in whatever order they reach them, each on its own instance, so
  // an instance sees a different history of calls than the reference did.
  std::vector<Analysis> parallel(spectra);
  std::atomic<std::size_t> next{0};
  start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        auto lib = std::make_unique<morvex::Library>();
        for (std::size_t i = next++; i < spectra; i = next++)
          parallel[i] = analyse(*lib, inputs[i]);
      });
    }
  }
  const double parallel_seconds = seconds_since(start);

  int mismatches = 0;
  std::size_t peaks = 0;
  for (std::size_t i = 0; i < spectra; ++i) {
    peaks += static_cast<std::size_t>(sequential[i].peak_count);
    if (const char* part = first_difference(sequential[i], parallel[i])) {
      std::fprintf(stderr, "parallel_host: spectrum %zu differs in its %s\n", i, part);
      ++mismatches;
    }
  }
  std::printf("%zu spectra, %zu peak-table entries, %zu threads\n", spectra, peaks, threads);
  std::printf("sequential %.3f s, parallel %.3f s\n", sequential_seconds, parallel_seconds);
  if (mismatches != 0) {
    std::printf("%d of %zu parallel results differ from the sequential ones\n", mismatches,
                spectra);
    return 1;
  }
  std::printf("every parallel result equals the sequential one, bit for bit\n");
  return 0;
}
