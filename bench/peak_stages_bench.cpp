// Where the peak list's time goes: each stage of one search (peak_stages.hpp), called as
// find_peak_list calls them, timed alone, beside the whole find_peak_list, the tool's nuclide
// hints after it, and the bare scan that `morvex peaks --raw` makes of the same spectrum. The
// rounds alternate the staged run, the whole call and the bare scan, so that a busy spell of the
// machine falls on all three; every figure is a median over the rounds, and the ratios are of
// medians from this one run. The staged run is checked against find_peak_list (the same rows,
// bit for bit) before anything is timed.
//
//   morvexcalc_peak_stages_bench [--rounds N] [--spectra-dir DIR]
//
// Spectra: the benchmark's seeded HPGe-like spectrum (8192 channels, its lines' width measured
// from the counts, as for a .Spe file without a shape calibration) and, where the measured
// spectra are found (MORVEXCALC_SPECTRA_DIR, or the folder named at configure time), a busy
// measured HPGe spectrum.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc/peak_table_storage.hpp"
#include "morvexcalc_analysis/energies.hpp"
#include "morvexcalc_analysis/line_library.hpp"
#include "morvexcalc_analysis/peak_list.hpp"
#include "morvexcalc_analysis/peak_stages.hpp"
#include "morvexcalc_analysis/resolution.hpp"
#include "morvexcalc_io/channel_fit.hpp"
#include "morvexcalc_io/spectrum_file.hpp"
#include "reference/synthetic_spectra.hpp"

namespace {

using namespace morvex::analysis;
using Clock = std::chrono::steady_clock;

// The stages in the order they run, and the figures around them.
enum Stage : size_t {
  RESOLVE,     // 1. match_resolution: the width measured (its fit and scan included)
  FIT,         // 2. the fit for the search (the measurement's, else a copy of the host's) and send
  SCAN,        // 3. scan_spectrum
  MAKE_ROWS,   // 4
  MERGE,       // 5
  REANALYSE,   // 6
  SEPARATE,    // 7
  SENSITIVE,   // 8
  MULTIPLETS,  // 9 (with the ordering of the rows before it, and the continuum set aside)
  RANGE,       // 10
  CRITERION,   // the detection criterion
  STAGES,
};
constexpr const char* STAGE_NAMES[STAGES] = {"1 resolve the line width",
                                             "2 fit to the library",
                                             "3 scan",
                                             "4 make rows",
                                             "5 merge",
                                             "6 re-analyse",
                                             "7 separate maxima",
                                             "8 sensitive scan",
                                             "9 multiplets",
                                             "10 range",
                                             "detection criterion"};

double microseconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), middle, v.end());
  return *middle;
}

// One search as find_peak_list runs it when one summing factor suffices (every HPGe spectrum),
// each stage timed into `times`.
PeakList staged_search(morvex::Library& lib, const morvex::io::SpectrumRecord& record,
                       const PeakListOptions& options, double* times) {
  auto t = Clock::now();
  const auto lap = [&](Stage s) {
    const auto now = Clock::now();
    times[s] = microseconds(t, now);
    t = now;
  };
  EarlierFits full;
  full.given = options.fitted;
  SearchSettings settings = match_resolution(lib, record, options, &full);
  lap(RESOLVE);
  PeakList list;
  list.input_channels = static_cast<int64_t>(record.counts.size());
  list.live_time_s = record.live_time_s;
  list.calibration = record.energy_calibration;
  const bool measured_here = settings.rebin == 1 && !full.full.counts.empty();
  morvex::io::LibrarySpectrum fitted =
      measured_here ? std::move(full.full)
                    : fit_for_search(record, settings.rebin, options.offset, full.given);
  lib.send_spectrum(fitted.counts);
  const auto filled = static_cast<int32_t>(std::max<int64_t>(fitted.filled_channels, 1));
  set_scan_range(settings, filled);
  const SearchContext context{record,          settings, {settings.rebin, options.offset},
                              fitted.counts,   filled,   list.live_time_s,
                              list.calibration};
  lap(FIT);
  Scan scan = scan_spectrum(lib, context, measured_here && full.scan ? &*full.scan : nullptr);
  lap(SCAN);
  MadeRows made = make_rows(context, scan.entries);
  lap(MAKE_ROWS);
  list.rejected = std::move(made.rejected);
  std::vector<RejectedEntry> merged;
  std::vector<PeakRow> lines = merge_rows(std::move(made.rows), merged);
  lap(MERGE);
  reanalyse_rows(lib, *scan.table, context, lines);
  lap(REANALYSE);
  const size_t lines_before = lines.size();
  std::vector<TaggedRow> tagged = tag_rows(std::move(lines));
  if (settings.detector_fwhm_ch < SUMMED_ABOVE) split_separate_maxima(context, tagged);
  lap(SEPARATE);
  if (settings.detector_fwhm_ch < SUMMED_ABOVE)
    add_sensitive_rows(lib, *scan.table, context, tagged);
  lap(SENSITIVE);
  lines = order_rows(std::move(tagged), lines_before, merged);
  auto set_aside = settle_multiplets(context, lines);
  set_aside_continuum(context, lines, set_aside);
  lap(MULTIPLETS);
  keep_range(list, std::move(lines), set_aside, std::move(merged), -1e300, 1e300);
  lap(RANGE);
  apply_detection_criterion(list, options.detection_sigma);
  lap(CRITERION);
  return list;
}

bool same_rows(const PeakList& a, const PeakList& b) {
  if (a.rows.size() != b.rows.size() || a.rejected.size() != b.rejected.size()) return false;
  for (size_t i = 0; i < a.rows.size(); ++i) {
    const PeakRow& x = a.rows[i];
    const PeakRow& y = b.rows[i];
    if (std::memcmp(&x.centroid_ch, &y.centroid_ch, sizeof(double)) != 0 ||
        std::memcmp(&x.net_area_counts, &y.net_area_counts, sizeof(double)) != 0 ||
        std::memcmp(&x.fwhm_ch, &y.fwhm_ch, sizeof(double)) != 0 || x.left_ch != y.left_ch ||
        x.right_ch != y.right_ch)
      return false;
  }
  return true;
}

struct Spectrum {
  std::string name;
  morvex::io::SpectrumRecord record;
};

void run(const Spectrum& s, int rounds) {
  auto lib = std::make_unique<morvex::Library>();
  PeakListOptions options;
  // The tool's own fit, as `morvex peaks` hands it to the peak list.
  const morvex::io::LibrarySpectrum host_fit = morvex::io::fit_to_library(s.record, {});
  options.fitted = &host_fit;
  // The summed peak list (`morvex peaks --no-fit`): the stages below end before the shape fit.
  options.fit = false;
  double times[STAGES] = {};
  const PeakList whole = find_peak_list(*lib, s.record, options);
  if (!narrower_searches(s.record, whole.settings).empty()) {
    std::printf("%s: searched at several summing factors; the stages of one search are not it\n",
                s.name.c_str());
    return;
  }
  const PeakList staged = staged_search(*lib, s.record, options, times);
  std::printf("\n%s: %zu rows, %zu rejected, rebin %lld, filter %d; staged run %s find_peak_list\n",
              s.name.c_str(), whole.rows.size(), whole.rejected.size(),
              static_cast<long long>(whole.settings.rebin), whole.settings.filter,
              same_rows(whole, staged) ? "matches" : "DIFFERS FROM");
  if (!same_rows(whole, staged)) std::exit(3);

  // The bare scan of `morvex peaks --raw`: the library's default parameters over the host's fit.
  const morvex::PeakSearchParams raw{2.0, 8.0, 8183.0, 4090.0, 4.0};
  auto raw_table = morvex::PeakTableStorage::for_scan(raw);
  std::vector<std::vector<double>> stage_times(STAGES);
  std::vector<double> whole_times, hints_times, bare_times, sum_times;
  for (int r = 0; r < rounds; ++r) {
    staged_search(*lib, s.record, options, times);
    double sum = 0.0;
    for (size_t k = 0; k < STAGES; ++k) {
      stage_times[k].push_back(times[k]);
      sum += times[k];
    }
    sum_times.push_back(sum);
    auto t0 = Clock::now();
    PeakList list = find_peak_list(*lib, s.record, options);
    auto t1 = Clock::now();
    identify_peaks(list, line_library());
    auto t2 = Clock::now();
    whole_times.push_back(microseconds(t0, t1));
    hints_times.push_back(microseconds(t1, t2));
    t0 = Clock::now();
    lib->send_spectrum(host_fit.counts);
    lib->peak(raw, raw_table.table());
    t1 = Clock::now();
    bare_times.push_back(microseconds(t0, t1));
  }
  const double total = median(sum_times);
  std::printf("  %-28s %10s %8s\n", "stage (one search)", "median us", "share");
  for (size_t k = 0; k < STAGES; ++k) {
    const double m = median(stage_times[k]);
    std::printf("  %-28s %10.2f %7.1f%%\n", STAGE_NAMES[k], m, 100.0 * m / total);
  }
  const double whole_us = median(whole_times);
  const double bare_us = median(bare_times);
  std::printf("  %-28s %10.2f\n", "sum of the stages", total);
  std::printf("  %-28s %10.2f\n", "find_peak_list", whole_us);
  std::printf("  %-28s %10.2f\n", "nuclide hints (tool)", median(hints_times));
  std::printf("  %-28s %10.2f\n", "bare scan (send + peak)", bare_us);
  std::printf("  find_peak_list / bare scan: %.2f (medians of %d alternating rounds)\n",
              whole_us / bare_us, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2000;
  const char* from_environment = std::getenv("MORVEXCALC_SPECTRA_DIR");
  std::string folder =
      from_environment != nullptr ? from_environment : MORVEXCALC_BENCH_SPECTRA_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--spectra-dir" && i + 1 < argc) {
      folder = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--spectra-dir DIR]\n", argv[0]);
      return 2;
    }
  }
  std::vector<Spectrum> spectra;
  {
    Spectrum s{"seeded HPGe-like, 8192 channels", {}};
    for (const int32_t c :
         morvex::reference::realistic_spectrum(morvex::reference::SpectrumKind::Hpge, 2026))
      s.record.counts.push_back(static_cast<double>(c));
    s.record.live_time_s = 3600.0;
    s.record.energy_calibration = {0.5, 0.2};
    spectra.push_back(std::move(s));
  }
  const std::string measured = folder + "/Mendocino_07-10-13_Acq-10-10-13.Spe";
  try {
    morvex::io::SpectrumFile f = morvex::io::read_spectrum_file(measured);
    spectra.push_back({"measured HPGe (Mendocino), 8192 channels", std::move(f.spectra.at(0))});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "measured spectrum left out: %s\n", e.what());
  }
  for (const Spectrum& s : spectra) run(s, rounds);
  return 0;
}
