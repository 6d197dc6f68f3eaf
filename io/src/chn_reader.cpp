// ORTEC binary .Chn: a 32-byte header, 32-bit counts, and an optional 512-byte trailer that holds
// the energy calibration and the descriptions. All fields little-endian.
//
//   0 int16  -1 (the signature)          16 char[8] start date "DDMMMYY" + century ('1': 2000s)
//   2 int16  MCA number                  24 char[4] start time "HHMM"
//   4 int16  segment                     28 uint16  first channel
//   6 char[2] start seconds              30 uint16  channel count
//   8 uint32 real time, 20 ms ticks      32 uint32  counts[channel count]
//  12 uint32 live time, 20 ms ticks
// Trailer: int16 -101 (offset, slope) or -102 (offset, slope, quadratic), int16 reserved, then
// the float coefficients in keV; byte 256 of the trailer is the length of the detector
// description that follows, byte 320 that of the sample description.
#include <cmath>
#include <cstdio>

#include "formats.hpp"
#include "reader_support.hpp"

namespace morvex::io::detail {

namespace {

constexpr uint64_t HEADER_BYTES = 32;
constexpr uint64_t TRAILER_BYTES = 512;

std::string chn_start_time(const ByteReader& in) {
  const std::string_view date = in.text(16, 8, "start date");
  const std::string_view time = in.text(24, 4, "start time");
  const std::string_view seconds = in.text(6, 2, "start seconds");
  static constexpr std::string_view months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  auto digits = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (lower(date.substr(2, 3)) == lower(months[i])) month = i + 1;
  if (month == 0 || !digits(date.substr(0, 2)) || !digits(date.substr(5, 2)) || !digits(time) ||
      !digits(seconds))
    return printable(date) + " " + printable(time);  // not the usual form: keep it as stored
  char iso[32];
  std::snprintf(iso, sizeof iso, "%s%.2s-%02d-%.2sT%.2s:%.2s:%.2s", date[7] == '1' ? "20" : "19",
                date.data() + 5, month, date.data(), time.data(), time.data() + 2, seconds.data());
  return iso;
}

std::string description(const ByteReader& in, uint64_t at) {
  const uint8_t length = in.u8(at, "description length");
  return printable(in.text(at + 1, length < 63 ? length : 63, "description"));
}

}  // namespace

bool looks_like_chn(std::string_view bytes) noexcept {
  return bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xff &&
         static_cast<uint8_t>(bytes[1]) == 0xff;
}

SpectrumFile parse_chn(std::string_view bytes, const std::string& name, const ReadLimits& limits) {
  const ByteReader in(bytes, name);
  in.need(0, HEADER_BYTES, "the 32-byte .Chn header");
  SpectrumRecord record;
  record.real_time_s = in.u32le(8, "real time") * 0.02;
  record.live_time_s = in.u32le(12, "live time") * 0.02;
  record.start_time = chn_start_time(in);
  const uint16_t first = in.u16le(28, "first channel");
  const uint16_t channels = in.u16le(30, "channel count");
  if (channels == 0) in.fail(30, "channel count is 0");
  if (uint64_t{first} + channels > channel_room(limits, 0)) in.fail(28, too_many_channels(limits));
  in.need(HEADER_BYTES, uint64_t{4} * channels, "the counts");
  // The counts' bytes are all there (checked once above): decoded in one loop, little-endian.
  record.counts.assign(uint64_t{first} + channels, 0.0);
  const auto* stored = reinterpret_cast<const unsigned char*>(bytes.data() + HEADER_BYTES);
  double* counts = record.counts.data() + first;
  for (size_t i = 0; i < channels; ++i, stored += 4)
    counts[i] = static_cast<double>(uint32_t{stored[0]} | uint32_t{stored[1]} << 8 |
                                    uint32_t{stored[2]} << 16 | uint32_t{stored[3]} << 24);
  record.metadata.emplace_back("mca", std::to_string(in.i16le(2, "MCA number")));
  record.metadata.emplace_back("segment", std::to_string(in.i16le(4, "segment")));
  if (first > 0) record.metadata.emplace_back("first_channel", std::to_string(first));

  const uint64_t trailer = HEADER_BYTES + uint64_t{4} * channels;
  if (bytes.size() > trailer) {
    const int16_t kind = in.i16le(trailer, "trailer signature");
    if (kind != -101 && kind != -102)
      in.fail(trailer, "unknown trailer signature " + std::to_string(kind) +
                           " after the counts (expected -101 or -102)");
    const int terms = kind == -102 ? 3 : 2;
    for (int i = 0; i < terms; ++i)
      record.energy_calibration.push_back(static_cast<double>(
          in.f32le(trailer + 4 + 4 * static_cast<uint64_t>(i), "energy calibration")));
    if (bytes.size() >= trailer + TRAILER_BYTES) {
      record.name = description(in, trailer + 320);
      const std::string detector = description(in, trailer + 256);
      if (!detector.empty()) record.metadata.emplace_back("detector", detector);
    }
  }
  SpectrumFile result{name, "chn", {}};
  result.spectra.push_back(std::move(record));
  return result;
}

}  // namespace morvex::io::detail
