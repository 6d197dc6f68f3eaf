// Writes the golden vectors: seeded calls over all fifteen exports, run on a fresh
// morvex::Library, each written with its results. Run it through the build target
// `golden_vectors` (which writes tests/golden/vectors.txt), review the change as a diff, and
// give it a line in CHANGELOG.md: a changed result is a changed contract.
//
//   make_golden_vectors OUTPUT
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "golden/golden_calls.hpp"
#include "morvexcalc.hpp"
#include "reference/synthetic_spectra.hpp"
#include "support/engines.hpp"

namespace {

using morvex::golden::format_double;
using morvex::reference::SplitMix64;

constexpr int32_t MIN32 = std::numeric_limits<int32_t>::min();
constexpr int32_t MAX32 = std::numeric_limits<int32_t>::max();
const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

std::string d(double v) {
  return format_double(v);
}

// The file being written: named inputs first, then the sessions with their results.
class Writer {
 public:
  void spectrum(const std::string& name, const std::vector<int32_t>& counts) {
    std::string line = "spectrum " + name;
    for (int32_t c : counts) line.append(" ").append(std::to_string(c));
    inputs_ << line << "\n";
    file_.spectra[name] = counts;
  }
  void values(const std::string& name, const std::vector<double>& v) {
    std::string line = "values " + name;
    for (double x : v) line.append(" ").append(d(x));
    inputs_ << line << "\n";
    file_.values[name] = v;
  }

  // A session: `calls` receives a function that runs one call and records it.
  void session(const std::string& name, const std::string& what,
               const std::function<void(std::function<void(const std::string&)>,
                                        morvex::testing::Engine&)>& calls) {
    auto engine = morvex::testing::make_engine(morvex::testing::EngineKind::Library);
    sessions_ << "\n# " << what << "\nsession " << name << "\n";
    calls(
        [&](const std::string& call) {
          sessions_ << call << " = " << morvex::golden::run_call(*engine, file_, call) << "\n";
        },
        *engine);
  }

  void write(const std::string& path) const {
    std::ofstream out(path);
    out << "# Golden vectors of morvexcalc, written by tests/golden/make_golden_vectors.cpp\n"
           "# (build target golden_vectors). The form of each line is described in\n"
           "# tests/golden/golden_calls.hpp. Do not edit by hand.\n"
        << inputs_.str() << sessions_.str();
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  }

 private:
  morvex::golden::GoldenFile file_;
  std::ostringstream inputs_;
  std::ostringstream sessions_;
};

using Run = std::function<void(const std::string&)>;

std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out.append(out.empty() ? "" : " ").append(p);
  return out;
}

std::string i(int64_t v) {
  return std::to_string(v);
}

void store_calls(Run& run) {
  for (int32_t ch : {-1, 0, 1, 8191, 8192, MIN32, MAX32}) {
    run(join({"sendspc", i(ch), i(ch == 0 ? MIN32 : ch == 8191 ? MAX32 : 17)}));
  }
  for (int32_t ch : {-1, 0, 1, 8191, 8192, MIN32, MAX32}) {
    run("gch " + i(ch));
    run("getspc " + i(ch));
    run("getCalcspc " + i(ch));
  }
  run("spc");
  run("calc");
}

void smooth_calls(Run& run) {
  // Every type and window, the persisted window after an unknown type, and the refused widths.
  for (int32_t type : {0, 1, 2}) {
    for (int32_t width : {5, 7, 9}) run(join({"smooth", i(type), i(width), "8191"}));
  }
  for (const auto& [type, width, last] : std::vector<std::tuple<int32_t, int32_t, int32_t>>{
           {3, 5, 8191}, {-1, 9, 8191}, {0, 6, 8191},  {1, 2, 8191},  {0, 1, 8191},
           {2, 0, 8191}, {1, -4, 8191}, {0, 5, 100},   {1, 9, 9},     {2, 9, 4},
           {0, 7, 9000}, {1, 5, -3},    {2, 5, MAX32}, {0, 40, 8191}, {5, 3, 8191},
           {1, 7, 8191}, {2, 25, 8000}, {9, 9, 8191},  {0, 9, 8190},  {2, 2, 8191}}) {
    run(join({"smooth", i(type), i(width), i(last)}));
  }
  for (int32_t ch : {0, 5, 6, 4096, 8185, 8191}) run("getCalcspc " + i(ch));
}

void peak_calls(Run& run, morvex::testing::Engine& e) {
  const auto state = [&] { return e.library()->peak_search_state(); };
  // comp before any scan: type 0 with the centre weight alone.
  run("comp 4000 " + d(3.0));
  for (int32_t type = 0; type <= 5; ++type) {
    run(join({"peak", d(type), d(34), d(8150), d(64), d(3.0)}));
    for (int32_t k : {-1, 0, 1, 2, 17}) run("fitans " + i(k));
  }
  for (double factor : {0.0, -2.0, 1.5, INF, -INF, NaN, 1e300}) {
    run(join({"peak", d(2.0), d(100), d(4000), d(40), d(factor)}));
  }
  for (const auto& p : std::vector<std::vector<double>>{{2.9, 20.7, 8191.9, 10.2, 3.0},
                                                        {-0.5, 0, 8191, 5, 3.0},
                                                        {5.9, -100, 9000, 8, 4.0},
                                                        {6.0, 0, 8191, 20, 3.0},
                                                        {-1.0, 0, 8191, 20, 3.0},
                                                        {NaN, 0, 8191, 20, 3.0},
                                                        {2.0, 500, 400, 20, 3.0},
                                                        {2.0, 0, 8191, 0, 3.0},
                                                        {2.0, 0, 8191, -1, 3.0},
                                                        {2.0, 0, 8191, NaN, 3.0},
                                                        {2.0, 0, 8191, 1e10, 3.0},
                                                        {2.0, 0, 8191, 2147483647.0, 3.0},
                                                        {3.0, NaN, NaN, 20, 3.0},
                                                        {4.0, -INF, INF, 20, 3.0},
                                                        {1.0, 8180, 8191, 20, 0.5}}) {
    run(join({"peak", d(p[0]), d(p[1]), d(p[2]), d(p[3]), d(p[4])}));
  }
  run("peak -");
  // The scan's steps one by one: comp, then peak_find, carrying the state between calls.
  run(join({"peak", d(2.0), d(1000), d(1000), d(0), d(3.0)}));
  for (int32_t ch = 1000; ch < 1400; ch += 7) {
    run("comp " + i(ch) + " " + d(3.0));
    run("peak_find " + i(ch) + " " + i(state().peak_count));
  }
  for (int32_t k : {0, 1, 2}) run("fitans " + i(k));
  for (int32_t ch : {-40, 0, 3, 8190, 8191, 8192, 9000, MIN32, MAX32}) {
    run("comp " + i(ch) + " " + d(2.0));
    run("peak_find " + i(ch) + " " + i(state().peak_count));
  }
}

void peak_find_before_any_scan(Run& run, morvex::testing::Engine& e) {
  for (int32_t ch : {300, 310, 320, 330, 5000}) {
    run("peak_find " + i(ch) + " " + i(e.library()->peak_search_state().peak_count));
  }
  run("comp 300 " + d(1.0));
  run("fitans 0");
}

void naipeak_calls(Run& run) {
  for (const auto& a : std::vector<std::vector<int32_t>>{{10, 3, 0, 8192},
                                                         {4, 1, 34, 8150},
                                                         {20, 5, 100, 7000},
                                                         {2, 0, 0, 8192},
                                                         {1, 0, 0, 8192},
                                                         {0, 0, 0, 8192},
                                                         {-6, 2, 0, 8192},
                                                         {100, 2, 0, 8192},
                                                         {10, -3, 0, 8192},
                                                         {10, 3, -50, 9000},
                                                         {10, 3, 500, 400},
                                                         {10, 3, MIN32, MAX32},
                                                         {7, 2, 8000, 8192},
                                                         {64, 1, 0, 8192},
                                                         {10, MAX32, 0, 8192}}) {
    run(join({"naipeak", i(a[0]), i(a[1]), i(a[2]), i(a[3])}));
  }
}

void aroi_calls(Run& run, const std::vector<int32_t>& counts) {
  // Around the largest counts, which lie on lines, and at the ends.
  std::vector<int32_t> channels = {0, 5, 8186, 8191};
  for (int32_t block = 0; block < 8; ++block) {
    int32_t best = block * 1024 + 20;
    for (int32_t ch = best; ch < block * 1024 + 1004; ++ch) {
      if (counts[static_cast<std::size_t>(ch)] > counts[static_cast<std::size_t>(best)]) best = ch;
    }
    channels.push_back(best);
  }
  for (int32_t ch : channels) {
    for (int32_t window : {8, 4, 16, 3, 0, -8}) run(join({"aroi", i(window), i(ch), "8191"}));
  }
  for (const auto& a : std::vector<std::vector<int32_t>>{{8, 4000, 4100},
                                                         {8, 4000, 3990},
                                                         {8, 4000, 9000},
                                                         {8, 4000, -1},
                                                         {8, -30, 8191},
                                                         {8, 9000, 8191},
                                                         {1000, 4000, 8191},
                                                         {100000, 100, 8191},
                                                         {8, MIN32, MAX32}}) {
    run(join({"aroi", i(a[0]), i(a[1]), i(a[2])}));
  }
}

void centroid_calls(Run& run) {
  SplitMix64 rng(0x601D);
  for (int32_t type = -1; type <= 4; ++type) {
    for (int n = 0; n < 6; ++n) {
      std::string call = "peakfch " + i(type) + " " + i(rng.between(-5, 8200));
      for (int k = 0; k < 6; ++k) call.append(" ").append(i(rng.between(0, 5000)));
      run(call);
    }
  }
  for (const auto& y : std::vector<std::vector<int32_t>>{{0, 0, 0, 0, 0, 0},
                                                         {1, 2, 3, 2, 1, 0},
                                                         {MAX32, MAX32, MAX32, MAX32, MAX32, MAX32},
                                                         {MIN32, MIN32, MIN32, MIN32, MIN32, MIN32},
                                                         {-5, 10, -20, 30, -40, 50},
                                                         {5, 5, 5, 5, 5, 5},
                                                         {0, 0, 100, 0, 0, 0}}) {
    for (int32_t type : {0, 1, 2, 3}) {
      for (int32_t ch : {100, MIN32, MAX32}) {
        std::string call = "peakfch " + i(type) + " " + i(ch);
        for (int32_t v : y) call.append(" ").append(i(v));
        run(call);
      }
    }
  }
  // Width fits: a Gaussian's four values, then the corners.
  for (int n = 0; n < 24; ++n) {
    const double centroid = 100.0 + rng.uniform() * 7000.0;
    const auto ch = static_cast<int32_t>(centroid);
    const double sigma = 0.8 + rng.uniform() * 6.0;
    const double height = 10.0 + rng.uniform() * 1e5;
    std::string call = "comp_fwhm " + d(centroid) + " " + i(ch);
    for (int k = -1; k <= 2; ++k) {
      const double x = ch + k - centroid;
      call.append(" ").append(d(height * std::exp(-x * x / (2.0 * sigma * sigma))));
    }
    run(call);
  }
  for (const auto& c : std::vector<std::vector<double>>{{100.0, 1, 2, 3, 4},
                                                        {100.5, 0, 0, 0, 0},
                                                        {100.5, -1, -2, -3, -4},
                                                        {100.5, NaN, 1, 1, 1},
                                                        {100.5, INF, 1, 1, 1},
                                                        {100.5, 5, 5, 5, 5},
                                                        {NaN, 1, 2, 2, 1},
                                                        {INF, 1, 2, 2, 1},
                                                        {-1e308, 1, 2, 2, 1},
                                                        {100.5, 1e-310, 2e-310, 2e-310, 1e-310},
                                                        {100.5, 1e308, 1.7e308, 1.7e308, 1e308}}) {
    for (int32_t ch : {100, MIN32, MAX32}) {
      run("comp_fwhm " + d(c[0]) + " " + i(ch) + " " + d(c[1]) + " " + d(c[2]) + " " + d(c[3]) +
          " " + d(c[4]));
    }
  }
}

void fit_calls(Run& run) {
  run("fitans 0");  // before any fit
  for (int32_t degree = 0; degree <= 16; ++degree) {
    run("fitdim 40 " + i(degree) + " x40 y40");
    for (int32_t k : {-1, 0, 1, degree, degree + 1, 16, 17}) run("fitans " + i(k));
  }
  run("fitans 3 -");
  run("fitans 99 -");
  for (const auto& a : std::vector<std::string>{
           "fitdim -1 2 x40 y40", "fitdim 0 0 x40 y40", "fitdim 1 0 x40 y40", "fitdim 2 3 x40 y40",
           "fitdim 40 2 - y40", "fitdim 40 2 x40 -", "fitdim 6 1 xsame y40",
           "fitdim 6 2 xcorner ycorner", "fitdim 40 -1 x40 y40", "fitdim 40 15 x40 y40"}) {
    run(a);
    for (int32_t k : {0, 1, 2, 3}) run("fitans " + i(k));
  }
  for (const auto& a : std::vector<std::string>{
           "fitLOG 0 100 decade", "fitLOG 17 100 decade", "fitLOG -50 100 decade",
           "fitLOG 2147483600 40 decade", "fitLOG -2147483648 40 decade", "fitLOG 0 2 decade",
           "fitLOG 0 1 decade", "fitLOG 0 0 decade", "fitLOG 0 -5 decade", "fitLOG 0 8 corner",
           "fitLOG 5 12 below_one", "fitLOG 0 10 -", "fitLOG 3 4000 long", "fitLOG 3 4100 long",
           "fitLOG 3 3999 long"}) {
    run(a);
    for (int32_t k : {0, 1, 2}) run("fitans " + i(k));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_golden_vectors OUTPUT\n";
    return 2;
  }
  using morvex::reference::SpectrumKind;
  Writer w;
  struct Named {
    std::string name;
    std::vector<int32_t> counts;
  };
  std::vector<Named> spectra = {
      {"hpge", morvex::reference::realistic_spectrum(SpectrumKind::Hpge, 11)},
      {"nai", morvex::reference::realistic_spectrum(SpectrumKind::Nai, 12)},
      {"low", morvex::reference::realistic_spectrum(SpectrumKind::LowCount, 13)},
      {"dense", morvex::reference::realistic_spectrum(SpectrumKind::Adversarial, 14)},
  };
  for (uint64_t v = 0; v < morvex::reference::ADVERSARIAL_VARIANTS; ++v) {
    spectra.push_back(
        {"corner" + std::to_string(v), morvex::reference::adversarial_spectrum(v, 100 + v)});
  }
  for (const Named& s : spectra) w.spectrum(s.name, s.counts);

  SplitMix64 rng(0xF17);
  std::vector<double> x40, y40;
  for (int k = 0; k < 40; ++k) {
    x40.push_back(k * 0.25 - 3.0);
    y40.push_back(std::round(rng.uniform() * 2000.0) / 8.0 - 100.0);
  }
  w.values("x40", x40);
  w.values("y40", y40);
  w.values("xsame", {2.0, 2.0, 2.0, 2.0, 2.0, 2.0});
  w.values("xcorner", {0.0, 1e-300, 1e300, -INF, NaN, 5.0});
  w.values("ycorner", {1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
  std::vector<double> decade;
  for (int k = 0; k < 100; ++k) decade.push_back(std::pow(10.0, 0.02 * k) * 250.0);
  w.values("decade", decade);
  w.values("corner", {0.0, -3.0, 0.5, 1.0, NaN, INF, -INF, 1e300});
  // Finite values below 1, which all count as 1, beside ordinary ones.
  w.values("below_one", {0.0, -3.0, 0.5, 0.999, 1.0, 1.5, 40.0, 1e-300, -0.0, 7.0, 0.25, 900.0});
  std::vector<double> long_run;
  for (std::size_t k = 0; k < 4100; ++k) long_run.push_back(spectra[0].counts[k + 34]);
  w.values("long", long_run);

  w.session("store", "Channel store: reads and writes at and beyond both ends, full-range words",
            [](Run run, morvex::testing::Engine&) { store_calls(run); });
  for (const Named& s : spectra) {
    w.session("smooth-" + s.name, "Smoothing of " + s.name + ": each rule, the held window",
              [&](Run run, morvex::testing::Engine&) {
                run("load " + s.name);
                smooth_calls(run);
              });
    w.session("peak-" + s.name, "Peak search of " + s.name + ": scans, refused blocks, steps",
              [&](Run run, morvex::testing::Engine& e) {
                run("load " + s.name);
                peak_calls(run, e);
              });
    w.session("naipeak-" + s.name, "Derivative search of " + s.name,
              [&](Run run, morvex::testing::Engine&) {
                run("load " + s.name);
                naipeak_calls(run);
              });
    w.session("aroi-" + s.name, "Regions of interest in " + s.name,
              [&](Run run, morvex::testing::Engine&) {
                run("load " + s.name);
                aroi_calls(run, s.counts);
              });
  }
  w.session("peak-find-first", "Scan steps before any scan, on the first HPGe-like spectrum",
            [&](Run run, morvex::testing::Engine& e) {
              run("load hpge");
              peak_find_before_any_scan(run, e);
            });
  w.session("centroids", "Centroid estimators and the width fit",
            [](Run run, morvex::testing::Engine&) { centroid_calls(run); });
  w.session("fits", "Polynomial and logarithmic fits, and the coefficients they leave",
            [](Run run, morvex::testing::Engine&) { fit_calls(run); });
  w.session("carried-state", "State carried across routines: a scan's background fit, then fits",
            [](Run run, morvex::testing::Engine& e) {
              run("load nai");
              run("smooth 1 7 8191");
              run("smooth 4 3 8191");
              run(join({"peak", d(2.0), d(34), d(8150), d(64), d(3.0)}));
              run("fitans 0");
              run("fitans 1");
              run("comp 5000 " + d(3.0));
              run("peak_find 5000 " + i(e.library()->peak_search_state().peak_count));
              run("naipeak 10 3 0 8192");
              run("naipeak 2147483647 1 0 8192");
              run("smooth 9 9 8191");
              run("fitdim 40 3 x40 y40");
              run("peak_find 5001 " + i(e.library()->peak_search_state().peak_count));
              run("fitans 3");
            });
  try {
    w.write(argv[1]);
  } catch (const std::exception& err) {
    std::cerr << err.what() << "\n";
    return 1;
  }
  return 0;
}
