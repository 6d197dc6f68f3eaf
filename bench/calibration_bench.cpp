// Calibration from known lines against the peak list it starts from, on measured spectra read in
// place (MORVEXCALC_SPECTRA_DIR, else ../shared/spectra): the matching's cost is the ratio of
// the two on the same file. Files missing from the folder are left out, saying so.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc_analysis/energies.hpp"

namespace {

using namespace morvex::analysis;

struct Case {
  const char* label;
  const char* file;
  const char* spectrum;  // record name; empty: the first
  std::vector<std::string> sources;
};

const Case CASES[] = {
    {"hpge_mendocino", "Mendocino_07-10-13_Acq-10-10-13.Spe", "", {"K-40", "U-238", "Th-232"}},
    {"hpge_cnf",
     "01122014152731-GT01122014182338-GA37.4963000N-GO122.4633000W.cnf",
     "",
     {"K-40", "U-238", "Th-232"}},
    {"hpge_ba133_a1", "ba133_source_640s_20100317.n42", "A1", {"Ba-133"}},
    {"csi_sgm", "SGM102432.spe", "", {"Ba-133", "Cs-137", "K-40"}},
};

// Returns the record by value, moved out of the local file object so its counts need not be
// copied. An empty name takes the first record. A name that matches none also falls through to the
// first, so a misspelt name in CASES changes which spectrum is measured without a message. The
// file must hold at least one record.
morvex::io::SpectrumRecord record_of(const std::string& path, const std::string& name) {
  morvex::io::SpectrumFile file = morvex::io::read_spectrum_file(path);
  for (morvex::io::SpectrumRecord& r : file.spectra)
    if (name.empty() || r.name == name) return std::move(r);
  return std::move(file.spectra.front());
}

// The Library is built before the timed loop and reused by each iteration, so its construction is
// not part of the measured time. The rows counter holds the count of the last iteration, and
// DoNotOptimize keeps the result in use.
void bm_peak_list(benchmark::State& state, const morvex::io::SpectrumRecord& record) {
  auto lib = std::make_unique<morvex::Library>();
  size_t rows = 0;
  for (auto _ : state) {
    const PeakList list = find_peak_list(*lib, record);
    rows = list.rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// Built like bm_peak_list, with one Library outside the loop, so that the two times can be
// compared. The lines are looked up in main and add nothing to the measured time.
void bm_calibrate(benchmark::State& state, const morvex::io::SpectrumRecord& record,
                  const std::vector<ReferenceLine>& lines) {
  auto lib = std::make_unique<morvex::Library>();
  size_t matched = 0;
  for (auto _ : state) {
    const SpectrumCalibration found = calibrate_spectrum(*lib, record, lines, {});
    matched = found.result.matched.size();
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = static_cast<double>(matched);
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("MORVEXCALC_SPECTRA_DIR");
  const std::string dir = env ? env : "../shared/spectra";
  // The records outlive the registrations that refer to them.
  static std::vector<std::unique_ptr<morvex::io::SpectrumRecord>> records;
  for (const Case& c : CASES) {
    const std::string path = dir + "/" + c.file;
    if (!std::filesystem::exists(path)) {
      std::fprintf(stderr, "calibration_bench: %s not found: left out\n", path.c_str());
      continue;
    }
    // Each record has its own heap allocation, so the pointer taken next stays valid when the
    // vector grows for later cases.
    records.push_back(std::make_unique<morvex::io::SpectrumRecord>(record_of(path, c.spectrum)));
    const morvex::io::SpectrumRecord* record = records.back().get();
    const std::vector<ReferenceLine> lines = lines_of_sources(line_library(), c.sources);
    benchmark::RegisterBenchmark((std::string("calibration/peak_list/") + c.label).c_str(),
                                 [record](benchmark::State& st) { bm_peak_list(st, *record); });
    // The lines are captured by value because the local vector ends with this pass of the loop,
    // before any benchmark runs; the record is captured as a pointer into the static vector.
    benchmark::RegisterBenchmark(
        (std::string("calibration/calibrate/") + c.label).c_str(),
        [record, lines](benchmark::State& st) { bm_calibrate(st, *record, lines); });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
