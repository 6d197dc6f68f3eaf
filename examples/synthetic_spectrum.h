/* Deterministic synthetic 8192-channel spectra: three Gaussian lines on a falling continuum, with
 * Poisson noise from a fixed-seed generator, so every run and every platform sees the same
 * counts. Variant 0 is the examples' bundled spectrum; other variants move the lines, scale their
 * areas and draw other noise, for hosts that need many different spectra. */
#ifndef MORVEXCALC_EXAMPLES_SYNTHETIC_SPECTRUM_H
#define MORVEXCALC_EXAMPLES_SYNTHETIC_SPECTRUM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Lines in every synthetic spectrum. */
#define SYNTHETIC_LINES 3

/** Fills counts[0..8191] with the bundled spectrum (variant 0). */
void synthetic_spectrum(int32_t* counts);

/** Fills counts[0..8191] with one variant. Safe to call from several threads at once. */
void synthetic_spectrum_variant(int32_t* counts, uint32_t variant);

/** The channels at which the lines of a variant are centred, lowest first. */
void synthetic_line_centres(uint32_t variant, double centres[SYNTHETIC_LINES]);

#ifdef __cplusplus
}
#endif

#endif
