// ORTEC binary .Spc, the integer and real spectrum files of ORTEC's software: 128-byte records,
// numbered from 1. Record 1 holds pointers (16-bit record numbers) and scalars, little-endian:
//
//   byte  0 int16  information type, 1       byte 60 int16  first record of the counts
//   byte  2 int16  file type: 1 integer      byte 62 int16  records of counts
//                  counts, 5 real counts     byte 64 int16  number of channels
//   byte  8 int16  acquisition information   byte 66 int16  physical start channel
//   byte 10 int16  sample description        byte 90 real*4 real time, seconds
//   byte 12 int16  detector description      byte 94 real*4 live time, seconds
//   byte 34 int16  first calibration record  byte 56 int16  last record in use
//
// The acquisition information record holds the start date ("DD-MMM-YY" and a century flag,
// '1' for the 2000s) at byte 16 and the start time ("HH:MM:SS") at byte 28, with the live and
// real times as text at bytes 38 and 48. The energy coefficients c0, c1, c2 (keV, real*4) are
// read from the last record in use, at bytes 0, 4 and 8, where the acquisition programs keep
// the calibration in use; else from the
// calibration record, at bytes 20, 24 and 28 as the file structure manual lays it out. A place
// whose gain is not between 1e-6 and 1e4 keV per channel holds no calibration. The
// descriptions are text records. Counts are 32-bit integers (file type 1) or single-precision
// reals (file type 5), one per channel.
#include <cmath>

#include "formats.hpp"
#include "reader_support.hpp"

namespace morvex::io::detail {

namespace {

constexpr uint64_t RECORD = 128;

uint64_t record_offset(const ByteReader& in, uint64_t pointer_at, const char* what) {
  const uint16_t record = in.u16le(pointer_at, what);
  if (record == 0) return 0;
  const uint64_t offset = (uint64_t{record} - 1) * RECORD;
  if (record == 1 || offset + RECORD > in.size())
    in.fail(pointer_at, std::string(what) + " points at record " + std::to_string(record) +
                            ", which the file of " + std::to_string(in.size()) +
                            " bytes does not hold");
  return offset;
}

// The coefficients c0, c1, c2 at the offset, or nothing when they are not a calibration.
std::vector<double> calibration_at(const ByteReader& in, uint64_t at) {
  std::vector<double> c;
  for (uint64_t i = 0; i < 3; ++i)
    c.push_back(static_cast<double>(in.f32le(at + 4 * i, "energy calibration")));
  for (const double v : c)
    if (!std::isfinite(v) || std::fabs(v) > 1e7) return {};
  if (!(std::fabs(c[1]) > 1e-6 && std::fabs(c[1]) < 1e4)) return {};
  while (c.size() > 2 && c.back() == 0.0) c.pop_back();
  return c;
}

std::string spc_start_time(const ByteReader& in, uint64_t at) {
  const std::string date = printable(in.text(at + 16, 12, "start date"));
  const std::string time = printable(in.text(at + 28, 10, "start time"));
  static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  auto digits = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return !s.empty();
  };
  int month = 0;
  if (date.size() >= 9)
    for (int i = 0; i < 12; ++i)
      if (lower(std::string_view(date).substr(3, 3)) == months[i]) month = i + 1;
  if (month == 0 || !digits(std::string_view(date).substr(0, 2)) ||
      !digits(std::string_view(date).substr(7, 2)) || time.size() < 8)
    return trim(date + " " + time).empty() ? "" : std::string(trim(date + " " + time));
  const bool modern = date.size() >= 10 && date[9] == '1';
  const std::string month_text = (month < 10 ? "0" : "") + std::to_string(month);
  return (modern ? "20" : "19") + date.substr(7, 2) + "-" + month_text + "-" + date.substr(0, 2) +
         "T" + time.substr(0, 8);
}

double time_or_text(const ByteReader& in, uint64_t at, float binary, uint64_t acquisition,
                    uint64_t text_at, const char* what) {
  if (std::isfinite(binary) && binary > 0.0f) return static_cast<double>(binary);
  if (!std::isfinite(binary) || binary < 0.0f)
    in.fail(at, std::string(what) + " " + std::to_string(binary) + " is not a duration");
  if (acquisition == 0) return static_cast<double>(binary);
  const std::string text = printable(in.text(acquisition + text_at, 10, what));
  try {
    if (auto value = to_double(trim(text)); value && *value >= 0.0) return *value;
  } catch (const std::range_error&) {
  }
  return static_cast<double>(binary);
}

}  // namespace

bool looks_like_spc(std::string_view bytes) noexcept {
  if (bytes.size() < 2 * RECORD) return false;
  const auto word = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                 (static_cast<uint8_t>(bytes[at + 1]) << 8));
  };
  return word(0) == 1 && (word(2) == 1 || word(2) == 5) && word(60) >= 2;
}

SpectrumFile parse_spc(std::string_view bytes, const std::string& name, const ReadLimits& limits) {
  const ByteReader in(bytes, name);
  in.need(0, RECORD, "the header record");
  const bool real_counts = in.u16le(2, "file type") == 5;
  const uint64_t acquisition = record_offset(in, 8, "the acquisition record pointer");
  const uint64_t sample = record_offset(in, 10, "the sample description pointer");
  const uint64_t detector = record_offset(in, 12, "the detector description pointer");
  const uint64_t calibration = record_offset(in, 34, "the calibration record pointer");
  const uint16_t data_record = in.u16le(60, "the counts pointer");
  const uint16_t channels = in.u16le(64, "the number of channels");
  if (data_record < 2)
    in.fail(60, "the counts pointer " + std::to_string(data_record) +
                    " is not a record after the header");
  if (channels == 0) in.fail(64, "the number of channels is 0");
  if (channels > channel_room(limits, 0)) in.fail(64, too_many_channels(limits));
  const uint64_t data = (uint64_t{data_record} - 1) * RECORD;
  in.need(data, uint64_t{4} * channels, "the counts");
  const uint64_t last = record_offset(in, 56, "the last record pointer");

  SpectrumRecord record;
  record.counts.reserve(channels);
  for (uint64_t i = 0; i < channels; ++i) {
    const uint64_t at = data + 4 * i;
    if (real_counts) {
      const float count = in.f32le(at, "counts");
      if (!std::isfinite(count))
        in.fail(at, "count of channel " + std::to_string(i) + " is not a finite number");
      record.counts.push_back(static_cast<double>(count));
    } else {
      record.counts.push_back(static_cast<double>(in.i32le(at, "counts")));
    }
  }
  record.real_time_s =
      time_or_text(in, 90, in.f32le(90, "real time"), acquisition, 48, "real time");
  record.live_time_s =
      time_or_text(in, 94, in.f32le(94, "live time"), acquisition, 38, "live time");
  if (acquisition != 0) record.start_time = spc_start_time(in, acquisition);
  // A last record inside the counts holds counts, not a calibration.
  if (last != 0 && (last < data || last >= data + uint64_t{4} * channels))
    record.energy_calibration = calibration_at(in, last);
  if (record.energy_calibration.empty() && calibration != 0)
    record.energy_calibration = calibration_at(in, calibration + 20);
  if (sample != 0) record.name = printable(in.text(sample, RECORD, "sample description"));
  if (detector != 0) {
    const std::string text = printable(in.text(detector, RECORD, "detector description"));
    if (!text.empty()) record.metadata.emplace_back("detector", text);
  }
  record.metadata.emplace_back("counts", real_counts ? "real" : "integer");
  if (const uint16_t start = in.u16le(66, "start channel"); start > 0)
    record.metadata.emplace_back("start_channel", std::to_string(start));
  SpectrumFile result{name, "spc", {}};
  result.spectra.push_back(std::move(record));
  return result;
}

}  // namespace morvex::io::detail
