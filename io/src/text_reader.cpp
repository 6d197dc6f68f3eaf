// Plain text and CSV: one count per line, or channel and count columns. Lines starting with
// '#', ';', '%' or "//" are comments; a line of words before the first number row is a header.
// Comments of the form "# key: value" (or "key = value") carry live_time_s, real_time_s,
// start_time, name and energy_calibration_keV (c0 c1 ...), which is what the tool writes.
#include <algorithm>

#include "formats.hpp"
#include "reader_support.hpp"

namespace morvex::io::detail {

namespace {

constexpr std::string_view SEPARATORS = " \t,;";
// Columns of a table: far more than any export has, few enough that a header line of millions
// of words costs little.
constexpr size_t MAX_COLUMNS = 256;

bool is_comment(std::string_view line) noexcept {
  return line.front() == '#' || line.front() == ';' || line.front() == '%' ||
         line.substr(0, 2) == "//";
}

void read_comment(std::string_view line, const std::string& file, uint64_t number,
                  SpectrumRecord& record) {
  line.remove_prefix(line.substr(0, 2) == "//" ? 2 : 1);
  line = trim(line);
  const size_t mark = line.find_first_of(":=");
  if (mark == std::string_view::npos) return;
  const std::string key = lower(trim(line.substr(0, mark)));
  const std::string_view value = trim(line.substr(mark + 1));
  if (key == "live_time_s") {
    record.live_time_s = count_at_line(value, file, number, "live time");
  } else if (key == "real_time_s") {
    record.real_time_s = count_at_line(value, file, number, "real time");
  } else if (key == "start_time") {
    record.start_time = std::string(value);
  } else if (key == "name" || key == "spectrum") {
    record.name = std::string(value);
  } else if (key == "energy_calibration_kev") {
    // As many terms as any reader yields (and the tool writes back): a polynomial of degree 7.
    const auto terms = split_fields(value, SEPARATORS, MAX_CALIBRATION_TERMS + 1);
    if (terms.size() > MAX_CALIBRATION_TERMS)
      fail_at_line(file, number,
                   "energy_calibration_keV holds more than " +
                       std::to_string(MAX_CALIBRATION_TERMS) + " coefficients");
    record.energy_calibration.clear();
    for (const std::string_view token : terms)
      record.energy_calibration.push_back(
          count_at_line(token, file, number, "calibration coefficient"));
  } else if (!key.empty()) {
    if (record.metadata.size() >= MAX_METADATA_FIELDS)
      fail_at_line(file, number, too_many_fields());
    record.metadata.emplace_back(key, std::string(value));
  }
}

bool starts_numeric(std::string_view field) noexcept {
  const char c = field.front();
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
}

}  // namespace

bool looks_like_text(std::string_view bytes) noexcept {
  // Printable ASCII or UTF-8 with line breaks, and no NUL or other control bytes.
  for (const char c : bytes.substr(0, 65536)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
    if (byte == 0x7f) return false;
  }
  return !skip_bom_and_blanks(bytes).empty();
}

SpectrumFile parse_text(std::string_view bytes, const std::string& name, const ReadLimits& limits) {
  const uint64_t room = channel_room(limits, 0);
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  SpectrumRecord record;
  LineCursor cursor(bytes);
  size_t columns = 0;         // fields per row, fixed by the first row
  size_t channel_column = 0;  // used when columns >= 2
  size_t count_column = 0;
  std::vector<std::string> header;
  uint64_t header_line = 0;
  int64_t previous_channel = -1;
  std::vector<std::string_view> fields;  // one line's, its storage kept from line to line
  while (auto raw = cursor.next()) {
    const std::string_view line = trim(*raw);
    if (line.empty()) continue;
    if (is_comment(line)) {
      read_comment(line, name, cursor.line(), record);
      continue;
    }
    split_fields_into(line, SEPARATORS, MAX_COLUMNS + 1, fields);
    if (fields.empty()) continue;  // separators only
    if (fields.size() > MAX_COLUMNS)
      fail_at_line(name, cursor.line(),
                   "more than " + std::to_string(MAX_COLUMNS) + " fields in one line");
    if (columns == 0 && !starts_numeric(fields.front())) {
      if (!header.empty())
        fail_at_line(name, cursor.line(),
                     "expected counts, found a second header line " + quote(line));
      for (const auto field : fields) header.push_back(lower(field));
      header_line = cursor.line();
      continue;
    }
    if (columns == 0) {
      columns = fields.size();
      if (!header.empty() && header.size() != columns)
        fail_at_line(name, cursor.line(),
                     "row has " + std::to_string(columns) + " fields, the header on line " +
                         std::to_string(header_line) + " names " + std::to_string(header.size()));
      if (columns == 2) {
        channel_column = 0;
        count_column = 1;
      } else if (columns > 2) {
        // Several columns: the header must say which are the channel and the count.
        bool found_channel = false;
        bool found_count = false;
        for (size_t i = 0; i < header.size(); ++i) {
          const std::string& h = header[i];
          if (!found_channel && (h == "channel" || h == "ch" || h.rfind("channel_", 0) == 0)) {
            channel_column = i;
            found_channel = true;
          }
          if (!found_count && (h == "count" || h == "counts" || h.rfind("counts_", 0) == 0)) {
            count_column = i;
            found_count = true;
          }
        }
        if (!found_channel || !found_count)
          fail_at_line(name, cursor.line(),
                       std::to_string(columns) +
                           " columns: a header line naming 'channel' and 'counts' must say "
                           "which is which");
      }
    }
    if (fields.size() != columns)
      fail_at_line(name, cursor.line(),
                   "row has " + std::to_string(fields.size()) + " fields, earlier rows have " +
                       std::to_string(columns));
    if (columns == 1) {
      if (record.counts.size() >= room)
        fail_at_line(name, cursor.line(), too_many_channels(limits));
      record.counts.push_back(count_at_line(fields[0], name, cursor.line(), "count"));
      continue;
    }
    uint64_t digits = 0;
    const int64_t channel =
        plain_integer(fields[channel_column], digits)
            ? static_cast<int64_t>(digits)
            : integer_at_line(fields[channel_column], name, cursor.line(), "channel");
    if (channel < 0 || static_cast<uint64_t>(channel) >= MAX_CHANNELS)
      fail_at_line(name, cursor.line(), "channel " + std::to_string(channel) + " is out of range");
    if (static_cast<uint64_t>(channel) >= room)
      fail_at_line(name, cursor.line(), too_many_channels(limits));
    if (channel <= previous_channel)
      fail_at_line(name, cursor.line(),
                   "channel " + std::to_string(channel) + " does not follow channel " +
                       std::to_string(previous_channel));
    previous_channel = channel;
    // Channels left out count 0. Grown here, so that a jump far ahead allocates once.
    const auto needed = static_cast<size_t>(channel) + 1;
    if (needed > record.counts.capacity())
      record.counts.reserve(std::min<size_t>(std::max(needed, 2 * record.counts.capacity()), room));
    record.counts.resize(static_cast<size_t>(channel), 0.0);
    record.counts.push_back(
        plain_integer(fields[count_column], digits)
            ? static_cast<double>(digits)
            : count_at_line(fields[count_column], name, cursor.line(), "count"));
  }
  if (record.counts.empty())
    fail_at_line(name, cursor.line() == 0 ? 1 : cursor.line(), "no counts found");
  SpectrumFile result{name, "text", {}};
  result.spectra.push_back(std::move(record));
  return result;
}

}  // namespace morvex::io::detail
