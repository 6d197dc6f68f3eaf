// Amptek MCA spectra (.mca), as DppMCA and ADMCA write them: ASCII, sections opened by
// "<<NAME>>" lines. "<<PMCA SPECTRUM>>" holds "KEY - value" lines (TAG, DESCRIPTION, LIVE_TIME,
// REAL_TIME, START_TIME "mm/dd/yyyy hh:mm:ss", SERIAL_NUMBER, ...), "<<CALIBRATION>>" a LABEL
// line and "channel value" points, "<<ROI>>" "first last" pairs, and "<<DATA>>" one count per
// line up to "<<END>>". Sections after <<END>> (the DPP configuration and status) are not read.
//
// The calibration is the polynomial through its points: a line through two, a least-squares
// quadratic through more. Values labelled in eV or MeV are turned into keV.
#include "formats.hpp"
#include "reader_support.hpp"

namespace morvex::io::detail {

namespace {

constexpr std::string_view SIGNATURE = "<<PMCA SPECTRUM>>";

// "KEY - value"; the separator may be missing when the value is empty.
std::pair<std::string_view, std::string_view> key_value(std::string_view line) {
  const size_t dash = line.find(" - ");
  if (dash == std::string_view::npos) return {trim(line), {}};
  return {trim(line.substr(0, dash)), trim(line.substr(dash + 3))};
}

double time_at_line(std::string_view value, const std::string& file, uint64_t line,
                    const char* what) {
  const double seconds = count_at_line(value, file, line, what);
  if (seconds < 0.0)
    fail_at_line(file, line, std::string(what) + " " + quote(value) + " is negative");
  return seconds;
}

}  // namespace

bool looks_like_mca(std::string_view bytes) noexcept {
  return skip_bom_and_blanks(bytes).substr(0, SIGNATURE.size()) == SIGNATURE;
}

SpectrumFile parse_mca(std::string_view bytes, const std::string& name, const ReadLimits& limits) {
  const uint64_t room = channel_room(limits, 0);
  SpectrumRecord record;
  LineCursor cursor(skip_bom_and_blanks(bytes));
  std::string section;
  std::string tag;
  double calibration_scale = 1.0;  // to keV
  std::vector<std::pair<double, double>> points;
  bool data_seen = false;
  bool ended = false;
  uint64_t data_line = 0;
  while (auto raw = cursor.next()) {
    const std::string_view line = trim(*raw);
    if (line.empty()) continue;
    if (line.substr(0, 2) == "<<") {
      if (line.size() < 4 || line.substr(line.size() - 2) != ">>")
        fail_at_line(name, cursor.line(), "section line " + quote(line) + " lacks its '>>'");
      section = std::string(line.substr(2, line.size() - 4));
      if (section == "DATA") {
        if (data_seen) fail_at_line(name, cursor.line(), "second <<DATA>> section");
        data_seen = true;
        data_line = cursor.line();
      } else if (section == "END") {
        if (!data_seen) fail_at_line(name, cursor.line(), "<<END>> before any <<DATA>>");
        ended = true;
        break;
      }
      continue;
    }
    const uint64_t at = cursor.line();
    if (section == "PMCA SPECTRUM") {
      const auto [key, value] = key_value(line);
      if (key == "LIVE_TIME") {
        record.live_time_s = time_at_line(value, name, at, "LIVE_TIME");
      } else if (key == "REAL_TIME") {
        record.real_time_s = time_at_line(value, name, at, "REAL_TIME");
      } else if (key == "START_TIME") {
        record.start_time = us_date_to_iso(value);
      } else if (key == "DESCRIPTION") {
        record.name = std::string(value);
      } else if (key == "TAG") {
        tag = std::string(value);
      } else if (!key.empty()) {
        if (record.metadata.size() >= MAX_METADATA_FIELDS)
          fail_at_line(name, at, too_many_fields());
        record.metadata.emplace_back(std::string(key), std::string(value));
      }
    } else if (section == "CALIBRATION") {
      const auto [key, value] = key_value(line);
      if (key == "LABEL") {
        const std::string unit = lower(value);
        if (unit.find("kev") != std::string::npos) {
          calibration_scale = 1.0;
        } else if (unit.find("mev") != std::string::npos) {
          calibration_scale = 1000.0;
        } else if (unit.find("ev") != std::string::npos) {
          calibration_scale = 0.001;
        }
        continue;
      }
      const auto fields = split_fields(line, " \t", 3);
      if (fields.size() != 2)
        fail_at_line(name, at, "calibration point " + quote(line) + " is not 'channel value'");
      const double channel = count_at_line(fields[0], name, at, "calibration channel");
      const double energy = count_at_line(fields[1], name, at, "calibration value");
      if (points.size() >= MAX_METADATA_FIELDS) fail_at_line(name, at, too_many_fields());
      points.emplace_back(channel, energy * calibration_scale);
    } else if (section == "ROI") {
      const auto fields = split_fields(line, " \t", 3);
      if (fields.size() != 2)
        fail_at_line(name, at, "region " + quote(line) + " is not 'first last'");
      const int64_t lo = integer_at_line(fields[0], name, at, "ROI channel");
      const int64_t hi = integer_at_line(fields[1], name, at, "ROI channel");
      if (lo < 0 || hi < lo) fail_at_line(name, at, "region " + quote(line) + " is out of range");
      if (record.rois.size() >= MAX_REGIONS)
        fail_at_line(name, at,
                     "more regions than the reader's limit of " + std::to_string(MAX_REGIONS));
      record.rois.emplace_back(lo, hi);
    } else if (section == "DATA") {
      if (record.counts.size() == room) fail_at_line(name, at, too_many_channels(limits));
      record.counts.push_back(count_at_line(line, name, at, "count"));
    }
  }
  if (!data_seen) fail_file(name, "no <<DATA>> section");
  if (!ended) fail_at_line(name, data_line, "the <<DATA>> section has no <<END>> line");
  if (record.counts.empty()) fail_at_line(name, data_line, "the <<DATA>> section holds no counts");
  if (record.name.empty()) record.name = tag;
  if (!tag.empty()) record.metadata.emplace(record.metadata.begin(), "TAG", tag);
  record.energy_calibration = calibration_from_points(points);
  if (!points.empty() && record.energy_calibration.empty())
    record.warnings.push_back("the calibration points do not define a calibration; it is ignored");
  SpectrumFile result{name, "mca", {}};
  result.spectra.push_back(std::move(record));
  return result;
}

}  // namespace morvex::io::detail
