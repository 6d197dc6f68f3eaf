// IEC 61455 (formerly IEC 1455) MCA histogram data interchange files (.iec): ASCII records,
// each opened by "A004". The record number fixes the content:
//
//   1      system and sub-system identification, ADC number, segment, digital offset
//   2      live time, real time (seconds), number of channels
//   3      acquisition start date and time, sample collection date and time (mm/dd/yy hh:mm:ss)
//   4      energy calibration coefficients c0..c3 (keV)
//   5      FWHM calibration coefficients
//   6-9    sample description; 10 spare
//   11-22  energy and channel pairs; 23-34 energy and resolution pairs; 35-46 energy and
//          efficiency pairs; 47-58 user defined
//   59-    spectral data: the number of the first channel of the record, then its counts
//
// Writers fill the last spectral record up to its five values: zeros past the channel count of
// record 2 are that padding, not channels. A value other than zero there is dropped with a
// warning (the declared count holds); a record that starts past the declared count is refused.
//
// Fixed-width number fields may run together ("8.0E-01-2.9E-08"); they are split at a sign
// that follows a digit. Without coefficients in record 4 the calibration is fitted to the
// energy and channel pairs.
#include <cmath>

#include "formats.hpp"
#include "reader_support.hpp"

namespace morvex::io::detail {

namespace {

constexpr std::string_view PREFIX = "A004";
constexpr uint64_t FIRST_DATA_RECORD = 59;

// "mm/dd/yy hh:mm:ss" as ISO 8601; a two-digit year below 70 is in the 2000s.
std::string iec_date(std::string_view date, std::string_view time) {
  const auto parts = split_fields(date, "/");
  bool digits = parts.size() == 3;
  for (const auto part : parts)
    for (char c : part)
      if (c < '0' || c > '9' || part.size() != 2) digits = false;
  if (!digits) return std::string(date) + " " + std::string(time);
  const int year = std::stoi(std::string(parts[2]));
  return std::string(year < 70 ? "20" : "19") + std::string(parts[2]) + "-" +
         std::string(parts[0]) + "-" + std::string(parts[1]) + "T" + std::string(time);
}

// The numbers of a record, at most `limit`: a record holds a few, and one past what it may hold
// already makes it malformed.
std::vector<double> numbers_at(std::string_view text, const std::string& file, uint64_t line,
                               const char* what, size_t limit) {
  std::vector<double> values;
  for (const std::string_view token : split_numbers(text, limit))
    values.push_back(count_at_line(token, file, line, what));
  return values;
}

}  // namespace

bool looks_like_iec(std::string_view bytes) noexcept {
  const std::string_view text = skip_bom_and_blanks(bytes);
  return text.substr(0, PREFIX.size()) == PREFIX && looks_like_text(text);
}

SpectrumFile parse_iec(std::string_view bytes, const std::string& name, const ReadLimits& limits) {
  SpectrumRecord record;
  LineCursor cursor(skip_bom_and_blanks(bytes));
  uint64_t number = 0;  // record number
  uint64_t declared = 0;
  uint64_t declared_line = 0;
  std::vector<double> coefficients;
  std::vector<std::pair<double, double>> pairs;  // channel, energy
  std::string description;
  uint64_t dropped_past_end = 0;  // values other than zero in the padding of the last record
  uint64_t dropped_line = 0;
  while (auto raw = cursor.next()) {
    if (trim(*raw).empty()) continue;
    const uint64_t at = cursor.line();
    if (raw->substr(0, PREFIX.size()) != PREFIX)
      fail_at_line(name, at, "record does not start with A004: " + quote(*raw));
    const std::string_view text = raw->substr(PREFIX.size());
    ++number;
    if (number == 1) {
      const auto fields = split_fields(text, " \t", 5);
      static constexpr const char* keys[] = {"system", "subsystem", "adc", "segment",
                                             "digital_offset"};
      for (size_t i = 0; i < fields.size() && i < 5; ++i)
        record.metadata.emplace_back(keys[i + 5 - std::min<size_t>(fields.size(), 5)],
                                     std::string(fields[i]));
    } else if (number == 2) {
      const auto values = numbers_at(text, name, at, "record 2 value", 4);
      if (values.size() != 3)
        fail_at_line(name, at,
                     "record 2: expected 'live real channels', found " + quote(trim(text)));
      for (int i = 0; i < 2; ++i)
        if (values[static_cast<size_t>(i)] < 0.0)
          fail_at_line(name, at, std::string(i == 0 ? "live" : "real") + " time is negative");
      record.live_time_s = values[0];
      record.real_time_s = values[1];
      if (values[2] < 1.0 || values[2] != std::floor(values[2]) || values[2] > 1e15)
        fail_at_line(
            name, at,
            "record 2: channel count " + quote(split_numbers(text, 3).back()) + " is out of range");
      declared = static_cast<uint64_t>(values[2]);
      declared_line = at;
      if (declared > channel_room(limits, 0)) fail_at_line(name, at, too_many_channels(limits));
    } else if (number == 3) {
      const auto fields = split_fields(text, " \t", 4);
      if (fields.size() >= 2) record.start_time = iec_date(fields[0], fields[1]);
      if (fields.size() >= 4)
        record.metadata.emplace_back("sample_collection", iec_date(fields[2], fields[3]));
    } else if (number == 4) {
      coefficients = numbers_at(text, name, at, "calibration coefficient", 5);
      if (coefficients.size() > 4)
        fail_at_line(name, at, "record 4: more than 4 calibration coefficients");
    } else if (number >= 6 && number <= 9) {
      const std::string_view line = trim(text);
      if (!line.empty()) description += (description.empty() ? "" : " ") + std::string(line);
    } else if (number >= 11 && number <= 22) {
      const auto values = numbers_at(text, name, at, "calibration pair value", 64);
      for (size_t i = 0; i + 1 < values.size(); i += 2)
        if (values[i] != 0.0 || values[i + 1] != 0.0) pairs.emplace_back(values[i + 1], values[i]);
    } else if (number >= FIRST_DATA_RECORD) {
      FieldCursor fields(text, " \t");
      const auto first_field = fields.next();
      if (!first_field) continue;
      const int64_t channel = integer_at_line(*first_field, name, at, "channel number");
      if (record.counts.size() == declared && declared > 0)
        fail_at_line(name, at,
                     "spectral record at channel " + std::to_string(channel) + " follows all " +
                         std::to_string(declared) + " channels record 2 declares");
      if (channel != static_cast<int64_t>(record.counts.size()))
        fail_at_line(name, at,
                     "spectral record starts at channel " + std::to_string(channel) +
                         ", expected " + std::to_string(record.counts.size()));
      while (const auto field = fields.next()) {
        const double count = count_at_line(*field, name, at, "count");
        if (record.counts.size() < declared) {
          record.counts.push_back(count);
        } else if (count != 0.0) {
          ++dropped_past_end;
          dropped_line = at;
        }
      }
    }
  }
  if (number < 2) fail_file(name, "file ends before record 2 (times and channel count)");
  if (number < FIRST_DATA_RECORD)
    fail_file(name, "file ends at record " + std::to_string(number) +
                        ", before the spectral data (record 59)");
  if (record.counts.size() != declared)
    fail_at_line(name, declared_line,
                 "record 2 declares " + std::to_string(declared) + " channels, the file holds " +
                     std::to_string(record.counts.size()));
  if (dropped_past_end > 0)
    record.warnings.push_back(
        "line " + std::to_string(dropped_line) + ": " + std::to_string(dropped_past_end) +
        (dropped_past_end == 1 ? " value other than zero follows"
                               : " values other than zero follow") +
        " the " + std::to_string(declared) +
        " channels record 2 declares; the declared count holds and they are dropped");
  record.name = description;
  bool zero = true;
  for (double c : coefficients) zero = zero && c == 0.0;
  record.energy_calibration =
      zero && !pairs.empty() ? calibration_from_points(pairs) : coefficients;
  while (record.energy_calibration.size() > 2 && record.energy_calibration.back() == 0.0)
    record.energy_calibration.pop_back();
  SpectrumFile result{name, "iec", {}};
  result.spectra.push_back(std::move(record));
  return result;
}

}  // namespace morvex::io::detail
