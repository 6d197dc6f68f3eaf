// The channel store: the input spectrum and the calculated spectrum.
#ifndef MORVEXCALC_CHANNEL_STORE_HPP
#define MORVEXCALC_CHANNEL_STORE_HPP

#include <array>
#include <cstdint>

namespace morvex {

inline constexpr int32_t SPC_CHANNELS = 8192;

// `spc` is written only by the host; `calcspc` only by smoothing and the derivative search.
// A channel number outside 0..SPC_CHANNELS-1 reads 0 and a write to it is dropped: the check is
// one unsigned compare, so the accessors stay as cheap as a plain index.
struct ChannelStore {
  std::array<int32_t, SPC_CHANNELS> spc{};
  std::array<int32_t, SPC_CHANNELS> calcspc{};

  static constexpr bool contains(int64_t ch) noexcept {
    return static_cast<uint64_t>(ch) < static_cast<uint64_t>(SPC_CHANNELS);
  }
  constexpr int32_t read(int64_t ch) const noexcept {
    return contains(ch) ? spc[static_cast<std::size_t>(ch)] : 0;
  }
  constexpr void write(int64_t ch, int32_t value) noexcept {
    if (contains(ch)) spc[static_cast<std::size_t>(ch)] = value;
  }
  constexpr int32_t read_calculated(int64_t ch) const noexcept {
    return contains(ch) ? calcspc[static_cast<std::size_t>(ch)] : 0;
  }
  constexpr void write_calculated(int64_t ch, int32_t value) noexcept {
    if (contains(ch)) calcspc[static_cast<std::size_t>(ch)] = value;
  }
};

}  // namespace morvex

#endif
