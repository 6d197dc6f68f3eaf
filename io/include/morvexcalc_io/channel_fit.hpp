// Fitting a spectrum as read into the library's 8192 signed 32-bit channels.
//
// The rules, which the tool states in its --help:
// - A spectrum of at most 8192 channels fills the low channels; the rest stay 0.
// - A longer one is cut to 8192 channels only by choice: `offset` skips that many channels,
//   `rebin` sums that many neighbours into one. With rebin 0 (automatic) the factor is the
//   smallest that fits what follows the offset into 8192 channels, with a warning when it is
//   above 1. Channels that still do not fit are dropped with a warning.
// - Counts that are not integers are rounded to the nearest (halves away from zero), after
//   rebinning; counts outside the signed 32-bit range are clamped to it. Each gives a warning
//   with the number of channels concerned.
// - The energy calibration follows: channel k stands for the centre of the input channels it
//   sums.
#ifndef MORVEXCALC_IO_CHANNEL_FIT_HPP
#define MORVEXCALC_IO_CHANNEL_FIT_HPP

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvexcalc/channel_store.hpp"
#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::io {

// The library's channel count is the core's; named here in 64 bits, the width of the readers'
// channel arithmetic, so that sums of input channels never wrap.
inline constexpr int64_t LIBRARY_CHANNELS = SPC_CHANNELS;

struct ChannelFitOptions {
  int64_t rebin = 0;   // channels summed into one; 0 chooses the smallest factor that fits
  int64_t offset = 0;  // input channels skipped before the first library channel
};

struct LibrarySpectrum {
  std::vector<int32_t> counts;             // LIBRARY_CHANNELS entries
  std::vector<double> energy_calibration;  // keV per library channel; empty when none
  int64_t rebin = 1;
  int64_t offset = 0;
  int64_t input_channels = 0;   // channels in the record
  int64_t filled_channels = 0;  // library channels that hold input data
  std::vector<std::string> warnings;
};

// Throws std::invalid_argument for a negative rebin or offset, an offset at or past the end of
// the spectrum, or a count that is not a number.
LibrarySpectrum fit_to_library(const SpectrumRecord& record, const ChannelFitOptions& options);

// Whether every count is a finite number (no NaN, no infinity): the peak list refuses any
// other spectrum. Two counts per instruction where the processor has SSE2.
bool counts_are_finite(std::span<const double> counts) noexcept;

// The calibration c(x) re-expressed in k with x = a + b k.
std::vector<double> substitute_channel(const std::vector<double>& calibration, double a, double b);

// The channel in 0..last whose energy is nearest to energy_kev, for a calibration that rises
// over that range; nullopt when there is no calibration, it does not rise, or the energy lies
// outside the range.
std::optional<int32_t> channel_of_energy(const std::vector<double>& calibration, double energy_kev,
                                         int32_t last = 8191);

}  // namespace morvex::io

#endif
