// The byte encoding of the harnesses' inputs: a reader that turns arbitrary bytes into integers
// and doubles biased toward the values that matter (small numbers, the spectrum's ends, the
// 32-bit limits, NaN, infinities, subnormals), and the matching writer that the seed generator
// uses to spell exact values.
#ifndef MORVEXCALC_FUZZ_FUZZ_INPUT_HPP
#define MORVEXCALC_FUZZ_FUZZ_INPUT_HPP

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace morvex::fuzz {

// Tags of an encoded value: the first byte says how the rest is read.
//   0x00..0x5f  the small value 0..95          0x60..0x7f  the small value -1..-32
//   0x80..0x9f  an entry of the special table  0xa0..0xbf  16 bits follow: -4096..61439
//   0xc0..0xff  the full bit pattern follows (4 bytes for an integer, 8 for a double)
// An exhausted input reads as zero bytes, so every value past its end is 0.
inline constexpr uint8_t TAG_LITERAL = 0xff;

inline constexpr int32_t SPECIAL_INTS[] = {
    std::numeric_limits<int32_t>::min(),
    std::numeric_limits<int32_t>::min() + 1,
    -1000000000,
    -65536,
    -8193,
    -8192,
    -8191,
    -100,
    -2,
    2,
    4,
    5,
    7,
    9,
    13,
    4095,
    4096,
    8181,
    8186,
    8190,
    8191,
    8192,
    8193,
    16384,
    65535,
    1 << 20,
    1 << 30,
    1000000000,
    std::numeric_limits<int32_t>::max() - 1,
    std::numeric_limits<int32_t>::max(),
    -559038737,
    1515870810,
};

inline constexpr double SPECIAL_DOUBLES[] = {
    std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    0.0,
    -0.0,
    std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(),
    1e-310,
    std::numeric_limits<double>::min(),
    std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(),
    1e300,
    -1e300,
    0.5,
    -0.5,
    0.9999999999999999,
    1.5,
    2.9,
    5.999999999999999,
    6.0,
    8191.5,
    8192.0,
    2147483647.0,
    2147483647.5,
    2147483648.0,
    -2147483648.0,
    -2147483648.5,
    -2147483649.0,
    4294967296.0,
    1e10,
    3.5,
};

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

  bool exhausted() const noexcept { return pos_ >= size_; }

  uint8_t byte() noexcept { return exhausted() ? uint8_t{0} : data_[pos_++]; }

  uint64_t bits(int bytes) noexcept {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= uint64_t{byte()} << (8 * i);
    return value;
  }

  int32_t int32() noexcept {
    const uint8_t tag = byte();
    if (tag < 0x60) return tag;
    if (tag < 0x80) return 0x5f - tag;
    if (tag < 0xa0) return SPECIAL_INTS[(tag - 0x80u) % std::size(SPECIAL_INTS)];
    if (tag < 0xc0) return static_cast<int32_t>(bits(2)) - 4096;
    return static_cast<int32_t>(static_cast<uint32_t>(bits(4)));
  }

  double real() noexcept {
    const uint8_t tag = byte();
    if (tag < 0x60) return tag;
    if (tag < 0x80) return 0x5f - tag;
    if (tag < 0xa0) return SPECIAL_DOUBLES[(tag - 0x80u) % std::size(SPECIAL_DOUBLES)];
    if (tag < 0xc0) return static_cast<double>(static_cast<int32_t>(bits(2)) - 4096);
    return std::bit_cast<double>(bits(8));
  }

  // Which pointer arguments of a call are null (bit i: argument i). Most calls pass none.
  uint8_t nulls() noexcept {
    if (byte() < 0xe0) return 0;
    return byte();
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Writes values in the encoding FuzzInput reads, always as full bit patterns.
class InputWriter {
 public:
  InputWriter& byte(uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  InputWriter& int32(int32_t value) {
    byte(TAG_LITERAL);
    put(static_cast<uint32_t>(value), 4);
    return *this;
  }
  InputWriter& real(double value) {
    byte(TAG_LITERAL);
    put(std::bit_cast<uint64_t>(value), 8);
    return *this;
  }
  InputWriter& nulls(uint8_t mask) {
    if (mask == 0) return byte(0);
    return byte(0xff).byte(mask);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void put(uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace morvex::fuzz

#endif
