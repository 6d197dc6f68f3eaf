// Writes the seed corpus: one input per documented example family, spelled with CallWriter so
// that each call carries exactly the arguments of the example. Usage: make_export_seeds DIR
// (tests/fuzz_corpus/seeds is generated this way; regressions/ next to it is kept by hand).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exports_harness.hpp"

namespace {

using morvex::fuzz::CallWriter;

// A Gaussian of full width `fwhm` at half maximum: its standard deviation.
double sigma_of_fwhm(double fwhm) {
  return fwhm / (2.0 * std::sqrt(2.0 * std::log(2.0)));
}

std::vector<int32_t> gaussian_run(int32_t from, int32_t to, double base, double height,
                                  double centre, double fwhm) {
  std::vector<int32_t> counts;
  for (int32_t x = from; x <= to; ++x) {
    const double z = (x - centre) / fwhm;
    counts.push_back(static_cast<int32_t>(base + height * std::exp(-4.0 * std::log(2.0) * z * z)));
  }
  return counts;
}

CallWriter smoothing() {
  CallWriter w;
  w.fill_spectrum(1000, {}, 0);
  for (int32_t type : {0, 1}) {
    for (int32_t width : {5, 7, 9}) w.smooth(type, width, 8191).getCalcspc(4000);
  }
  w.fill_spectrum(200, {4000.0, 5000.0, 3.0, 6000.0, 300.0, 1.5}, 7);
  w.smooth(2, 5, 8191).smooth(7, 2, 100).smooth(0, 1, 8191).smooth(0, 9, 20).smooth(1, 8191, 8191);
  w.smooth(0, 5, std::numeric_limits<int32_t>::max()).smooth(2, 3, -5).getCalcspc(8191);
  // The last channels below the upper copy, beyond the reach of a whole-run kernel.
  w.smooth(2, 8189, 16380).smooth(2, 8190, std::numeric_limits<int32_t>::max());
  return w;
}

// Every filter type over counts near the 32-bit limits, over a smooth peak, and with factors
// outside and at the edges of the usual range.
CallWriter filter_extremes() {
  CallWriter w;
  std::vector<int32_t> wild;
  for (int32_t x = 0; x < 255; ++x) wild.push_back(x % 2 == 0 ? 2000000000 : -2000000000);
  w.write_run(3000, wild);
  w.write_run(6000, gaussian_run(6000, 6040, 40.0, 3000000.0, 6020.0, 5.0));
  w.write_run(7000, gaussian_run(7000, 7040, 100.0, 60.0, 7020.0, 4.0));
  for (double type : {0.0, 1.0, 2.0, 3.0, 4.0, 5.0}) {
    for (double factor : {3.0, 1e-300, 1e300, 0.0, -2.0, 0.7}) {
      w.peak({type, 2900.0, 7100.0, 40.0, factor});
    }
  }
  return w;
}

CallWriter zero_area_filter() {
  CallWriter w;
  w.write_run(4000, {100}).comp(4000, 3.0).comp(4001, 0.0);
  w.fill_spectrum(70, {}, 0).comp(10, 3.0).comp(0, 3.0).comp(8191, 3.0).comp(-3, 2.0);
  w.peak({6.0, 0.0, 0.0, 0.0, 0.0}).comp(100, 3.0);
  w.peak({-1.0, 0.0, 10.0, 5.0, 3.0}).comp(100, std::nan(""));
  return w;
}

CallWriter reference_scan(double type, uint8_t nulls) {
  CallWriter w;
  w.fill_spectrum(30,
                  {200.0, 1000.0, sigma_of_fwhm(6.0), 400.0, 500.0, sigma_of_fwhm(8.0), 600.0,
                   2000.0, sigma_of_fwhm(5.0)},
                  0);
  w.peak({type, 100.0, 800.0, 20.0, 3.0}, nulls);
  w.fitans(0).fitans(1).fitans(2);
  w.peak({type, 100.0, 800.0, 1.0, 3.0}).peak({type, 100.0, 800.0, 0.0, 3.0});
  w.peak({type, 800.0, 100.0, 20.0, 3.0}).peak({7.5, 100.0, 800.0, 20.0, 3.0});
  w.peak_find(620).peak_find(640).peak_find(660);
  return w;
}

// Parameter blocks at the edges: a null block, max_peaks at INT32_MAX, a range wholly below the
// spectrum, and the ends of the spectrum with every filter type.
CallWriter scan_limits() {
  CallWriter w;
  w.fill_spectrum(30, {3.0, 900.0, 1.5, 8188.0, 900.0, 1.5}, 3);
  w.peak({2.0, 100.0, 800.0, 20.0, 3.0}, 0x01);
  w.peak({2.0, 0.0, 8191.0, 2147483647.0, 3.0});
  w.peak({0.0, -100.0, -50.0, 5.0, 3.0}).peak({1.0, 8000.0, 9000.0, 5.0, 0.0});
  for (double type : {0.0, 1.0, 3.0, 4.0, 5.0, -0.5, 5.9}) w.peak({type, -20.0, 8210.0, 9.0, 2.0});
  w.comp_fwhm(1e20, 100, {10.0, 40.0, 40.0, 5.0});
  return w;
}

// Four equal peaks, each followed by a sawtooth (rise, rise, level) in a different phase, so that
// whatever the background distance n is, one analysis meets a right window that rises twice and
// then levels off, and another one that rises three times.
CallWriter flank_windows() {
  CallWriter w;
  w.fill_spectrum(30,
                  {1000.0, 1000.0, sigma_of_fwhm(8.0), 2000.0, 1000.0, sigma_of_fwhm(8.0), 3000.0,
                   1000.0, sigma_of_fwhm(8.0), 4000.0, 1000.0, sigma_of_fwhm(8.0)},
                  0);
  for (int32_t k = 0; k < 4; ++k) {
    std::vector<int32_t> saw;
    for (int32_t x = 0; x < 32; ++x) saw.push_back(30 + (x + k) % 4 - ((x + k) % 4 == 3 ? 1 : 0));
    w.write_run(1000 * (k + 1) + 9, saw);
  }
  w.peak({2.0, 900.0, 4100.0, 10.0, 3.0});
  return w;
}

CallWriter derivative_search() {
  CallWriter w;
  w.fill_spectrum(100, {}, 0).write_run(496, {150, 200, 250, 300, 350, 300, 250, 200, 150});
  w.naipeak(4, 2, 10, 1000).naipeak(4, 5, 10, 1000).naipeak(4, 6, 10, 1000);
  w.naipeak(4, 2, 10, 500).naipeak(4, 2, 10, 501).naipeak(1, 0, 10, 1000);
  w.write_run(507, {160, 180, 160}).naipeak(2, 0, 10, 1000);
  w.naipeak(4, -5, -100, 9000).naipeak(std::numeric_limits<int32_t>::max(), 0, 8000, 8192);
  w.fill_spectrum(-10, {}, 0);
  std::vector<int32_t> valley;
  for (int32_t x = 495; x <= 515; ++x) valley.push_back(-std::abs(x - 505));
  w.write_run(495, valley).naipeak(4, 0, 10, 1000);
  return w;
}

CallWriter width_fit() {
  CallWriter w;
  auto gaussian = [](double w_fwhm) {
    double y[4];
    for (int i = 0; i < 4; ++i) {
      const double d = 99.0 + i - 100.3;
      y[i] = 1000.0 * std::exp(-2.773 * d * d / (w_fwhm * w_fwhm));
    }
    return std::vector<double>(y, y + 4);
  };
  const std::vector<double> narrow = gaussian(3.0);
  const std::vector<double> broad = gaussian(25.0);
  w.comp_fwhm(100.3, 100, {narrow[0], narrow[1], narrow[2], narrow[3]});
  w.comp_fwhm(100.3, 100, {broad[0], broad[1], broad[2], broad[3]});
  w.comp_fwhm(100.0, 100, {0.0, 0.0, 0.0, 0.0}).comp_fwhm(100.0, 100, {5.0, 4.0, 4.0, 5.0});
  w.comp_fwhm(100.0, 100, {1.0, 1.0, 1.0, 1.0}).comp_fwhm(100.0, 100, {-5.0, 40.0, 40.0, 5.0});
  w.comp_fwhm(std::nan(""), 100, {10.0, 40.0, 40.0, 5.0}, 0x05);
  return w;
}

CallWriter region_of_interest() {
  CallWriter w;
  w.fill_spectrum(100, {}, 0).write_run(960, gaussian_run(960, 1040, 100.0, 2000.0, 1000.0, 6.0));
  w.aroi(8, 995, 8191).aroi(3, 1000, 8191).aroi(8, 995, 1005).aroi(8, 1000, 1000);
  w.fill_spectrum(50, {}, 0).aroi(8, 4000, 8191);
  w.fill_spectrum(0, {}, 0).aroi(8, 4000, 8191).aroi(-8, 10, 8191);
  w.fill_spectrum(100, {3000.0, 2000.0, sigma_of_fwhm(150.0)}, 0).aroi(8, 3000, 8191);
  w.aroi(1 << 16, 3000, 8191, 0x21).aroi(8, std::numeric_limits<int32_t>::max(), 11);
  return w;
}

CallWriter centroids() {
  CallWriter w;
  for (int32_t type : {0, 1, 2, 3, 4, 100, -1}) {
    w.peakfch(type, 100, {10, 40, 100, 80, 30, 5});
    w.peakfch(type, 100, {0, 5, 10, 10, 5, 0});
    w.peakfch(type, 100, {5, 30, 100, 30, 5, 0});
    w.peakfch(type, 100, {0, 0, 0, 0, 0, 0});
    w.peakfch(type, 100, {1, -3, 7, 2, -9, 4});
  }
  return w;
}

CallWriter polynomial_fit() {
  CallWriter w;
  std::vector<double> x;
  std::vector<double> y;
  for (int i = 1; i <= 8; ++i) {
    x.push_back(i);
    y.push_back(3.0 + 2.0 * i - 0.5 * i * i);
  }
  w.fitdim(x, y, 8, 2);
  for (int32_t k = 0; k <= 4; ++k) w.fitans(k);
  w.fitdim({1.0, 2.0, 3.0}, {4.0, 5.0, 9.0}, 3, 0).fitans(0);
  w.fitdim({1.0, 2.0, 3.0}, {4.0, 5.0, 9.0}, 3, 1).fitans(0).fitans(1);
  w.fitdim({1.0, 2.0, 3.0, 4.0, 5.0}, {1.0, 8.0, 27.0, 64.0, 125.0}, 5, 3).fitans(3);
  w.fitdim({1.0, 2.0}, {1.0, 2.0}, 2, 15).fitans(16).fitans(17).fitans(-1);
  w.fitdim({1.0}, {1.0}, 1, 16).fitdim({1.0}, {1.0}, 1, -1).fitdim({}, {}, 0, 3).fitans(0);
  w.fitdim({1.0}, {1.0}, std::numeric_limits<int32_t>::max(), 2, 0x03).fitans(0);
  return w;
}

CallWriter log_fit() {
  CallWriter w;
  w.fitLOG({0.5, 10.0, 100.0}, 5, 3).fitans(0).fitans(1).fitans(2);
  w.fitLOG({1.0, -3.0, 1000.0, 10.0}, 0, 4).fitans(0).fitans(1);
  std::vector<double> decade;
  for (int i = 0; i < 10; ++i) decade.push_back(std::pow(10.0, 0.5 + 0.1 * i));
  w.fitLOG(decade, 0, 10).fitans(0).fitans(1);
  w.fitLOG({3.0, 30.0}, 100, 5000).fitLOG({2.0}, 7, 1).fitans(0);
  w.fitLOG({2.0, 4.0}, std::numeric_limits<int32_t>::max() - 1, 2).fitans(1);
  w.fitLOG({}, -5, 3, 0x01).fitLOG({1.0}, 0, -7).fitans(0);
  return w;
}

CallWriter channel_store() {
  CallWriter w;
  for (int32_t ch : {0, 8191, -1, 8192, std::numeric_limits<int32_t>::min()}) {
    w.sendspc(ch, std::numeric_limits<int32_t>::min()).gch(ch).getspc(ch).getCalcspc(ch);
    w.sendspc(ch, std::numeric_limits<int32_t>::max()).gch(ch);
  }
  w.smooth(2, 5, 8191).getCalcspc(8191).sendspc(8191, 1).getCalcspc(8191);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  std::filesystem::create_directories(dir);
  const std::pair<const char*, CallWriter> seeds[] = {
      {"channel_store", channel_store()},
      {"smoothing", smoothing()},
      {"zero_area_filter", zero_area_filter()},
      {"reference_scan_type2", reference_scan(2.0, 0)},
      {"reference_scan_type5", reference_scan(5.0, 0)},
      {"reference_scan_type3_null_arrays", reference_scan(3.0, 0x2a)},
      {"scan_limits", scan_limits()},
      {"flank_windows", flank_windows()},
      {"filter_extremes", filter_extremes()},
      {"derivative_search", derivative_search()},
      {"width_fit", width_fit()},
      {"region_of_interest", region_of_interest()},
      {"centroids", centroids()},
      {"polynomial_fit", polynomial_fit()},
      {"log_fit", log_fit()},
  };
  for (const auto& [name, writer] : seeds) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    const auto& bytes = writer.bytes();
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  std::printf("wrote %zu seeds to %s\n", std::size(seeds), dir.c_str());
  return 0;
}
