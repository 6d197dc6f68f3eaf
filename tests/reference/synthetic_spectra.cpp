#include "reference/synthetic_spectra.hpp"

#include <cmath>
#include <limits>

namespace morvex::reference {

uint64_t SplitMix64::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double SplitMix64::uniform() {
  return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

int64_t SplitMix64::between(int64_t lo, int64_t hi) {
  const auto span = static_cast<uint64_t>(hi - lo) + 1;
  return lo + static_cast<int64_t>(span == 0 ? next() : next() % span);
}

int32_t SplitMix64::poisson(double mean) {
  if (mean <= 0.0) return 0;
  if (mean < 40.0) {
    const double limit = std::exp(-mean);
    int32_t k = 0;
    double product = uniform();
    while (product > limit) {
      ++k;
      product *= uniform();
    }
    return k;
  }
  // Box-Muller; a normal of the same mean and variance is close enough for spectra this large.
  const double u1 = 1.0 - uniform();
  const double u2 = uniform();
  const double normal = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  const double value = std::round(mean + std::sqrt(mean) * normal);
  return value < 0.0 ? 0 : static_cast<int32_t>(std::min(value, 2.0e9));
}

std::string spectrum_kind_name(SpectrumKind kind) {
  switch (kind) {
    case SpectrumKind::Hpge: return "hpge";
    case SpectrumKind::Nai: return "nai";
    case SpectrumKind::LowCount: return "lowcount";
    case SpectrumKind::Adversarial: return "adversarial";
  }
  return "unknown";
}

namespace {

constexpr int32_t CHANNELS = 8192;

double gaussian(double x, double centre, double fwhm) {
  const double d = (x - centre) / fwhm;
  return std::exp(-2.772588722239781 * d * d);
}

struct Line {
  double centre;
  double fwhm;
  double height;
};

std::vector<int32_t> sample(SplitMix64& rng, const std::vector<double>& means) {
  std::vector<int32_t> counts(means.size());
  for (std::size_t i = 0; i < means.size(); ++i) counts[i] = rng.poisson(means[i]);
  return counts;
}

std::vector<double> continuum(double scale, double decay, double floor) {
  std::vector<double> means(CHANNELS);
  for (int32_t x = 0; x < CHANNELS; ++x) {
    means[static_cast<std::size_t>(x)] = scale * std::exp(-x / decay) + floor;
  }
  return means;
}

void add_lines(std::vector<double>& means, const std::vector<Line>& lines) {
  for (const Line& line : lines) {
    const auto lo = static_cast<int32_t>(std::max(0.0, line.centre - 6.0 * line.fwhm));
    const auto hi = static_cast<int32_t>(std::min(CHANNELS - 1.0, line.centre + 6.0 * line.fwhm));
    for (int32_t x = lo; x <= hi; ++x) {
      means[static_cast<std::size_t>(x)] += line.height * gaussian(x, line.centre, line.fwhm);
    }
  }
}

}  // namespace

std::vector<int32_t> realistic_spectrum(SpectrumKind kind, uint64_t seed) {
  SplitMix64 rng(seed);
  std::vector<double> means;
  std::vector<Line> lines;
  switch (kind) {
    case SpectrumKind::Hpge: {
      means = continuum(3000.0, 1800.0, 40.0);
      for (int i = 0; i < 20; ++i) {
        const double centre = 150.0 + 7800.0 * rng.uniform();
        const double fwhm = 2.0 + 2.0 * std::sqrt(centre / 8192.0);
        lines.push_back({centre, fwhm, 200.0 + 20000.0 * rng.uniform() * rng.uniform()});
      }
      break;
    }
    case SpectrumKind::Nai: {
      means = continuum(20000.0, 1200.0, 300.0);
      for (int i = 0; i < 4; ++i) {
        const double centre = 800.0 + 6500.0 * rng.uniform();
        const double fwhm = 0.07 * centre * std::sqrt(2000.0 / centre);
        lines.push_back({centre, fwhm, 2000.0 + 30000.0 * rng.uniform()});
      }
      break;
    }
    case SpectrumKind::LowCount: {
      means = continuum(4.0, 3000.0, 0.5);
      lines.push_back({1000.0 + 5000.0 * rng.uniform(), 3.0, 12.0});
      lines.push_back({1000.0 + 5000.0 * rng.uniform(), 3.0, 6.0});
      break;
    }
    case SpectrumKind::Adversarial: {
      // A line every five channels: with the 13-channel filters about three channels in five
      // respond below the threshold, so the scan analyses a peak every few channels.
      means = continuum(0.0, 1.0, 100.0);
      for (int32_t c = 2; c < CHANNELS; c += 5) {
        lines.push_back({static_cast<double>(c), 1.2, 2000.0 + 4000.0 * rng.uniform()});
      }
      break;
    }
  }
  add_lines(means, lines);
  return sample(rng, means);
}

std::vector<int32_t> adversarial_spectrum(uint64_t variant, uint64_t seed) {
  SplitMix64 rng(seed);
  std::vector<int32_t> counts(CHANNELS);
  constexpr int32_t lo32 = std::numeric_limits<int32_t>::min();
  constexpr int32_t hi32 = std::numeric_limits<int32_t>::max();
  for (int32_t x = 0; x < CHANNELS; ++x) {
    int64_t value = 0;
    switch (variant % ADVERSARIAL_VARIANTS) {
      case 0: value = rng.between(lo32, hi32); break;            // any word
      case 1: value = rng.between(2'600'000, 2'900'000); break;  // 784 x count wraps
      case 2: value = rng.between(-1000, 1000); break;           // negative counts
      case 3: value = (x % 2 == 0) ? rng.between(0, 5) : rng.between(0, 100000); break;
      case 4: value = (x / 37) % 3 == 0 ? 5000 : 5000 + (x % 37); break;  // plateaus, ramps
      case 5: value = rng.between(6'000'000, 9'000'000); break;           // type-0 sums wrap
      case 6: value = rng.uniform() < 0.01 ? rng.between(1, 1'000'000) : 0; break;  // sparse
      case 7: value = rng.between(16'777'000, 16'778'000); break;  // float-rounded maxima
    }
    counts[static_cast<std::size_t>(x)] = static_cast<int32_t>(value);
  }
  return counts;
}

}  // namespace morvex::reference
