/**
 * @file morvexcalc/channel_store.hpp
 * @brief The channel store: the input spectrum and the calculated spectrum.
 */
#ifndef MORVEXCALC_CHANNEL_STORE_HPP
#define MORVEXCALC_CHANNEL_STORE_HPP

#include <array>
#include <cstdint>

namespace morvex {

/// Channels in each spectrum, numbered 0 to 8191.
inline constexpr int32_t SPC_CHANNELS = 8192;

/// The two spectra of an instance, @ref spc and @ref calcspc.
///
/// `spc` is written only by the host; `calcspc` only by smoothing and the derivative search.
/// A channel number outside 0..SPC_CHANNELS-1 reads 0 and a write to it is dropped: the check is
/// one unsigned compare, so the accessors stay as cheap as a plain index.
struct ChannelStore {
  std::array<int32_t, SPC_CHANNELS> spc{};      ///< the input spectrum, as the host sent it
  std::array<int32_t, SPC_CHANNELS> calcspc{};  ///< the calculated spectrum

  /// Whether @p ch is a channel of the spectra, 0..8191.
  static constexpr bool contains(int64_t ch) noexcept {
    return static_cast<uint64_t>(ch) < static_cast<uint64_t>(SPC_CHANNELS);
  }
  /// Channel @p ch of the input spectrum; 0 outside the spectrum.
  constexpr int32_t read(int64_t ch) const noexcept {
    return contains(ch) ? spc[static_cast<std::size_t>(ch)] : 0;
  }
  /// Writes @p value into channel @p ch of the input spectrum; dropped outside the spectrum.
  constexpr void write(int64_t ch, int32_t value) noexcept {
    if (contains(ch)) spc[static_cast<std::size_t>(ch)] = value;
  }
  /// Channel @p ch of the calculated spectrum; 0 outside the spectrum.
  constexpr int32_t read_calculated(int64_t ch) const noexcept {
    return contains(ch) ? calcspc[static_cast<std::size_t>(ch)] : 0;
  }
  /// Writes @p value into channel @p ch of the calculated spectrum; dropped outside the spectrum.
  constexpr void write_calculated(int64_t ch, int32_t value) noexcept {
    if (contains(ch)) calcspc[static_cast<std::size_t>(ch)] = value;
  }
};

}  // namespace morvex

#endif
