// Plain text and CSV: one count per line, or channel and count columns. Lines starting with
// '#', ';', '%' or "//" are comments. Comments of the form "# key: value" (or "key = value")
// carry live_time_s, real_time_s, start_time, name and energy_calibration_keV (c0 c1 ...), which
// is what the tool writes.
//
// Other programs' exports open with lines of their own before the table: the last line of words
// before the first row of numbers is the header, unless it does not name as many columns as the
// rows hold and reads "key: value" or "key = value" or names no column this reader knows; every
// earlier line is a field "key<sep> value", sep the first of ':', '=', ',', tab or ';' (a line
// without one is a section title). Among those fields, a live or real time (in seconds, with a unit
// in the key or the value, or as h:mm:ss), a start time and a published total of counts are read;
// all are kept as metadata.
//
// A header is split at its tabs, else its commas, else its semicolons, else its blanks, so that a
// name may hold spaces and a unit: "Energy [keV]" is the column energy in keV. It names the
// channel, counts and energy columns; without a channel column the rows are channels 0, 1, ...
// An energy column gives the calibration (a least-squares quadratic in the channel) where no
// comment gives one. Channels are whole numbers, written as integers or as floats ("8.0").
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// What a field of the header lines says, beyond the keys the tool writes: its time, start or
// total, the key normalised to lower-case words ("Live time (s)" -> "live time s").
std::string key_words(std::string_view key) {
  std::string words;
  for (const char c : key) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      words += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (!words.empty() && words.back() != ' ') {
      words += ' ';
    }
  }
  if (!words.empty() && words.back() == ' ') words.pop_back();
  return words;
}

bool starts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.substr(0, prefix.size()) == prefix;
}

bool has_word(std::string_view words, std::string_view word) noexcept {
  const std::string padded = " " + std::string(words) + " ";
  return padded.find(" " + std::string(word) + " ") != std::string::npos;
}

// A duration: seconds ("900", "900.5 s", "15 min", with the unit in the key's words when the
// value has none) or [h:]mm:ss[.f]. nullopt for anything else.
std::optional<double> duration_s(std::string_view value, std::string_view key) {
  value = trim(value);
  if (value.find(':') != std::string_view::npos) {
    const auto parts = split_fields(value, ":", 4);
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    double total = 0.0;
    for (size_t i = 0; i < parts.size(); ++i) {
      std::optional<double> part;
      try {
        part = to_double(parts[i]);
      } catch (const std::range_error&) {
        return std::nullopt;
      }
      if (!part || *part < 0.0) return std::nullopt;
      total = total * 60.0 + *part;
    }
    return total;
  }
  size_t number_end = 0;
  while (number_end < value.size() && !is_blank(value[number_end]) &&
         !((value[number_end] >= 'a' && value[number_end] <= 'z') ||
           (value[number_end] >= 'A' && value[number_end] <= 'Z')))
    ++number_end;
  std::optional<double> number;
  try {
    number = to_double(value.substr(0, number_end));
  } catch (const std::range_error&) {
    return std::nullopt;
  }
  if (!number) return std::nullopt;
  std::string unit = lower(trim(value.substr(number_end)));
  if (unit.empty()) {
    // The unit in the key: "live time s", "real time ms".
    for (const char* u : {"ms", "min", "h", "s", "sec"})
      if (has_word(key, u)) unit = u;
  }
  if (unit.empty() || unit == "s" || unit == "sec" || unit == "seconds") return *number;
  if (unit == "ms") return *number / 1000.0;
  if (unit == "min") return *number * 60.0;
  if (unit == "h") return *number * 3600.0;
  return std::nullopt;
}

// "July 20, 2023 09:34:50 AM" (or "Jul 20 2023 9:34:50 PM", with or without seconds) as ISO
// 8601; mm/dd/yyyy hh:mm:ss as us_date_to_iso gives it; anything else as it stands.
std::string start_time_text(std::string_view value) {
  static constexpr const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                           "jul", "aug", "sep", "oct", "nov", "dec"};
  const auto words = split_fields(value, " ,", 6);
  if (words.size() >= 4 && words[0].size() >= 3) {
    int month = 0;
    for (int m = 0; m < 12; ++m)
      if (lower(words[0].substr(0, 3)) == months[m]) month = m + 1;
    uint64_t day = 0;
    uint64_t year = 0;
    const auto clock = split_fields(words[3], ":", 4);
    uint64_t hms[3] = {0, 0, 0};
    bool ok = month > 0 && plain_integer(words[1], day) && day >= 1 && day <= 31 &&
              plain_integer(words[2], year) && words[2].size() == 4 &&
              (clock.size() == 2 || clock.size() == 3);
    for (size_t i = 0; ok && i < clock.size(); ++i)
      ok = plain_integer(clock[i], hms[i]) && clock[i].size() <= 2;
    ok = ok && hms[0] <= 23 && hms[1] <= 59 && hms[2] <= 60;
    if (ok && words.size() >= 5) {
      const std::string half = lower(words[4]);
      if (half != "am" && half != "pm") ok = false;
      if (ok && (hms[0] < 1 || hms[0] > 12)) ok = false;
      if (ok) hms[0] = hms[0] % 12 + (half == "pm" ? 12 : 0);
    }
    if (ok) {
      char text[32];
      std::snprintf(text, sizeof text, "%04u-%02d-%02uT%02u:%02u:%02u", static_cast<unsigned>(year),
                    month, static_cast<unsigned>(day), static_cast<unsigned>(hms[0]),
                    static_cast<unsigned>(hms[1]), static_cast<unsigned>(hms[2]));
      return text;
    }
  }
  return us_date_to_iso(value);
}

// A value as a program writes it in CSV: blanks around it and its quotes removed.
std::string_view unquoted(std::string_view value) noexcept {
  value = trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

// What the header lines say that the record holds in fields of its own.
struct HeaderFacts {
  std::optional<double> published_total;  // a "total counts" field
  uint64_t published_total_line = 0;
};

void read_field(std::string_view raw_key, std::string_view value, const std::string& file,
                uint64_t number, SpectrumRecord& record, HeaderFacts& facts) {
  const std::string key = lower(trim(raw_key));
  value = unquoted(value);
  if (key == "live_time_s") {
    record.live_time_s = count_at_line(value, file, number, "live time");
    return;
  }
  if (key == "real_time_s") {
    record.real_time_s = count_at_line(value, file, number, "real time");
    return;
  }
  if (key == "start_time") {
    record.start_time = std::string(value);
    return;
  }
  if (key == "name" || key == "spectrum") {
    record.name = std::string(value);
    return;
  }
  if (key == "energy_calibration_kev") {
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
    return;
  }
  if (key.empty()) return;
  if (record.metadata.size() >= MAX_METADATA_FIELDS) fail_at_line(file, number, too_many_fields());
  record.metadata.emplace_back(key, std::string(value));
  // Other programs' names for the same facts; a preset or limit is no measured time.
  const std::string words = key_words(key);
  const bool setting = has_word(words, "preset") || has_word(words, "limit");
  const bool live = starts_with(words, "live time") || starts_with(words, "livetime");
  const bool real = starts_with(words, "real time") || starts_with(words, "realtime");
  if ((live || real) && !setting) {
    if (const auto seconds = duration_s(value, words))
      (live ? record.live_time_s : record.real_time_s) = *seconds;
  } else if ((words == "start time" || words == "time started" || words == "started" ||
              words == "start date time" || words == "acquisition start") &&
             record.start_time.empty() && !value.empty()) {
    record.start_time = start_time_text(value);
  } else if (words == "total counts" || words == "total count" || words == "totalcounts") {
    uint64_t total = 0;
    if (plain_integer(value, total)) {
      facts.published_total = static_cast<double>(total);
      facts.published_total_line = number;
    }
  }
}

void read_comment(std::string_view line, const std::string& file, uint64_t number,
                  SpectrumRecord& record, HeaderFacts& facts) {
  line.remove_prefix(line.substr(0, 2) == "//" ? 2 : 1);
  line = trim(line);
  const size_t mark = line.find_first_of(":=");
  if (mark == std::string_view::npos) return;
  read_field(line.substr(0, mark), line.substr(mark + 1), file, number, record, facts);
}

// A line of the header lines that is not the header: "key<sep>value", sep the first of ':',
// '=', ',', tab or ';'; a line with none of them is a section title and says nothing.
void read_header_field(std::string_view line, const std::string& file, uint64_t number,
                       SpectrumRecord& record, HeaderFacts& facts) {
  const size_t mark = line.find_first_of(":=,\t;");
  if (mark == std::string_view::npos) return;
  read_field(line.substr(0, mark), line.substr(mark + 1), file, number, record, facts);
}

// The names of a header's columns: split at its tabs, else commas, else semicolons, else
// blanks; each trimmed, unquoted and in lower case.
void header_names(std::string_view line, std::vector<std::string>& names) {
  names.clear();
  const char* separator = " \t";
  if (line.find('\t') != std::string_view::npos)
    separator = "\t";
  else if (line.find(',') != std::string_view::npos)
    separator = ",";
  else if (line.find(';') != std::string_view::npos)
    separator = ";";
  // Empty fields count where the separator is not a blank ("a,,b" names three columns).
  if (separator[0] == ' ') {
    for (const auto field : split_fields(line, separator, MAX_COLUMNS + 1))
      names.push_back(lower(unquoted(field)));
    return;
  }
  size_t start = 0;
  while (names.size() <= MAX_COLUMNS) {
    const size_t end = line.find(separator[0], start);
    const std::string_view field =
        line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    names.push_back(lower(unquoted(field)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Separators at the line's end open no column ("channel,counts," as some programs write).
  while (names.size() > 1 && names.back().empty()) names.pop_back();
}

// A column name without its unit: "energy [kev]" -> ("energy", "kev"), "energy_kev" ->
// ("energy", "kev"), "counts (cts)" -> ("counts", "cts").
std::pair<std::string, std::string> name_and_unit(const std::string& header) {
  std::string_view name = trim(header);
  std::string unit;
  if (!name.empty() && (name.back() == ']' || name.back() == ')')) {
    const char open = name.back() == ']' ? '[' : '(';
    const size_t at = name.rfind(open);
    if (at != std::string_view::npos) {
      unit = std::string(trim(name.substr(at + 1, name.size() - at - 2)));
      name = trim(name.substr(0, at));
    }
  }
  for (const char* suffix : {"_kev", "_mev", "_ev", " kev", " mev", " ev"}) {
    const std::string_view s(suffix);
    if (unit.empty() && name.size() > s.size() && name.substr(name.size() - s.size()) == s) {
      unit = std::string(s.substr(1));
      name = name.substr(0, name.size() - s.size());
    }
  }
  return {std::string(name), unit};
}

// Whether a field starts as a number does, its quotes aside: a row rather than a line of words.
bool starts_numeric(std::string_view field) noexcept {
  field = unquoted(field);
  if (field.empty()) return false;
  const char c = field.front();
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
}

}  // namespace

bool looks_like_text(std::string_view bytes) noexcept {
  // Printable ASCII or UTF-8 with line breaks, and no NUL or other control bytes. Looked at a
  // block at a time with no branch per byte, a loop the compiler vectorises.
  const std::string_view head = bytes.substr(0, 65536);
  constexpr size_t BLOCK = 1024;
  for (size_t at = 0; at < head.size(); at += BLOCK) {
    const std::string_view block = head.substr(at, BLOCK);
    uint8_t control = 0;
    for (const char c : block) {
      const auto byte = static_cast<uint8_t>(c);
      const unsigned below_space = byte < 0x20;
      const unsigned kept =
          unsigned{byte == '\n'} | unsigned{byte == '\r'} | unsigned{byte == '\t'};
      control |= static_cast<uint8_t>((below_space & ~kept) | unsigned{byte == 0x7f});
    }
    if (control != 0) return false;
  }
  return !skip_bom_and_blanks(bytes).empty();
}

namespace {

// What a header's column name (its unit removed) stands for.
enum class Column { channel, count, energy, other };
Column column_kind(const std::string& name) {
  if (name == "channel" || name == "ch" || name == "chan" || name == "channel number" ||
      name == "channel no" || name == "channel no." || name == "channel #" ||
      name.rfind("channel_", 0) == 0)
    return Column::channel;
  if (name == "count" || name == "counts" || name == "cts" || name.rfind("counts_", 0) == 0)
    return Column::count;
  if (name == "energy" || name == "e") return Column::energy;
  return Column::other;
}

// What a byte is to the one-pass row reader: part of a field, one of SEPARATORS, a line break
// (\n or \r), or a control byte, which the general reader trims or keeps by its own rules.
constexpr uint8_t FIELD = 0;
constexpr uint8_t SEPARATOR = 1;
constexpr uint8_t LINE_END = 2;
constexpr uint8_t OTHER = 3;
constexpr std::array<uint8_t, 256> BYTE_CLASSES = [] {
  std::array<uint8_t, 256> classes{};
  for (size_t b = 0; b < 0x20; ++b) classes[b] = OTHER;
  for (const char s : SEPARATORS) classes[static_cast<unsigned char>(s)] = SEPARATOR;
  classes['\n'] = LINE_END;
  classes['\r'] = LINE_END;
  return classes;
}();

// The value of the first `digits` bytes (1 to 8) of word, loaded little-endian from text
// that holds that many plain digits there, without a branch per digit: the digits moved to the
// top bytes (the bytes below become leading zeros), then summed in pairs, fours and eights by
// three multiplications. A borrow of the subtraction runs only from the bytes past the digits
// upward, which the shift drops.
constexpr uint64_t ONES = 0x0101010101010101u;
inline uint64_t digits_value(uint64_t word, unsigned digits) noexcept {
  uint64_t v = (word - ONES * '0') << (8 * (8 - digits));
  v = v * 10 + (v >> 8);
  return (((v & 0x000000FF000000FFu) * (100 + (uint64_t{1000000} << 32))) +
          (((v >> 16) & 0x000000FF000000FFu) * (1 + (uint64_t{10000} << 32)))) >>
         32;
}

// A number of 1 to 7 plain digits at p, whose eight bytes from p lie in the text: its value
// in value and p moved past it. False, with p as it was, for anything else (no digit, 8 or
// more, or too near the end), which the caller reads digit by digit.
inline bool short_number(const char*& p, const char* end, uint64_t& value) noexcept {
  if constexpr (std::endian::native != std::endian::little) return false;
  if (end - p < 8) return false;
  uint64_t word = 0;
  std::memcpy(&word, p, 8);
  // A byte is a digit when it is at least '0' and at most '9'; each test sets the high bit of
  // its bytes exactly (no carry runs between bytes).
  constexpr uint64_t LOW7 = 0x7f7f7f7f7f7f7f7fu;
  constexpr uint64_t HIGH = 0x8080808080808080u;
  const uint64_t at_least_zero = ((word & LOW7) + ONES * (0x80 - '0')) | word;
  const uint64_t above_nine = ((word & LOW7) + ONES * (0x7f - '9')) | word;
  const uint64_t not_digit = (~at_least_zero | above_nine) & HIGH;
  const auto digits = static_cast<unsigned>(std::countr_zero(not_digit)) / 8;  // 8 when none
  if (digits == 0 || digits == 8) return false;
  value = digits_value(word, digits);
  p += digits;
  return true;
}

// The end of the field at p: the first byte from p on that is not part of a field, or end.
const char* field_end(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  // Sixteen bytes at a time (a number of many decimals, a name): a byte below '!' (blanks,
  // line breaks, control bytes), a ',' or a ';' ends the field.
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i semicolon = _mm_set1_epi8(';');
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // At most ' ' where the unsigned minimum with ' ' is the byte itself.
    const __m128i ends =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(bytes, space), bytes),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, comma), _mm_cmpeq_epi8(bytes, semicolon)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(ends));
    if (mask != 0) return p + std::countr_zero(mask);
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: each term marks such bytes by their high bit; the lowest mark of a
    // word is exact (a borrow only runs upward).
    constexpr uint64_t HIGH = 0x8080808080808080u;
    const auto below = [](uint64_t w, uint8_t n) { return (w - ONES * n) & ~w & HIGH; };
    for (; end - p >= 8; p += 8) {
      uint64_t word = 0;
      std::memcpy(&word, p, 8);
      const uint64_t ends =
          below(word, '!') | below(word ^ (ONES * ','), 1) | below(word ^ (ONES * ';'), 1);
      if (ends != 0) return p + std::countr_zero(ends) / 8;
    }
  }
  while (p < end && BYTE_CLASSES[static_cast<uint8_t>(*p)] == FIELD) ++p;
  return p;
}

// Where the numbers of a row are: the fields a row must have, and which of them hold the
// channel and the count (SIZE_MAX for none).
struct Layout {
  size_t columns;
  size_t channel_column;
  size_t count_column;
};
// What a plain row holds: its number of fields (0 for blanks or separators only), its channel
// and its count.
struct Row {
  size_t fields = 0;
  uint64_t channel = 0;
  uint64_t count = 0;
};

// The row at p, if it is plain: no control byte but tabs, no comment, as many fields as the
// layout names or none, and its channel and count fields of 1 to 15 plain digits (an integer a
// double holds exactly). Then p is moved to the row's line break (or the end) and row holds what
// it holds; false for any other row, which the general reader then reads.
bool scalar_row(const char*& p, const char* end, const Layout& layout, Row& row) noexcept {
  const auto class_of = [](char c) { return BYTE_CLASSES[static_cast<uint8_t>(c)]; };
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (p < end && (*p == '#' || *p == ';' || *p == '%' || *p == '/')) return false;
  size_t field = 0;
  uint8_t next = LINE_END;  // the class of the byte at p
  for (;;) {
    while (p < end && (next = class_of(*p)) == SEPARATOR) ++p;
    if (p == end) next = LINE_END;
    if (next != FIELD || field == layout.columns) break;
    if (field == layout.count_column || field == layout.channel_column) {
      const char* const first = p;
      uint64_t value = 0;
      if (!short_number(p, end, value))
        for (unsigned d = 0; p < end && (d = static_cast<unsigned>(*p) - '0') <= 9; ++p)
          value = value * 10 + d;
      next = p < end ? class_of(*p) : LINE_END;
      if (p == first || p - first > 15 || next == FIELD) return false;
      if (field == layout.count_column) row.count = value;
      if (field == layout.channel_column) row.channel = value;
    } else {
      p = field_end(p, end);
    }
    ++field;
  }
  if (next != LINE_END || (field != 0 && field != layout.columns)) return false;
  row.fields = field;
  return true;
}

#if defined(__SSE2__)
// The same for a row that ends within the 32 bytes from p, looked at all at once: each byte
// class as a mask of 32 bits, the fields as the runs of bytes that are not separators. Longer
// rows, and rows near the end of the text, go to scalar_row.
bool wide_row(const char*& p, const char* end, const Layout& layout, Row& row) noexcept {
  if (end - p < 32) return scalar_row(p, end, layout, row);
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const auto mask = [&](auto test) {
    return static_cast<uint32_t>(_mm_movemask_epi8(test(low))) |
           static_cast<uint32_t>(_mm_movemask_epi8(test(high))) << 16;
  };
  const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const uint32_t breaks = mask([&](__m128i v) { return _mm_or_si128(is(v, '\n'), is(v, '\r')); });
  if (breaks == 0) return scalar_row(p, end, layout, row);
  const auto length = static_cast<unsigned>(std::countr_zero(breaks));  // at most 31
  const uint32_t inside = (uint32_t{1} << length) - 1;
  const uint32_t blank =
      mask([&](__m128i v) { return _mm_or_si128(is(v, ' '), is(v, '\t')); }) & inside;
  const uint32_t separator =
      blank | (mask([&](__m128i v) { return _mm_or_si128(is(v, ','), is(v, ';')); }) & inside);
  // Below ' ' where the unsigned minimum with 0x1f is the byte itself: tabs aside, a control
  // byte, which the general reader trims or keeps by its own rules.
  const uint32_t control =
      mask([](__m128i v) { return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v); }) &
      inside & ~blank;
  if (control != 0) return false;
  const uint32_t filled = inside & ~separator;
  row.fields = 0;
  if (filled != 0) {
    const char lead = p[std::countr_zero(inside & ~blank)];
    if (lead == '#' || lead == ';' || lead == '%' || lead == '/') return false;
    const uint32_t digit = mask([](__m128i v) {
      const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
      return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    });
    const uint32_t stops = ~filled;  // a field ends at the first of these (bit length is one)
    // The number at bit `at`, 1 to 15 plain digits.
    const auto number = [&](unsigned at, uint64_t& value) {
      const auto size = static_cast<unsigned>(std::countr_zero(stops >> at));
      const uint32_t all = (uint32_t{1} << size) - 1;
      if (size > 15 || ((digit >> at) & all) != all) return false;
      if (size <= 8 && end - (p + at) >= 8) {
        uint64_t word = 0;
        std::memcpy(&word, p + at, 8);
        value = digits_value(word, size);
      } else {
        value = 0;
        for (unsigned i = 0; i < size; ++i)
          value = value * 10 + static_cast<unsigned>(p[at + i] - '0');
      }
      return true;
    };
    // The fields start where a byte that is not a separator follows one that is: passed in
    // turn, the lowest start cleared each time, their number must be the layout's.
    uint32_t rest = filled & ~(filled << 1);
    unsigned channel_at = 0;
    unsigned count_at = 0;
    for (size_t field = 0; field < layout.columns; ++field) {
      if (rest == 0) return false;
      const auto at = static_cast<unsigned>(std::countr_zero(rest));
      if (field == layout.channel_column) channel_at = at;
      if (field == layout.count_column) count_at = at;
      rest &= rest - 1;
    }
    if (rest != 0) return false;
    if (layout.channel_column != SIZE_MAX && !number(channel_at, row.channel)) return false;
    if (!number(count_at, row.count)) return false;
    row.fields = layout.columns;
  }
  p += length;
  return true;
}
#endif

// The rows of a table or a list of counts, read into one record. Rows that hold only plain
// digits where a number is read (and anything but control bytes elsewhere) are read in one pass
// over the bytes; every other line goes to the general reader, which splits it into fields and
// says what is wrong with it, so that both read the same rows alike.
class TextReader {
 public:
  TextReader(std::string_view bytes, const std::string& name, const ReadLimits& limits)
      : bytes_(bytes), name_(name), limits_(limits), room_(channel_room(limits, 0)) {}

  SpectrumFile read(bool one_pass) {
    LineCursor cursor(bytes_);
    for (;;) {
      // Rows whose energies are read go to the general reader, which reads every field.
      if (one_pass && columns_ > 0 && !reading_energies_) {
        uint64_t lines = 0;
        const size_t next = plain_rows(cursor.position(), lines);
        cursor.pass_lines(next, lines);
      }
      const auto raw = cursor.next();
      if (!raw) break;
      read_line(trim(*raw), cursor.line());
    }
    if (record_.counts.empty())
      fail_at_line(name_, cursor.line() == 0 ? 1 : cursor.line(), "no counts found");
    finish();
    SpectrumFile result{name_, "text", {}};
    result.spectra.push_back(std::move(record_));
    return result;
  }

 private:
  // One line, trimmed, of any kind: a comment, a header, a row.
  void read_line(std::string_view line, uint64_t number) {
    if (line.empty()) return;
    if (is_comment(line)) {
      read_comment(line, name_, number, record_, facts_);
      return;
    }
    split_fields_into(line, SEPARATORS, MAX_COLUMNS + 1, fields_);
    if (fields_.empty()) return;  // separators only
    if (columns_ == 0 && !starts_numeric(fields_.front())) {
      // A line of words before the table: the header if the table follows it, else a field.
      if (pending_line_ != 0) read_header_field(pending_, name_, pending_line_, record_, facts_);
      pending_.assign(line);
      pending_line_ = number;
      return;
    }
    if (fields_.size() > MAX_COLUMNS)
      fail_at_line(name_, number,
                   "more than " + std::to_string(MAX_COLUMNS) + " fields in one line");
    for (auto& field : fields_) field = unquoted(field);
    if (columns_ == 0) choose_columns(number);
    if (fields_.size() != columns_)
      fail_at_line(name_, number,
                   "row has " + std::to_string(fields_.size()) + " fields, earlier rows have " +
                       std::to_string(columns_));
    if (channel_column_ == SIZE_MAX) {
      if (record_.counts.size() >= room_) fail_at_line(name_, number, too_many_channels(limits_));
      read_energy(static_cast<double>(record_.counts.size()));
      record_.counts.push_back(count_at_line(fields_[count_column_], name_, number, "count"));
      return;
    }
    const int64_t channel = channel_at(fields_[channel_column_], number);
    if (channel < 0 || static_cast<uint64_t>(channel) >= MAX_CHANNELS)
      fail_at_line(name_, number, "channel " + std::to_string(channel) + " is out of range");
    if (static_cast<uint64_t>(channel) >= room_)
      fail_at_line(name_, number, too_many_channels(limits_));
    if (channel <= previous_channel_)
      fail_at_line(name_, number,
                   "channel " + std::to_string(channel) + " does not follow channel " +
                       std::to_string(previous_channel_));
    uint64_t digits = 0;
    const double count = plain_integer(fields_[count_column_], digits)
                             ? static_cast<double>(digits)
                             : count_at_line(fields_[count_column_], name_, number, "count");
    read_energy(static_cast<double>(channel));
    add(channel, count);
  }

  // A channel as an integer or a float of a whole value ("8.0"); a value between two channels
  // means the column does not step by whole channels, which is said as such.
  int64_t channel_at(std::string_view field, uint64_t number) const {
    uint64_t digits = 0;
    if (plain_integer(field, digits)) return static_cast<int64_t>(digits);
    std::optional<int64_t> integer;
    try {
      integer = to_int64(field);
    } catch (const std::range_error&) {
      fail_at_line(name_, number, "channel " + quote(field) + " is out of range");
    }
    if (integer) return *integer;
    const double value = count_at_line(field, name_, number, "channel");
    if (value != std::floor(value))
      fail_at_line(
          name_, number,
          "channel " + quote(field) +
              " is not a whole channel: the channel column steps unevenly (" +
              (previous_channel_ < 0 ? std::string("first row")
                                     : "after channel " + std::to_string(previous_channel_)) +
              "), so it numbers no channels");
    if (std::fabs(value) >= static_cast<double>(MAX_CHANNELS))
      fail_at_line(name_, number, "channel " + quote(field) + " is out of range");
    return static_cast<int64_t>(value);
  }

  // The energy of a row's channel, when the energy column gives the calibration: a field that
  // is no finite number leaves the column unused (a writer's "inf" or "-"), never an error.
  void read_energy(double channel) {
    if (!reading_energies_) return;
    std::optional<double> energy;
    try {
      energy = to_double(fields_[energy_column_]);
    } catch (const std::range_error&) {
    }
    if (!energy) {
      reading_energies_ = false;
      energies_.clear();
      energies_.shrink_to_fit();
      energy_unusable_ = true;
      return;
    }
    // The finest place the column is written to: the fit must give it back to that.
    const std::string_view text = fields_[energy_column_];
    const size_t exponent_at = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, exponent_at);
    const size_t point = mantissa.find('.');
    int64_t places =
        point == std::string_view::npos ? 0 : static_cast<int64_t>(mantissa.size() - point - 1);
    if (exponent_at != std::string_view::npos) {
      try {
        if (const auto exponent = to_int64(text.substr(exponent_at + 1))) places -= *exponent;
      } catch (const std::range_error&) {
      }
    }
    energy_places_ = std::max(energy_places_, std::clamp<int64_t>(places, -300, 300));
    // One point per row: channels a table leaves out cost nothing.
    energies_.emplace_back(channel, *energy * energy_scale_);
  }

  // What the rows and header lines say together, once all are read.
  void finish() {
    // The header line that no table followed is a field too.
    if (columns_ == 0 && pending_line_ != 0)
      read_header_field(pending_, name_, pending_line_, record_, facts_);
    if (energy_column_ != SIZE_MAX && record_.energy_calibration.empty()) {
      if (energy_unusable_) {
        record_.warnings.push_back(
            "the energy column holds values that are not numbers; "
            "the spectrum has no energy calibration");
      } else {
        // The line where it gives the column back to within its rounding (one unit of the
        // last place the column is written to: half of that is the rounding, the rest the
        // fit's own error), else the quadratic; a quadratic term of rounding noise is none.
        const double unit = std::pow(10.0, -static_cast<double>(energy_places_)) * energy_scale_;
        const auto misses = [&](const std::vector<double>& calibration) {
          if (calibration.empty()) return std::numeric_limits<double>::infinity();
          double worst = 0.0;
          for (const auto& [channel, energy] : energies_)
            worst = std::max(worst, std::fabs(channel_energy(calibration, channel) - energy));
          return worst;
        };
        std::vector<double> calibration = calibration_from_points(energies_, true);
        double worst = misses(calibration);
        if (!(worst <= unit)) {
          calibration = calibration_from_points(energies_);
          worst = misses(calibration);
        }
        if (worst <= unit) {
          record_.energy_calibration = std::move(calibration);
        } else {
          record_.warnings.push_back(
              "the energy column is not a quadratic in the channel (the fit misses it by up to " +
              std::to_string(worst) + " keV); the spectrum has no energy calibration");
        }
      }
    }
    if (gap_channels_ > 0)
      record_.warnings.push_back(std::to_string(gap_channels_) +
                                 (gap_channels_ == 1 ? " channel is" : " channels are") +
                                 " missing from the channel column (the first after channel " +
                                 std::to_string(first_gap_after_) + "); they read 0");
    if (facts_.published_total) {
      double total = 0.0;
      for (const double c : record_.counts) total += c;
      if (total != *facts_.published_total) {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", total);
        record_.warnings.push_back("line " + std::to_string(facts_.published_total_line) +
                                   " publishes " +
                                   std::to_string(static_cast<uint64_t>(*facts_.published_total)) +
                                   " total counts, the channels hold " + text);
      }
    }
  }

  // The first row (in fields_) fixes the number of columns and, from the header, which of them
  // are the channel, the count and the energy.
  void choose_columns(uint64_t number) {
    columns_ = fields_.size();
    std::vector<std::string> header;
    if (pending_line_ != 0) {
      header_names(pending_, header);
      if (header.size() > MAX_COLUMNS)
        fail_at_line(name_, pending_line_,
                     "more than " + std::to_string(MAX_COLUMNS) + " fields in one line");
      // A line that does not name the row's columns is a field, not the header, when it reads
      // "key: value" or names no column this reader knows ("Live time,300" over a list).
      const bool field_like = pending_.find_first_of(":=") != std::string::npos ||
                              std::none_of(header.begin(), header.end(), [](const std::string& h) {
                                return column_kind(name_and_unit(h).first) != Column::other;
                              });
      if (field_like && header.size() != columns_) {
        read_header_field(pending_, name_, pending_line_, record_, facts_);
        header.clear();
      } else if (header.size() != columns_) {
        fail_at_line(name_, number,
                     "row has " + std::to_string(columns_) + " fields, the header on line " +
                         std::to_string(pending_line_) + " names " + std::to_string(header.size()));
      }
      pending_line_ = 0;
    }
    channel_column_ = SIZE_MAX;
    count_column_ = SIZE_MAX;
    std::string energy_unit;
    for (size_t i = 0; i < header.size(); ++i) {
      const auto [name, unit] = name_and_unit(header[i]);
      const Column kind = column_kind(name);
      const bool channel = kind == Column::channel;
      const bool count = kind == Column::count;
      const bool energy = kind == Column::energy;
      if (channel && channel_column_ == SIZE_MAX) channel_column_ = i;
      if (count && count_column_ == SIZE_MAX) count_column_ = i;
      if (energy && energy_column_ == SIZE_MAX) {
        energy_column_ = i;
        energy_unit = unit;
      }
    }
    if (columns_ == 1) {
      channel_column_ = SIZE_MAX;
      count_column_ = 0;
      energy_column_ = SIZE_MAX;
    } else if (count_column_ == SIZE_MAX && columns_ == 2 &&
               (channel_column_ == SIZE_MAX || channel_column_ == 0) &&
               energy_column_ == SIZE_MAX) {
      // Two columns the header does not name otherwise: channel, then counts.
      channel_column_ = 0;
      count_column_ = 1;
    } else if (count_column_ == SIZE_MAX) {
      fail_at_line(name_, number,
                   std::to_string(columns_) +
                       " columns: a header line naming 'channel' and 'counts' must say "
                       "which is which");
    }
    if (energy_column_ != SIZE_MAX) {
      if (energy_unit == "mev") {
        energy_scale_ = 1000.0;
      } else if (energy_unit == "ev") {
        energy_scale_ = 0.001;
      } else if (!energy_unit.empty() && energy_unit != "kev") {
        energy_column_ = SIZE_MAX;  // a unit of no energy scale this reader knows
      }
    }
    // Only where no comment gives the calibration; one that follows the table still wins.
    reading_energies_ = energy_column_ != SIZE_MAX && record_.energy_calibration.empty();
  }

  // The count of a channel that follows the previous one; channels left out count 0.
  void add(int64_t channel, double count) {
    previous_channel_ = channel;
    std::vector<double>& counts = record_.counts;
    // Channels left out between rows are said once, with the first of them; a table that
    // starts past channel 0 keeps its numbering and says nothing.
    if (!counts.empty() && static_cast<size_t>(channel) > counts.size()) {
      if (gap_channels_ == 0) first_gap_after_ = static_cast<int64_t>(counts.size()) - 1;
      gap_channels_ += static_cast<uint64_t>(channel) - counts.size();
    }
    // Grown here, so that a jump far ahead allocates once.
    const auto needed = static_cast<size_t>(channel) + 1;
    if (needed > counts.capacity())
      counts.reserve(std::min<size_t>(std::max(needed, 2 * counts.capacity()), room_));
    counts.resize(static_cast<size_t>(channel), 0.0);
    counts.push_back(count);
  }

  // Reads rows from pos on for as long as each is one the general reader would take as it
  // stands: blanks or separators only, or as many fields as the earlier rows, the channel and
  // count fields of 1 to 15 plain digits (an integer a double holds exactly), a channel that
  // follows the previous one within the limits, no control byte but tabs, and no comment. The
  // place of the first line it leaves to the general reader (or the end); lines says how many
  // it passed.
  size_t plain_rows(size_t pos, uint64_t& lines) {
    const char* const data = bytes_.data();
    const char* const end = data + bytes_.size();
    // The loop keeps its state in locals and its counts in a local block, appended to the
    // record when full and at the end: a store into the record's vector would make the compiler
    // load every member again after it (a char may alias anything).
    const size_t columns = columns_;
    const size_t channel_column = channel_column_;
    const size_t count_column = count_column_;
    const uint64_t room = room_;
    int64_t previous = previous_channel_;
    std::vector<double>& counts = record_.counts;
    constexpr size_t BLOCK = 512;
    double block[BLOCK];
    size_t in_block = 0;
    size_t held = counts.size();  // in counts and the block
    const auto flush = [&] {
      counts.insert(counts.end(), block, block + in_block);
      in_block = 0;
    };
    const Layout layout{columns, channel_column, count_column};
    const char* row = data + pos;
    uint64_t passed = 0;
    while (row < end) {
      const char* p = row;
      Row plain;
#if defined(__SSE2__)
      if (!wide_row(p, end, layout, plain)) break;
#else
      if (!scalar_row(p, end, layout, plain)) break;
#endif
      const size_t field = plain.fields;
      const uint64_t channel = plain.channel;
      const uint64_t count = plain.count;
      if (field != 0) {
        if (channel_column == SIZE_MAX) {
          if (held >= room) break;
        } else {
          if (channel >= MAX_CHANNELS || channel >= room ||
              static_cast<int64_t>(channel) <= previous)
            break;
          previous = static_cast<int64_t>(channel);
        }
        if (channel_column == SIZE_MAX || channel == held) {
          if (in_block == BLOCK) flush();
          block[in_block++] = static_cast<double>(count);
          ++held;
        } else {
          // Channels left out count 0.
          flush();
          add(static_cast<int64_t>(channel), static_cast<double>(count));
          held = counts.size();
        }
      }
      // The line's end: \n, \r\n or \r.
      if (p < end) p += *p == '\r' && p + 1 < end && p[1] == '\n' ? 2 : 1;
      ++passed;
      row = p;
    }
    flush();
    previous_channel_ = previous;
    lines = passed;
    return static_cast<size_t>(row - data);
  }

  std::string_view bytes_;
  const std::string& name_;
  const ReadLimits& limits_;
  const uint64_t room_;
  SpectrumRecord record_;
  size_t columns_ = 0;                // fields per row, fixed by the first row
  size_t channel_column_ = SIZE_MAX;  // SIZE_MAX: the rows are channels 0, 1, ...
  size_t count_column_ = 0;
  size_t energy_column_ = SIZE_MAX;
  double energy_scale_ = 1.0;     // to keV
  int64_t energy_places_ = -300;  // decimal places of the energy column, its finest
  bool reading_energies_ = false;
  bool energy_unusable_ = false;
  std::vector<std::pair<double, double>> energies_;  // channel, keV: one per row
  std::string pending_;        // the last line of words before the table, if any
  uint64_t pending_line_ = 0;  // its line, 0 for none
  HeaderFacts facts_;
  uint64_t gap_channels_ = 0;
  int64_t first_gap_after_ = 0;
  int64_t previous_channel_ = -1;
  std::vector<std::string_view> fields_;  // one line's, its storage kept from line to line
};

std::string_view without_bom(std::string_view bytes) noexcept {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return bytes;
}

}  // namespace

SpectrumFile parse_text(std::string_view bytes, const std::string& name, const ReadLimits& limits) {
  return TextReader(without_bom(bytes), name, limits).read(true);
}

SpectrumFile parse_text_by_lines(std::string_view bytes, const std::string& name,
                                 const ReadLimits& limits) {
  return TextReader(without_bom(bytes), name, limits).read(false);
}

}  // namespace morvex::io::detail
