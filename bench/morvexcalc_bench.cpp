// The benchmark suite: every export on seeded realistic spectra (tests/reference/
// synthetic_spectra.hpp, fixed seeds), the literal forms of the rules on the same spectra, the
// per-call cost of the floating-point guard, the calls bench/python_speed.py makes through the
// Python module (python_call/, so that it can show the module's cost above them), the
// many-spectra throughput with one morvex::Library per thread, and hand-vectorised kernels of
// the smoothing, the peak search and the derivative search (hand_kernels.hpp) for the library's
// code path (AVX2 or AVX-512; on the baseline path, SSE2, the peak search's alone): the limit the
// library is measured against, whose median time
// ratios (and the median ratio of rounds that time both in alternation, pair/...) are printed at
// the end.
//
// Each benchmark reports the time per call (one call covers a whole spectrum unless its name
// says otherwise) and channels per second. After its timing loop it folds every output of one
// more call into a checksum; all checksums are printed at the end, and a literal form and the
// library must print the same checksum for the same case (and so must a hand kernel), so a
// speed-up that changes a result shows at once.
//
//   morvexcalc_bench [Google Benchmark flags]
//   morvexcalc_bench --simd-path=<baseline|avx2|avx512> [...]   (force a path of the static core)
//   morvexcalc_bench --dump-spectrum=<hpge|nai|lowcount|adversarial>   (counts, one a line)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/float_environment.hpp"
#include "common/simd_dispatch.hpp"
#include "hand_kernels.hpp"
#include "morvexcalc.h"
#include "morvexcalc.hpp"
#include "peaks/zero_area_filter.hpp"
#include "reference/literal_rules.hpp"
#include "reference/peak_table_arrays.hpp"
#include "reference/synthetic_spectra.hpp"
#ifdef MORVEXCALC_BENCH_PEAK_LIST
#include "peak_list_bench.hpp"
#endif
#ifdef MORVEXCALC_BENCH_PEAK_FIT
#include "peak_fit_bench.hpp"
#endif

namespace {

using morvex::Library;
using morvex::reference::LiteralLibrary;
using morvex::reference::SpectrumKind;

constexpr uint64_t SPECTRUM_SEED = 2026;
constexpr int32_t FIRST = 34;  // the scan range of the issue: channels 34..8150
constexpr int32_t LAST = 8150;
constexpr int32_t MAX_PEAKS = 4096;

const std::vector<int32_t>& spectrum(SpectrumKind kind) {
  static const auto all = [] {
    std::map<SpectrumKind, std::vector<int32_t>> m;
    for (SpectrumKind k : morvex::reference::ALL_SPECTRUM_KINDS) {
      m[k] = morvex::reference::realistic_spectrum(k, SPECTRUM_SEED);
    }
    return m;
  }();
  return all.at(kind);
}

// ---- checksums ------------------------------------------------------------------------------

class Digest {
 public:
  void add_bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      hash_ ^= p[i];
      hash_ *= 0x100000001B3ull;
    }
  }
  template <typename T>
  void add(const T& value) {
    add_bytes(&value, sizeof value);
  }
  template <typename T>
  void add_span(std::span<const T> values) {
    add_bytes(values.data(), values.size_bytes());
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 0xCBF29CE484222325ull;
};

std::mutex checksum_mutex;
std::map<std::string, uint64_t>& checksums() {
  static std::map<std::string, uint64_t> m;
  return m;
}
// The case being run, set by the registration wrapper in every thread that runs it.
thread_local std::string current_case;
void record(const Digest& d) {
  const std::lock_guard<std::mutex> lock(checksum_mutex);
  checksums()[current_case] = d.value();
}

void set_channel_counters(benchmark::State& state, double channels_per_call) {
  state.counters["channels/s"] =
      benchmark::Counter(channels_per_call, benchmark::Counter::kIsIterationInvariantRate);
}

// The two forms behind one interface, so each case is written once for both.
struct Forms {
  std::unique_ptr<Library> lib = std::make_unique<Library>();
  std::unique_ptr<LiteralLibrary> ref = std::make_unique<LiteralLibrary>();
  explicit Forms(const std::vector<int32_t>& counts) {
    lib->send_spectrum(counts);
    for (int32_t ch = 0; ch < morvex::SPC_CHANNELS; ++ch) {
      ref->sendspc(ch, counts[static_cast<std::size_t>(ch)]);
    }
  }
};

void digest_calculated(Digest& d, const Library& lib) {
  d.add_span(std::span<const int32_t>(lib.channel_store().calcspc));
}
void digest_calculated(Digest& d, const LiteralLibrary& ref) {
  d.add_span(std::span<const int32_t>(ref.calcspc));
}

// ---- smoothing --------------------------------------------------------------------------------

template <bool Literal>
void bm_smooth(benchmark::State& state, SpectrumKind kind, int32_t type, int32_t width) {
  Forms f(spectrum(kind));
  const auto run = [&] {
    if constexpr (Literal) {
      return f.ref->smooth(type, width, morvex::SPC_CHANNELS - 1);
    } else {
      return f.lib->smooth(type, width, morvex::SPC_CHANNELS - 1);
    }
  };
  for (auto _ : state) benchmark::DoNotOptimize(run());
  set_channel_counters(state, morvex::SPC_CHANNELS);
  Digest d;
  d.add(run());
  if constexpr (Literal) {
    digest_calculated(d, *f.ref);
  } else {
    digest_calculated(d, *f.lib);
  }
  record(d);
}

// ---- zero-area filter and scan ------------------------------------------------------------

// One peak table, with a digest of its first `count` entries of every array.
struct Table : morvex::reference::PeakTableArrays {
  using PeakTableArrays::PeakTableArrays;
  void digest(Digest& dg, int32_t count) {
    const auto n = static_cast<std::size_t>(count);
    for (std::size_t a = 0; a < 5; ++a)
      dg.add_span(std::span<const double>(column(static_cast<DoubleColumn>(a)).first(n)));
    for (std::size_t a = 0; a < 2; ++a)
      dg.add_span(std::span<const int32_t>(column(static_cast<EdgeColumn>(a)).first(n)));
  }
};

template <bool Literal>
void bm_peak(benchmark::State& state, const std::vector<int32_t>& counts, int32_t filter_type) {
  Forms f(counts);
  Table t(MAX_PEAKS + 1);
  const double params[5] = {static_cast<double>(filter_type), FIRST, LAST, MAX_PEAKS, 3.0};
  const morvex::PeakSearchParams block{params[0], params[1], params[2], params[3], params[4]};
  const auto run = [&] {
    if constexpr (Literal) {
      return f.ref->peak(params, t.ref());
    } else {
      return f.lib->peak(block, t.lib());
    }
  };
  int32_t found = 0;
  for (auto _ : state) benchmark::DoNotOptimize(found = run());
  set_channel_counters(state, LAST - FIRST + 1);
  state.counters["peaks"] = found;
  Digest d;
  d.add(found = run());
  t.digest(d, found);
  record(d);
}

// comp at every channel of the scan range, as a host calling the filter itself would.
template <bool Literal>
void bm_comp_range(benchmark::State& state, SpectrumKind kind) {
  Forms f(spectrum(kind));
  Table t(2);
  // A scan of no channels sets the filter type 2 for the direct calls.
  const double params[5] = {2.0, 10.0, 0.0, 1.0, 3.0};
  f.ref->peak(params, t.ref());
  f.lib->peak({params[0], params[1], params[2], params[3], params[4]}, t.lib());
  int64_t significant = 0;
  const auto run = [&](Digest* d) {
    significant = 0;
    for (int32_t ch = FIRST; ch <= LAST; ++ch) {
      if constexpr (Literal) {
        f.ref->comp(ch, 3.0);
        significant += static_cast<double>(f.ref->response) < f.ref->threshold;
        if (d != nullptr) d->add(f.ref->response), d->add(f.ref->threshold);
      } else {
        f.lib->comp(ch, 3.0);
        const morvex::PeakSearchState& s = f.lib->peak_search_state();
        significant += static_cast<double>(s.response) < s.threshold;
        if (d != nullptr) d->add(s.response), d->add(s.threshold);
      }
    }
  };
  for (auto _ : state) {
    run(nullptr);
    benchmark::DoNotOptimize(significant);
  }
  set_channel_counters(state, LAST - FIRST + 1);
  state.counters["significant"] = static_cast<double>(significant);
  Digest d;
  run(&d);
  record(d);
}

// The scan's own filter pass over the whole range (an internal routine): the response and the
// significance test of every channel, a block at a time, without the analyses.
void bm_zero_area_prepass(benchmark::State& state, SpectrumKind kind, int32_t filter_type) {
  auto lib = std::make_unique<Library>();
  lib->send_spectrum(spectrum(kind));
  std::vector<int32_t> responses(morvex::FILTER_BLOCK);
  std::vector<uint64_t> flags(morvex::FILTER_BLOCK / 64);
  int64_t significant = 0;
  const auto run = [&](Digest* d) {
    significant = 0;
    for (int64_t first = FIRST; first <= LAST; first += morvex::FILTER_BLOCK) {
      const auto count =
          static_cast<int32_t>(std::min<int64_t>(morvex::FILTER_BLOCK, LAST + 1 - first));
      morvex::zero_area_block(lib->channel_store(), filter_type, first, count, 3.0,
                              responses.data(), flags.data());
      for (uint64_t w : flags) significant += std::popcount(w);
      if (d != nullptr) {
        d->add_span(std::span<const int32_t>(responses).first(static_cast<std::size_t>(count)));
        d->add_span(
            std::span<const uint64_t>(flags).first(static_cast<std::size_t>((count + 63) / 64)));
      }
    }
  };
  for (auto _ : state) {
    run(nullptr);
    benchmark::DoNotOptimize(significant);
  }
  set_channel_counters(state, LAST - FIRST + 1);
  state.counters["significant"] = static_cast<double>(significant);
  Digest d;
  run(&d);
  record(d);
}

// ---- derivative search --------------------------------------------------------------------

template <bool Literal>
void bm_naipeak(benchmark::State& state, SpectrumKind kind, int32_t window) {
  Forms f(spectrum(kind));
  std::vector<int32_t> peaks(morvex::SPC_CHANNELS / 2);
  constexpr int32_t start = 20;
  constexpr int32_t stop = 8172;
  const auto run = [&] {
    if constexpr (Literal) {
      return f.ref->naipeak(window, 2, start, stop, peaks.data());
    } else {
      return f.lib->naipeak(window, 2, start, stop, peaks);
    }
  };
  int32_t found = 0;
  for (auto _ : state) benchmark::DoNotOptimize(found = run());
  set_channel_counters(state, stop - start);
  state.counters["peaks"] = found;
  Digest d;
  d.add(found = run());
  d.add_span(std::span<const int32_t>(peaks).first(static_cast<std::size_t>(found)));
  if constexpr (Literal) {
    digest_calculated(d, *f.ref);
  } else {
    digest_calculated(d, *f.lib);
  }
  record(d);
}

// ---- the hand-vectorised limit ----------------------------------------------------------------

// A store holding one of the benchmark's spectra, for the hand kernels.
std::unique_ptr<morvex::ChannelStore> store_of(const std::vector<int32_t>& counts) {
  auto store = std::make_unique<morvex::ChannelStore>();
  std::copy(counts.begin(), counts.end(), store->spc.begin());
  return store;
}
std::unique_ptr<morvex::ChannelStore> store_of(SpectrumKind kind) {
  return store_of(spectrum(kind));
}

// Times run() (which returns false outside the kernel's conditions) and digests its outputs
// exactly as the library's case of the same name does.
template <typename Run, typename Digest_>
void time_hand(benchmark::State& state, double channels, const Run& run, const Digest_& digest) {
  if (!run()) {
    state.SkipWithError("outside the hand kernel's conditions");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run());
  set_channel_counters(state, channels);
  Digest d;
  run();
  digest(d);
  record(d);
}

// The hand kernels are those of the path the library takes.
morvex::SimdPath hand_path() {
  return morvex::active_simd_path();
}

void bm_hand_smooth(benchmark::State& state, SpectrumKind kind, int32_t type, int32_t width) {
  const auto store = store_of(kind);
  time_hand(
      state, morvex::SPC_CHANNELS,
      [&] { return morvex::bench::hand_smooth(hand_path(), *store, type, width); },
      [&](Digest& d) {
        d.add(int32_t{0});
        d.add_span(std::span<const int32_t>(store->calcspc));
      });
}

void bm_hand_peak(benchmark::State& state, const std::vector<int32_t>& counts,
                  int32_t filter_type) {
  const auto store = store_of(counts);
  auto search = std::make_unique<morvex::PeakSearchState>();
  auto fit = std::make_unique<morvex::FitMatrix>();
  Table t(MAX_PEAKS + 1);
  const morvex::PeakSearchParams params{static_cast<double>(filter_type), FIRST, LAST, MAX_PEAKS,
                                        3.0};
  int32_t found = 0;
  time_hand(
      state, LAST - FIRST + 1,
      [&] {
        return morvex::bench::hand_peak(hand_path(), *store, *search, *fit, params, t.lib(), found);
      },
      [&](Digest& d) {
        d.add(found);
        t.digest(d, found);
      });
}

void bm_hand_naipeak(benchmark::State& state, SpectrumKind kind, int32_t window) {
  const auto store = store_of(kind);
  std::vector<int32_t> peaks(morvex::SPC_CHANNELS / 2);
  int32_t found = 0;
  time_hand(
      state, 8172 - 20,
      [&] {
        return morvex::bench::hand_naipeak(hand_path(), *store, window, 2, 20, 8172, peaks, found);
      },
      [&](Digest& d) {
        d.add(found);
        d.add_span(std::span<const int32_t>(peaks).first(static_cast<std::size_t>(found)));
        d.add_span(std::span<const int32_t>(store->calcspc));
      });
}

// The library and the hand kernel of one case in alternation, a few calls of each per round and
// the order swapped every round: the median over rounds of library time / hand time. Both sides
// share every busy spell of a loaded machine, which separate timings do not.
template <typename Library_, typename Hand>
void time_pair(benchmark::State& state, const Library_& library, const Hand& hand) {
  if (!hand()) {
    state.SkipWithError("outside the hand kernel's conditions");
    return;
  }
  constexpr int calls = 4;
  const auto seconds = [](const auto& run) {
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < calls; ++c) benchmark::DoNotOptimize(run());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  bool hand_first = false;
  for (auto _ : state) {
    double library_time = 0.0;
    double hand_time = 0.0;
    if (hand_first) {
      hand_time = seconds(hand);
      library_time = seconds(library);
    } else {
      library_time = seconds(library);
      hand_time = seconds(hand);
    }
    hand_first = !hand_first;
    ratios.push_back(library_time / hand_time);
  }
  const auto middle = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
  std::nth_element(ratios.begin(), middle, ratios.end());
  state.counters["ratio"] = *middle;
  state.counters["rounds"] = static_cast<double>(ratios.size());
}

void bm_pair_smooth(benchmark::State& state, SpectrumKind kind, int32_t type, int32_t width) {
  Forms f(spectrum(kind));
  const auto store = store_of(kind);
  time_pair(
      state, [&] { return f.lib->smooth(type, width, morvex::SPC_CHANNELS - 1); },
      [&] { return morvex::bench::hand_smooth(hand_path(), *store, type, width); });
}

void bm_pair_peak(benchmark::State& state, const std::vector<int32_t>& counts,
                  int32_t filter_type) {
  Forms f(counts);
  Table library_table(MAX_PEAKS + 1);
  const auto store = store_of(counts);
  auto search = std::make_unique<morvex::PeakSearchState>();
  auto fit = std::make_unique<morvex::FitMatrix>();
  Table hand_table(MAX_PEAKS + 1);
  const morvex::PeakSearchParams params{static_cast<double>(filter_type), FIRST, LAST, MAX_PEAKS,
                                        3.0};
  int32_t found = 0;
  time_pair(
      state, [&] { return f.lib->peak(params, library_table.lib()); },
      [&] {
        return morvex::bench::hand_peak(hand_path(), *store, *search, *fit, params,
                                        hand_table.lib(), found);
      });
}

void bm_pair_naipeak(benchmark::State& state, SpectrumKind kind, int32_t window) {
  Forms f(spectrum(kind));
  std::vector<int32_t> library_peaks(morvex::SPC_CHANNELS / 2);
  const auto store = store_of(kind);
  std::vector<int32_t> hand_peaks(morvex::SPC_CHANNELS / 2);
  int32_t found = 0;
  time_pair(
      state, [&] { return f.lib->naipeak(window, 2, 20, 8172, library_peaks); },
      [&] {
        return morvex::bench::hand_naipeak(hand_path(), *store, window, 2, 20, 8172, hand_peaks,
                                           found);
      });
}

// ---- shape, centroids and fits --------------------------------------------------------------

// The channels at which the peak search finds lines: the places a host would measure.
std::vector<int32_t> line_channels(SpectrumKind kind) {
  Forms f(spectrum(kind));
  Table t(MAX_PEAKS + 1);
  const int32_t n = f.lib->peak({2.0, FIRST, LAST, 64.0, 3.0}, t.lib());
  std::vector<int32_t> channels;
  for (int32_t k = 0; k < n; ++k) {
    const double c = t.column(Table::CENTROIDS)[static_cast<std::size_t>(k)];
    if (c > 100.0 && c < 8000.0) channels.push_back(static_cast<int32_t>(c));
  }
  if (channels.empty()) channels.push_back(4000);
  return channels;
}

// Times run(nullptr), `calls` calls per iteration, then digests the outputs of run(&digest).
template <typename Run>
void time_calls(benchmark::State& state, double calls, const Run& run) {
  for (auto _ : state) run(nullptr);
  state.counters["calls"] = calls;
  state.counters["calls/s"] =
      benchmark::Counter(calls, benchmark::Counter::kIsIterationInvariantRate);
  Digest d;
  run(&d);
  record(d);
}

template <bool Literal>
void bm_aroi(benchmark::State& state, SpectrumKind kind, int32_t window) {
  Forms f(spectrum(kind));
  const std::vector<int32_t> lines = line_channels(kind);
  const auto run = [&](Digest* d) {
    for (int32_t c : lines) {
      if constexpr (Literal) {
        const auto r = f.ref->aroi(window, c, 8191);
        benchmark::DoNotOptimize(r);
        if (d != nullptr) d->add(r);
      } else {
        const auto r = f.lib->aroi(window, c, 8191);
        benchmark::DoNotOptimize(r);
        if (d != nullptr) {
          d->add(r.status), d->add(r.peak_channel), d->add(r.left), d->add(r.right);
          d->add(r.gauss_area), d->add(r.net_area), d->add(r.background), d->add(r.fwhm);
          d->add(r.net_sigma);
        }
      }
    }
  };
  time_calls(state, static_cast<double>(lines.size()), run);
}

void bm_peakfch(benchmark::State& state, SpectrumKind kind) {
  const std::vector<int32_t>& s = spectrum(kind);
  const std::vector<int32_t> lines = line_channels(kind);
  const auto run = [&](Digest* d) {
    for (int32_t c : lines) {
      const auto at = [&](int32_t o) { return s[static_cast<std::size_t>(c + o)]; };
      for (int32_t type = 0; type < 4; ++type) {
        const double x = Library::peakfch(type, c, at(-2), at(-1), at(0), at(1), at(2), at(3));
        benchmark::DoNotOptimize(x);
        if (d != nullptr) d->add(x);
      }
    }
  };
  time_calls(state, 4.0 * static_cast<double>(lines.size()), run);
}

void bm_comp_fwhm(benchmark::State& state, SpectrumKind kind) {
  const std::vector<int32_t>& s = spectrum(kind);
  const std::vector<int32_t> lines = line_channels(kind);
  const auto run = [&](Digest* d) {
    for (int32_t c : lines) {
      const auto at = [&](int32_t o) {
        return static_cast<double>(s[static_cast<std::size_t>(c + o)]);
      };
      const morvex::WidthFit w = Library::comp_fwhm(c + 0.25, c, at(-1), at(0), at(1), at(2));
      benchmark::DoNotOptimize(w);
      if (d != nullptr) d->add(w.fwhm), d->add(w.height), d->add(w.area);
    }
  };
  time_calls(state, static_cast<double>(lines.size()), run);
}

template <bool Literal>
void bm_fitdim(benchmark::State& state, int32_t points, int32_t degree) {
  Forms f(spectrum(SpectrumKind::Hpge));
  std::vector<double> x(static_cast<std::size_t>(points));
  std::vector<double> y(x.size());
  for (std::size_t t = 0; t < x.size(); ++t) {
    // Background windows as the peak analysis places them: offsets from the peak channel.
    x[t] = static_cast<double>(t < x.size() / 2 ? -13 + static_cast<int32_t>(t)
                                                : 6 + static_cast<int32_t>(t));
    if (degree > 1) x[t] = -1.0 + 2.0 * static_cast<double>(t) / static_cast<double>(points - 1);
    y[t] = static_cast<double>(spectrum(SpectrumKind::Hpge)[1000 + t]);
  }
  const auto run = [&] {
    if constexpr (Literal) {
      return f.ref->fitdim(x.data(), y.data(), points, degree);
    } else {
      return f.lib->fitdim(x, y, degree);
    }
  };
  for (auto _ : state) benchmark::DoNotOptimize(run());
  Digest d;
  d.add(run());
  for (int32_t i = 0; i <= 16; ++i) {
    if constexpr (Literal) {
      d.add(f.ref->fitans(i));
    } else {
      d.add(f.lib->fitans(i));
    }
  }
  record(d);
}

template <bool Literal>
void bm_fitLOG(benchmark::State& state, SpectrumKind kind, int32_t number) {
  Forms f(spectrum(kind));
  std::vector<double> values(spectrum(kind).begin(), spectrum(kind).end());
  constexpr int32_t first = 100;
  const auto run = [&] {
    if constexpr (Literal) {
      return f.ref->fitLOG(values.data(), first, number);
    } else {
      return f.lib->fitLOG(
          std::span<const double>(values).subspan(first, static_cast<std::size_t>(number)), first);
    }
  };
  for (auto _ : state) benchmark::DoNotOptimize(run());
  set_channel_counters(state, number);
  Digest d;
  d.add(run());
  for (int32_t i = 0; i <= 2; ++i) {
    if constexpr (Literal) {
      d.add(f.ref->fitans(i));
    } else {
      d.add(f.lib->fitans(i));
    }
  }
  record(d);
}

// ---- the shared object, as a host calls it ------------------------------------------------

void bm_sendspc_shared(benchmark::State& state, SpectrumKind kind) {
  const std::vector<int32_t>& s = spectrum(kind);
  for (auto _ : state) {
    for (int32_t ch = 0; ch < MORVEXCALC_SPC_CHANNELS; ++ch) {
      ::sendspc(ch, s[static_cast<std::size_t>(ch)]);
    }
    benchmark::ClobberMemory();
  }
  set_channel_counters(state, MORVEXCALC_SPC_CHANNELS);
  Digest d;
  for (int32_t ch = 0; ch < MORVEXCALC_SPC_CHANNELS; ++ch) d.add(::gch(ch));
  record(d);
}

void bm_peak_shared(benchmark::State& state, SpectrumKind kind) {
  const std::vector<int32_t>& s = spectrum(kind);
  for (int32_t ch = 0; ch < MORVEXCALC_SPC_CHANNELS; ++ch) {
    ::sendspc(ch, s[static_cast<std::size_t>(ch)]);
  }
  Table t(MAX_PEAKS + 1);
  const double params[5] = {2.0, FIRST, LAST, MAX_PEAKS, 3.0};
  const morvex::reference::PeakArrays a = t.ref();
  const auto run = [&] {
    return ::peak(params, a.centroids, a.net_areas, a.backgrounds, a.net_sigmas, a.fwhms,
                  a.left_edges, a.right_edges);
  };
  int32_t found = 0;
  for (auto _ : state) benchmark::DoNotOptimize(found = run());
  set_channel_counters(state, LAST - FIRST + 1);
  Digest d;
  d.add(found = run());
  t.digest(d, found);
  record(d);
}

// ---- the floating-point guard ---------------------------------------------------------------

// The guard alone: save the host's environment, install the default one, restore.
void bm_float_guard(benchmark::State& state) {
  for (auto _ : state) {
    const morvex::FloatEnvironmentGuard guard;
    benchmark::ClobberMemory();
  }
  record(Digest{});
}

// A method with almost no work of its own (peakfch of an unknown type returns the channel), with
// and without the guard around it: the difference is what the guard adds to every call.
void bm_guarded_call(benchmark::State& state) {
  int32_t ch = 0;
  double sum = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ch);
    sum += Library::peakfch(99, ch, 0, 0, 0, 0, 0, 0);
  }
  benchmark::DoNotOptimize(sum);
  Digest d;
  d.add(sum);
  record(d);
}

// The same call from a host that runs with traps unmasked (as some language runtimes do): the
// guard then takes its full path, saving, replacing and restoring the whole environment.
void bm_guarded_call_strict_host(benchmark::State& state) {
  constexpr int traps = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;
  feenableexcept(traps);
  bm_guarded_call(state);
  fedisableexcept(traps);
}

void bm_unguarded_call(benchmark::State& state) {
  Library lib;
  int32_t ch = 17;
  int64_t sum = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ch);
    sum += lib.gch(ch);
  }
  benchmark::DoNotOptimize(sum);
  record(Digest{});
}

// ---- the calls bench/python_speed.py times through the Python module --------------------------

// The same work as Library.smooth(2, 2, 2) in Python: a three-channel smoothing and the copy of
// the 8192-channel calculated spectrum it returns. python_speed.py subtracts this from its own
// figure to show the module's overhead above the C++ call.
void bm_python_call_smooth(benchmark::State& state) {
  auto lib = std::make_unique<Library>();
  lib->send_spectrum(spectrum(SpectrumKind::Hpge));
  std::vector<int32_t> out(morvex::SPC_CHANNELS);
  for (auto _ : state) {
    benchmark::DoNotOptimize(lib->smooth(2, 2, 2));
    const auto& calcspc = lib->channel_store().calcspc;
    std::copy(calcspc.begin(), calcspc.end(), out.begin());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Digest d;
  d.add_span(std::span<const int32_t>(out));
  record(d);
}

// The same work as Library.peak(2, 100, 100, 200, 4.0): a one-channel scan into a table of the
// three entries it can store, and the copy of the stored rows out of it.
void bm_python_call_peak(benchmark::State& state) {
  auto lib = std::make_unique<Library>();
  lib->send_spectrum(spectrum(SpectrumKind::Hpge));
  Table t(3);
  const morvex::PeakSearchParams block{2.0, 100.0, 100.0, 200.0, 4.0};
  std::vector<morvex::PeakEntry> rows(3);
  int32_t found = 0;
  for (auto _ : state) {
    found = lib->peak(block, t.lib());
    const auto stored = static_cast<std::size_t>(std::clamp(found, 0, 3));
    for (std::size_t r = 0; r < stored; ++r) rows[r] = t.entry(r);
    benchmark::DoNotOptimize(rows.data());
    benchmark::ClobberMemory();
  }
  Digest d;
  d.add(found);
  t.digest(d, found);
  record(d);
}

// ---- many spectra at once -----------------------------------------------------------------

// Thread t analyses its own spectrum (seed 1000 + t) in its own Library.
void bm_peak_threads(benchmark::State& state) {
  const auto t = static_cast<uint64_t>(state.thread_index());
  const std::vector<int32_t> counts =
      morvex::reference::realistic_spectrum(SpectrumKind::Hpge, 1000 + t);
  auto lib = std::make_unique<Library>();
  lib->send_spectrum(counts);
  Table table(MAX_PEAKS + 1);
  const morvex::PeakSearchParams block{2.0, FIRST, LAST, MAX_PEAKS, 3.0};
  for (auto _ : state) benchmark::DoNotOptimize(lib->peak(block, table.lib()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (t == 0) {
    Digest d;
    const int32_t found = lib->peak(block, table.lib());
    d.add(found);
    table.digest(d, found);
    record(d);
  }
}

// ---- registration ---------------------------------------------------------------------------

std::string kind_name(SpectrumKind k) {
  return morvex::reference::spectrum_kind_name(k);
}

template <typename Fn>
benchmark::internal::Benchmark* add(const std::string& name, Fn fn) {
  return benchmark::RegisterBenchmark(name.c_str(), [name, fn](benchmark::State& st) {
    current_case = name;
    fn(st);
  });
}

// The library's scan, its literal form and, where the path has them, the hand kernel timed
// alone and in alternation with the library, over one spectrum.
void register_peak_cases(const std::string& name, const std::vector<int32_t>* counts, int32_t type,
                         bool hand) {
  add(name, [=](benchmark::State& st) { bm_peak<false>(st, *counts, type); });
  add("literal/" + name, [=](benchmark::State& st) { bm_peak<true>(st, *counts, type); });
  if (hand) {
    add("hand/" + name, [=](benchmark::State& st) { bm_hand_peak(st, *counts, type); });
    add("pair/" + name, [=](benchmark::State& st) { bm_pair_peak(st, *counts, type); });
  }
}

void register_all() {
  // The hand kernels are AVX2 and AVX-512 code, and SSE2 for the peak search: on the baseline
  // path only that one is timed.
  const bool hand_scan = morvex::bench::hand_kernels_supported(hand_path());
  const bool hand = morvex::bench::hand_kernels_cover_all(hand_path());
  for (SpectrumKind k : morvex::reference::ALL_SPECTRUM_KINDS) {
    const std::string s = kind_name(k);
    for (int32_t type : {0, 1, 2}) {
      for (int32_t width : {5, 7, 9}) {
        if (type == 2 && width != 5) continue;  // the fixed kernel has one width
        const std::string n =
            "smooth/t" + std::to_string(type) + "w" + std::to_string(width) + "/" + s;
        add(n, [=](benchmark::State& st) { bm_smooth<false>(st, k, type, width); });
        add("literal/" + n, [=](benchmark::State& st) { bm_smooth<true>(st, k, type, width); });
        if (hand) {
          add("hand/" + n, [=](benchmark::State& st) { bm_hand_smooth(st, k, type, width); });
          add("pair/" + n, [=](benchmark::State& st) { bm_pair_smooth(st, k, type, width); });
        }
      }
    }
    for (int32_t type = 0; type < 6; ++type) {
      register_peak_cases("peak/f" + std::to_string(type) + "/" + s, &spectrum(k), type, hand_scan);
    }
    add("comp_range/" + s, [=](benchmark::State& st) { bm_comp_range<false>(st, k); });
    add("literal/comp_range/" + s, [=](benchmark::State& st) { bm_comp_range<true>(st, k); });
    add("zero_area_prepass/f2/" + s, [=](benchmark::State& st) { bm_zero_area_prepass(st, k, 2); });
    for (int32_t window : {4, 10, 20}) {
      const std::string n = "naipeak/w" + std::to_string(window) + "/" + s;
      add(n, [=](benchmark::State& st) { bm_naipeak<false>(st, k, window); });
      add("literal/" + n, [=](benchmark::State& st) { bm_naipeak<true>(st, k, window); });
      if (hand) {
        add("hand/" + n, [=](benchmark::State& st) { bm_hand_naipeak(st, k, window); });
        add("pair/" + n, [=](benchmark::State& st) { bm_pair_naipeak(st, k, window); });
      }
    }
    for (int32_t window : {8, 24}) {
      const std::string n = "aroi/w" + std::to_string(window) + "/" + s;
      add(n, [=](benchmark::State& st) { bm_aroi<false>(st, k, window); });
      add("literal/" + n, [=](benchmark::State& st) { bm_aroi<true>(st, k, window); });
    }
    add("peakfch/" + s, [=](benchmark::State& st) { bm_peakfch(st, k); });
    add("comp_fwhm/" + s, [=](benchmark::State& st) { bm_comp_fwhm(st, k); });
    add("fitLOG/4000/" + s, [=](benchmark::State& st) { bm_fitLOG<false>(st, k, 4000); });
    add("literal/fitLOG/4000/" + s, [=](benchmark::State& st) { bm_fitLOG<true>(st, k, 4000); });
    add("shared/sendspc_8192/" + s, [=](benchmark::State& st) { bm_sendspc_shared(st, k); });
    add("shared/peak/f2/" + s, [=](benchmark::State& st) { bm_peak_shared(st, k); });
  }
  for (const auto& fit : {std::pair{8, 1}, std::pair{16, 15}, std::pair{40, 15}}) {
    const int32_t points = fit.first;
    const int32_t degree = fit.second;
    const std::string n = "fitdim/n" + std::to_string(points) + "d" + std::to_string(degree);
    add(n, [=](benchmark::State& st) { bm_fitdim<false>(st, points, degree); });
    add("literal/" + n, [=](benchmark::State& st) { bm_fitdim<true>(st, points, degree); });
  }
  add("guard/alone", bm_float_guard);
  add("guard/peakfch_unknown_type", bm_guarded_call);
  add("guard/peakfch_unknown_type_strict_host", bm_guarded_call_strict_host);
  add("guard/none_gch", bm_unguarded_call);
  add("python_call/smooth_t2w2l2", bm_python_call_smooth);
  add("python_call/peak_f2_100_100", bm_python_call_peak);
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
#ifdef MORVEXCALC_BENCH_PEAK_LIST
  morvex::bench::register_peak_list_benchmarks(spectrum);
  // The scan on measured spectra, a busy one and sparse ones, where the folder is there.
  static const std::vector<morvex::bench::MeasuredSpectrum> measured =
      morvex::bench::measured_spectra();
  for (const morvex::bench::MeasuredSpectrum& m : measured) {
    for (int32_t type : {0, 2})
      register_peak_cases("peak/f" + std::to_string(type) + "/" + m.name, &m.counts, type,
                          hand_scan);
  }
#endif
#ifdef MORVEXCALC_BENCH_PEAK_FIT
  morvex::bench::register_peak_fit_benchmarks();
#endif
  auto* threads = add("threads/peak/f2/hpge", bm_peak_threads);
  threads->UseRealTime();
  for (int n = 1; n < cores; n *= 2) threads->Threads(n);
  threads->Threads(cores);
}

// The console output, plus the throughput of the many-spectra cases against N x one thread.
class ScalingReporter : public benchmark::ConsoleReporter {
 public:
  ScalingReporter() : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.error_occurred) continue;
      // The median of repetitions replaces the single runs, which come first.
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
        const auto ratio = run.counters.find("ratio");
        if (ratio != run.counters.end()) paired_[run.run_name.str()] = ratio->second.value;
      }
    }
    for (const Run& run : reports) {
      if (run.error_occurred || run.benchmark_name().rfind("threads/", 0) != 0) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) rates_[run.threads] = rate->second.value;
    }
  }
  void print_scaling() const {
    const auto one = rates_.find(1);
    if (one == rates_.end() || one->second <= 0.0) return;
    std::fprintf(stderr, "\nmany spectra, peak type 2 over 34..8150, one Library per thread:\n");
    for (const auto& [threads, rate] : rates_) {
      std::fprintf(stderr, "threads %3lld: %9.0f spectra/s = %5.1f%% of %lld x one thread\n",
                   static_cast<long long>(threads), rate,
                   100.0 * rate / (static_cast<double>(threads) * one->second),
                   static_cast<long long>(threads));
    }
  }
  // Each routine against its hand-vectorised kernel, both timed in this run: the ratio of their
  // (median) times, and the median ratio of the rounds that time them in alternation.
  void print_limits() const {
    bool header = false;
    for (const auto& [name, hand_time] : times_) {
      if (name.rfind("hand/", 0) != 0) continue;
      const std::string routine = name.substr(5);
      const auto lib = times_.find(routine);
      if (lib == times_.end() || hand_time <= 0.0) continue;
      if (!header) {
        std::fprintf(stderr,
                     "\nagainst the hand-vectorised kernels (%s), median times and the median of "
                     "alternating rounds:\n",
                     morvex::simd_path_name(hand_path()));
        header = true;
      }
      const auto pair = paired_.find("pair/" + routine);
      std::fprintf(stderr, "limit %-28s library %10.0f ns  hand %10.0f ns  ratio %.2f",
                   routine.c_str(), lib->second, hand_time, lib->second / hand_time);
      if (pair != paired_.end()) std::fprintf(stderr, "  alternating %.2f", pair->second);
      std::fprintf(stderr, "\n");
    }
  }

 private:
  std::map<int64_t, double> rates_;
  std::map<std::string, double> times_;
  std::map<std::string, double> paired_;
};

int dump_spectrum(const char* name) {
  for (SpectrumKind k : morvex::reference::ALL_SPECTRUM_KINDS) {
    if (kind_name(k) == name) {
      for (int32_t c : spectrum(k)) std::printf("%d\n", c);
      return 0;
    }
  }
  std::fprintf(stderr, "unknown spectrum kind '%s'\n", name);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* dump_flag = "--dump-spectrum=";
  constexpr const char* path_flag = "--simd-path=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], dump_flag, std::strlen(dump_flag)) == 0) {
      return dump_spectrum(argv[i] + std::strlen(dump_flag));
    }
    if (std::strncmp(argv[i], path_flag, std::strlen(path_flag)) == 0) {
      const std::string path = argv[i] + std::strlen(path_flag);
      bool ok = false;
      for (morvex::SimdPath p : morvex::ALL_SIMD_PATHS) {
        if (path == morvex::simd_path_name(p)) ok = morvex::force_simd_path(p);
      }
      if (!ok) {
        std::fprintf(stderr, "cannot run the code path '%s' here\n", path.c_str());
        return 2;
      }
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  std::fprintf(stderr, "code path of the static core: %s\n",
               morvex::simd_path_name(morvex::active_simd_path()));
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0) console = false;
  }
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (console) {
    ScalingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_scaling();
    reporter.print_limits();
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();

  // Checksums: a literal form and the library agree on every case they share.
  int mismatches = 0;
  Digest all;
  std::fprintf(stderr, "\nchecksums of all outputs (FNV-1a 64):\n");
  for (const auto& [name, value] : checksums()) {
    std::fprintf(stderr, "checksum %016llx %s\n", static_cast<unsigned long long>(value),
                 name.c_str());
    all.add(value);
    for (const std::string prefix : {"literal/", "hand/"}) {
      if (name.rfind(prefix, 0) != 0) continue;
      const auto twin = checksums().find(name.substr(prefix.size()));
      if (twin != checksums().end() && twin->second != value) {
        std::fprintf(stderr, "MISMATCH %s differs from its %s form\n", twin->first.c_str(),
                     prefix == "hand/" ? "hand-vectorised" : "literal");
        ++mismatches;
      }
    }
  }
  std::fprintf(stderr, "checksum %016llx all (%zu cases, %d mismatches)\n",
               static_cast<unsigned long long>(all.value()), checksums().size(), mismatches);
  return mismatches == 0 ? 0 : 3;
}
