// RadWare gf3 spectra (.spe): two Fortran unformatted records. The first holds an 8-character
// name and four 32-bit integers (channel count, then 1, 1, 1); the second the counts as 32-bit
// floats. Each record is framed by its length in bytes before and after. gf3 writes in the
// machine's byte order, so both big- and little-endian files are read; the order is the one in
// which the first frame reads 24.
#include <cmath>

#include "formats.hpp"
#include "reader_support.hpp"

namespace morvex::io::detail {

namespace {

constexpr uint32_t HEADER_RECORD = 24;

bool big_endian_frame(std::string_view bytes) noexcept {
  return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\0\0\0\x18", 4);
}
bool little_endian_frame(std::string_view bytes) noexcept {
  return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\x18\0\0\0", 4);
}

}  // namespace

bool looks_like_radware(std::string_view bytes) noexcept {
  return big_endian_frame(bytes) || little_endian_frame(bytes);
}

SpectrumFile parse_radware(std::string_view bytes, const std::string& name,
                           const ReadLimits& limits) {
  const ByteReader in(bytes, name);
  const bool big = big_endian_frame(bytes);
  auto u32 = [&](uint64_t at, const char* what) {
    return big ? in.u32be(at, what) : in.u32le(at, what);
  };
  auto f32 = [&](uint64_t at, const char* what) {
    return big ? in.f32be(at, what) : in.f32le(at, what);
  };
  SpectrumRecord record;
  record.name = printable(in.text(4, 8, "spectrum name"));
  const uint32_t channels = u32(12, "channel count");
  if (channels == 0 || channels > channel_room(limits, 0))
    in.fail(12, "channel count " + std::to_string(channels) + " is out of range");
  if (u32(28, "header record end") != HEADER_RECORD)
    in.fail(28, "header record is not closed by its length 24 (not a gf3 spectrum?)");
  const uint64_t data_bytes = uint64_t{4} * channels;
  const uint32_t opening = u32(32, "data record length");
  if (opening != data_bytes)
    in.fail(32, "data record holds " + std::to_string(opening) + " bytes, " +
                    std::to_string(channels) + " channels need " + std::to_string(data_bytes));
  in.need(36, data_bytes, "the counts");
  record.counts.reserve(channels);
  for (uint64_t i = 0; i < channels; ++i) {
    const float count = f32(36 + 4 * i, "counts");
    if (!std::isfinite(count))
      in.fail(36 + 4 * i, "count of channel " + std::to_string(i) + " is not a finite number");
    record.counts.push_back(static_cast<double>(count));
  }
  if (u32(36 + data_bytes, "data record end") != data_bytes)
    in.fail(36 + data_bytes, "data record is not closed by its length");
  record.metadata.emplace_back("byte_order", big ? "big-endian" : "little-endian");
  SpectrumFile result{name, "radware", {}};
  result.spectra.push_back(std::move(record));
  return result;
}

}  // namespace morvex::io::detail
