// Reproducible synthetic spectra for the equivalence tests and the benchmarks. Everything comes
// from one small generator (splitmix64) seeded explicitly, so a seed names a spectrum: the same
// seed gives the same counts on every run of the same build.
#ifndef MORVEXCALC_TESTS_REFERENCE_SYNTHETIC_SPECTRA_HPP
#define MORVEXCALC_TESTS_REFERENCE_SYNTHETIC_SPECTRA_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace morvex::reference {

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t next();
  double uniform();                         // [0, 1)
  int64_t between(int64_t lo, int64_t hi);  // lo..hi inclusive
  int32_t poisson(double mean);             // Knuth below 40, rounded normal above

 private:
  uint64_t state_;
};

enum class SpectrumKind {
  Hpge,         // ~20 narrow lines (FWHM 2..4 channels) on a falling continuum
  Nai,          // a few broad lines (FWHM tens to hundreds of channels) on a high continuum
  LowCount,     // background of a few counts per channel and two weak lines
  Adversarial,  // a dense comb of lines: most channels are significant, many peaks analysed
};

inline constexpr SpectrumKind ALL_SPECTRUM_KINDS[] = {
    SpectrumKind::Hpge, SpectrumKind::Nai, SpectrumKind::LowCount, SpectrumKind::Adversarial};

std::string spectrum_kind_name(SpectrumKind kind);

// 8192 channels of Poisson counts with the shape of `kind`.
std::vector<int32_t> realistic_spectrum(SpectrumKind kind, uint64_t seed);

// Spectra that probe arithmetic corners rather than physics: full-range random words, large
// counts near the 32-bit limits of the weights, negative counts, alternating spikes, plateaus.
// `variant` picks the shape (any value; it is taken modulo the number of shapes).
std::vector<int32_t> adversarial_spectrum(uint64_t variant, uint64_t seed);
inline constexpr uint64_t ADVERSARIAL_VARIANTS = 8;

}  // namespace morvex::reference

#endif
