// Small binary spectra built in memory, field by field, for the reader tests and the fuzz seeds.
#ifndef MORVEXCALC_IO_TESTS_BINARY_BUILDERS_HPP
#define MORVEXCALC_IO_TESTS_BINARY_BUILDERS_HPP

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace morvex::io::testing {

inline void put_le(std::string& b, size_t at, uint64_t value, size_t bytes) {
  if (b.size() < at + bytes) b.resize(at + bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
inline void put_be(std::string& b, size_t at, uint64_t value, size_t bytes) {
  if (b.size() < at + bytes) b.resize(at + bytes, '\0');
  for (size_t i = 0; i < bytes; ++i)
    b[at + i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xff);
}
inline void put_text(std::string& b, size_t at, const std::string& text) {
  if (b.size() < at + text.size()) b.resize(at + text.size(), '\0');
  b.replace(at, text.size(), text);
}

// ORTEC .Chn with a -102 trailer: real 10 s, live 8 s, 14 Mar 2024 09:26:53.
inline std::string chn_bytes(const std::vector<uint32_t>& counts, bool trailer = true) {
  std::string b;
  put_le(b, 0, 0xffff, 2);
  put_le(b, 2, 1, 2);
  put_le(b, 4, 1, 2);
  put_text(b, 6, "53");
  put_le(b, 8, 500, 4);  // 20 ms ticks
  put_le(b, 12, 400, 4);
  put_text(b, 16, "14MAR241");
  put_text(b, 24, "0926");
  put_le(b, 28, 0, 2);
  put_le(b, 30, counts.size(), 2);
  for (size_t i = 0; i < counts.size(); ++i) put_le(b, 32 + 4 * i, counts[i], 4);
  if (trailer) {
    const size_t t = 32 + 4 * counts.size();
    put_le(b, t, static_cast<uint16_t>(-102), 2);
    put_le(b, t + 4, std::bit_cast<uint32_t>(1.5f), 4);
    put_le(b, t + 8, std::bit_cast<uint32_t>(0.25f), 4);
    put_le(b, t + 12, std::bit_cast<uint32_t>(0.0f), 4);
    put_le(b, t + 256, 5, 1);
    put_text(b, t + 257, "HPGe1");
    put_le(b, t + 320, 6, 1);
    put_text(b, t + 321, "Sample");
    b.resize(t + 512, '\0');
  }
  return b;
}

// RadWare gf3 .spe in either byte order.
inline std::string radware_bytes(const std::vector<float>& counts, bool big_endian) {
  std::string b;
  auto put = [&](size_t at, uint32_t v) { big_endian ? put_be(b, at, v, 4) : put_le(b, at, v, 4); };
  put(0, 24);
  put_text(b, 4, "testspec");
  put(12, static_cast<uint32_t>(counts.size()));
  put(16, 1);
  put(20, 1);
  put(24, 1);
  put(28, 24);
  put(32, static_cast<uint32_t>(4 * counts.size()));
  for (size_t i = 0; i < counts.size(); ++i) put(36 + 4 * i, std::bit_cast<uint32_t>(counts[i]));
  put(36 + 4 * counts.size(), static_cast<uint32_t>(4 * counts.size()));
  return b;
}

// PDP-11 single: an IEEE single times 4 with its 16-bit halves swapped.
inline uint32_t pdp11(float value) {
  const uint32_t ieee = std::bit_cast<uint32_t>(value * 4.0f);
  return (ieee >> 16) | (ieee << 16);
}

// Canberra .CNF with the three blocks the reader uses; 256 channels.
inline std::string cnf_bytes(const std::vector<uint32_t>& counts256) {
  std::string b(0x1000 + 0x200 + 4 * 256, '\0');
  const size_t acq = 0x400;
  const size_t sample = 0x800;
  const size_t data = 0x1000;
  auto descriptor = [&](size_t index, uint32_t id, size_t offset) {
    put_le(b, 0x70 + 0x30 * index, id, 4);
    put_le(b, 0x70 + 0x30 * index + 10, offset, 4);
    put_le(b, offset, id, 4);
  };
  descriptor(0, 0x00012000, acq);
  descriptor(1, 0x00012001, sample);
  descriptor(2, 0x00012005, data);
  const size_t o1 = 0x100;
  const size_t o2 = 0x200;
  put_le(b, acq + 0x22, o1, 2);
  put_le(b, acq + 0x24, o2, 2);
  put_text(b, acq + 0x30 + 0x80, "PHA+");
  put_le(b, acq + 0x30 + 0x8a, 1, 1);  // 1 x 256 channels
  put_le(b, acq + 0x30 + o1 + 0x44, pdp11(-0.5f), 4);
  put_le(b, acq + 0x30 + o1 + 0x48, pdp11(0.75f), 4);
  // 2014-01-12T15:12:28 in 100 ns ticks since 1858-11-17; durations negated.
  const uint64_t start = (uint64_t{1389539548} + 3506716800ULL) * 10000000ULL;
  put_le(b, acq + 0x30 + o2 + 1, start, 8);
  put_le(b, acq + 0x30 + o2 + 9, ~uint64_t{8495100000} + 1, 8);   // 849.51 s
  put_le(b, acq + 0x30 + o2 + 17, ~uint64_t{8414200000} + 1, 8);  // 841.42 s
  put_text(b, sample + 0x30, "Beach sample");
  for (size_t i = 0; i < 256; ++i) put_le(b, data + 0x200 + 4 * i, counts256[i], 4);
  return b;
}

// ORTEC .Spc: header record 1, acquisition record 2, sample and detector descriptions 3 and 4,
// calibration record 5, counts from record 6 (32-bit integers, or reals when real is set), and
// a last record. Real 905.5 s, live 900.25 s, started 14 Mar 2024 09:26:53, calibration
// 1.5 + 0.25 ch in the calibration record, or 2 + 0.5 ch + 1e-5 ch^2 in the last record when
// in_last_record is set.
inline std::string spc_bytes(const std::vector<double>& counts, bool real = false,
                             bool in_last_record = false) {
  constexpr size_t record = 128;
  const size_t data_records = (counts.size() * 4 + record - 1) / record;
  std::string b((6 + data_records) * record, '\0');
  const size_t last = 6 + data_records;
  put_le(b, 56, last, 2);
  if (in_last_record) {
    put_le(b, (last - 1) * record, std::bit_cast<uint32_t>(2.0f), 4);
    put_le(b, (last - 1) * record + 4, std::bit_cast<uint32_t>(0.5f), 4);
    put_le(b, (last - 1) * record + 8, std::bit_cast<uint32_t>(1e-5f), 4);
  }
  put_le(b, 0, 1, 2);
  put_le(b, 2, real ? 5 : 1, 2);
  put_le(b, 8, 2, 2);
  put_le(b, 10, 3, 2);
  put_le(b, 12, 4, 2);
  put_le(b, 34, 5, 2);
  put_le(b, 60, 6, 2);
  put_le(b, 62, data_records, 2);
  put_le(b, 64, counts.size(), 2);
  put_le(b, 90, std::bit_cast<uint32_t>(905.5f), 4);
  put_le(b, 94, std::bit_cast<uint32_t>(900.25f), 4);
  put_text(b, record + 16, "14-MAR-241");
  put_text(b, record + 28, "09:26:53");
  put_text(b, record + 38, "    900.25");
  put_text(b, record + 48, "     905.5");
  put_text(b, 2 * record, "Soil sample 7");
  put_text(b, 3 * record, "HPGe 40%");
  put_le(b, 4 * record + 20, std::bit_cast<uint32_t>(1.5f), 4);
  put_le(b, 4 * record + 24, std::bit_cast<uint32_t>(0.25f), 4);
  for (size_t i = 0; i < counts.size(); ++i) {
    const uint32_t word = real ? std::bit_cast<uint32_t>(static_cast<float>(counts[i]))
                               : static_cast<uint32_t>(static_cast<int32_t>(counts[i]));
    put_le(b, 5 * record + 4 * i, word, 4);
  }
  return b;
}

}  // namespace morvex::io::testing

#endif
