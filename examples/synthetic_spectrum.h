/* A deterministic synthetic 8192-channel spectrum: three Gaussian lines on a falling continuum,
 * with Poisson noise from a fixed-seed generator, so every run sees the same counts. */
#ifndef MORVEXCALC_EXAMPLES_SYNTHETIC_SPECTRUM_H
#define MORVEXCALC_EXAMPLES_SYNTHETIC_SPECTRUM_H

#include <math.h>
#include <stdint.h>

static uint64_t synthetic_state = 0x9E3779B97F4A7C15ull;

static double synthetic_uniform(void) {
  /* xorshift64*: small, fast and the same on every platform. */
  synthetic_state ^= synthetic_state >> 12;
  synthetic_state ^= synthetic_state << 25;
  synthetic_state ^= synthetic_state >> 27;
  return (double)((synthetic_state * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
}

/* Poisson variate: Knuth's product method for small means, a rounded normal above. */
static int32_t synthetic_poisson(double mean) {
  if (mean < 30.0) {
    const double limit = exp(-mean);
    double product = synthetic_uniform();
    int32_t k = 0;
    while (product > limit) {
      ++k;
      product *= synthetic_uniform();
    }
    return k;
  }
  {
    const double u1 = synthetic_uniform() + 1e-300;
    const double u2 = synthetic_uniform();
    const double normal = sqrt(-2.0 * log(u1)) * cos(6.283185307179586 * u2);
    const double value = floor(mean + sqrt(mean) * normal + 0.5);
    return value < 0.0 ? 0 : (int32_t)value;
  }
}

static double synthetic_line(double x, double centre, double fwhm, double area) {
  const double sigma = fwhm / 2.3548200450309493;
  const double d = (x - centre) / sigma;
  return area / (sigma * 2.5066282746310002) * exp(-0.5 * d * d);
}

/* Fills counts[0..8191]. */
static void synthetic_spectrum(int32_t* counts) {
  int32_t ch;
  synthetic_state = 0x9E3779B97F4A7C15ull;
  for (ch = 0; ch < 8192; ++ch) {
    const double x = (double)ch;
    double mean = 400.0 * exp(-x / 1800.0) + 20.0;
    mean += synthetic_line(x, 1210.0, 6.0, 40000.0);
    mean += synthetic_line(x, 3322.0, 9.0, 25000.0);
    mean += synthetic_line(x, 6005.0, 14.0, 12000.0);
    counts[ch] = synthetic_poisson(mean);
  }
}

#endif
