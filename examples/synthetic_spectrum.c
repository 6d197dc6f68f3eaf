/* The generator of synthetic_spectrum.h. */
#include "synthetic_spectrum.h"

#include <math.h>

static const double LINE_CENTRES[SYNTHETIC_LINES] = {1210.0, 3322.0, 6005.0};
static const double LINE_FWHMS[SYNTHETIC_LINES] = {6.0, 9.0, 14.0};
static const double LINE_AREAS[SYNTHETIC_LINES] = {40000.0, 25000.0, 12000.0};

/* xorshift64*: small, fast and the same on every platform. */
static double uniform(uint64_t* state) {
  *state ^= *state >> 12;
  *state ^= *state << 25;
  *state ^= *state >> 27;
  return (double)((*state * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
}

/* Poisson variate: Knuth's product method for small means, a rounded normal above. */
static int32_t poisson(uint64_t* state, double mean) {
  if (mean < 30.0) {
    const double limit = exp(-mean);
    double product = uniform(state);
    int32_t k = 0;
    while (product > limit) {
      ++k;
      product *= uniform(state);
    }
    return k;
  }
  {
    const double u1 = uniform(state) + 1e-300;
    const double u2 = uniform(state);
    const double normal = sqrt(-2.0 * log(u1)) * cos(6.283185307179586 * u2);
    const double value = floor(mean + sqrt(mean) * normal + 0.5);
    return value < 0.0 ? 0 : (int32_t)value;
  }
}

static double line(double x, double centre, double fwhm, double area) {
  const double sigma = fwhm / 2.3548200450309493;
  const double d = (x - centre) / sigma;
  return area / (sigma * 2.5066282746310002) * exp(-0.5 * d * d);
}

/* Variant v moves every line up by (37 v mod 201) channels and scales its area by 1 + (v mod 7)
 * / 10; variant 0 keeps the bundled lines. */
static double line_shift(uint32_t variant) {
  return (double)((variant * 37u) % 201u);
}

static double area_scale(uint32_t variant) {
  return 1.0 + (double)(variant % 7u) / 10.0;
}

void synthetic_line_centres(uint32_t variant, double centres[SYNTHETIC_LINES]) {
  int i;
  for (i = 0; i < SYNTHETIC_LINES; ++i) centres[i] = LINE_CENTRES[i] + line_shift(variant);
}

void synthetic_spectrum_variant(int32_t* counts, uint32_t variant) {
  uint64_t state = 0x9E3779B97F4A7C15ull ^ ((uint64_t)variant * 0xD1B54A32D192ED03ull);
  double centres[SYNTHETIC_LINES];
  int32_t ch;
  int i;
  synthetic_line_centres(variant, centres);
  for (ch = 0; ch < 8192; ++ch) {
    const double x = (double)ch;
    double mean = 400.0 * exp(-x / 1800.0) + 20.0;
    for (i = 0; i < SYNTHETIC_LINES; ++i) {
      mean += line(x, centres[i], LINE_FWHMS[i], LINE_AREAS[i] * area_scale(variant));
    }
    counts[ch] = poisson(&state, mean);
  }
}

void synthetic_spectrum(int32_t* counts) {
  synthetic_spectrum_variant(counts, 0);
}
