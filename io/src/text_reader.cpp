// Plain text and CSV: one count per line, or channel and count columns. Lines starting with
// '#', ';', '%' or "//" are comments; a line of words before the first number row is a header.
// Comments of the form "# key: value" (or "key = value") carry live_time_s, real_time_s,
// start_time, name and energy_calibration_keV (c0 c1 ...), which is what the tool writes.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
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
      if (one_pass && columns_ > 0) {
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
    SpectrumFile result{name_, "text", {}};
    result.spectra.push_back(std::move(record_));
    return result;
  }

 private:
  // One line, trimmed, of any kind: a comment, a header, a row.
  void read_line(std::string_view line, uint64_t number) {
    if (line.empty()) return;
    if (is_comment(line)) {
      read_comment(line, name_, number, record_);
      return;
    }
    split_fields_into(line, SEPARATORS, MAX_COLUMNS + 1, fields_);
    if (fields_.empty()) return;  // separators only
    if (fields_.size() > MAX_COLUMNS)
      fail_at_line(name_, number,
                   "more than " + std::to_string(MAX_COLUMNS) + " fields in one line");
    if (columns_ == 0 && !starts_numeric(fields_.front())) {
      if (!header_.empty())
        fail_at_line(name_, number, "expected counts, found a second header line " + quote(line));
      for (const auto field : fields_) header_.push_back(lower(field));
      header_line_ = number;
      return;
    }
    if (columns_ == 0) choose_columns(number);
    if (fields_.size() != columns_)
      fail_at_line(name_, number,
                   "row has " + std::to_string(fields_.size()) + " fields, earlier rows have " +
                       std::to_string(columns_));
    if (columns_ == 1) {
      if (record_.counts.size() >= room_) fail_at_line(name_, number, too_many_channels(limits_));
      record_.counts.push_back(count_at_line(fields_[0], name_, number, "count"));
      return;
    }
    uint64_t digits = 0;
    const int64_t channel =
        plain_integer(fields_[channel_column_], digits)
            ? static_cast<int64_t>(digits)
            : integer_at_line(fields_[channel_column_], name_, number, "channel");
    if (channel < 0 || static_cast<uint64_t>(channel) >= MAX_CHANNELS)
      fail_at_line(name_, number, "channel " + std::to_string(channel) + " is out of range");
    if (static_cast<uint64_t>(channel) >= room_)
      fail_at_line(name_, number, too_many_channels(limits_));
    if (channel <= previous_channel_)
      fail_at_line(name_, number,
                   "channel " + std::to_string(channel) + " does not follow channel " +
                       std::to_string(previous_channel_));
    const double count = plain_integer(fields_[count_column_], digits)
                             ? static_cast<double>(digits)
                             : count_at_line(fields_[count_column_], name_, number, "count");
    add(channel, count);
  }

  // The first row (in fields_) fixes the number of columns and, from the header, which of them
  // are the channel and the count.
  void choose_columns(uint64_t number) {
    columns_ = fields_.size();
    if (!header_.empty() && header_.size() != columns_)
      fail_at_line(name_, number,
                   "row has " + std::to_string(columns_) + " fields, the header on line " +
                       std::to_string(header_line_) + " names " + std::to_string(header_.size()));
    if (columns_ == 2) {
      channel_column_ = 0;
      count_column_ = 1;
    } else if (columns_ > 2) {
      // Several columns: the header must say which are the channel and the count.
      bool found_channel = false;
      bool found_count = false;
      for (size_t i = 0; i < header_.size(); ++i) {
        const std::string& h = header_[i];
        if (!found_channel && (h == "channel" || h == "ch" || h.rfind("channel_", 0) == 0)) {
          channel_column_ = i;
          found_channel = true;
        }
        if (!found_count && (h == "count" || h == "counts" || h.rfind("counts_", 0) == 0)) {
          count_column_ = i;
          found_count = true;
        }
      }
      if (!found_channel || !found_count)
        fail_at_line(name_, number,
                     std::to_string(columns_) +
                         " columns: a header line naming 'channel' and 'counts' must say "
                         "which is which");
    }
  }

  // The count of a channel that follows the previous one; channels left out count 0.
  void add(int64_t channel, double count) {
    previous_channel_ = channel;
    std::vector<double>& counts = record_.counts;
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
    const size_t channel_column = columns == 1 ? SIZE_MAX : channel_column_;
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
        if (columns == 1) {
          if (held >= room) break;
        } else {
          if (channel >= MAX_CHANNELS || channel >= room ||
              static_cast<int64_t>(channel) <= previous)
            break;
          previous = static_cast<int64_t>(channel);
        }
        if (columns == 1 || channel == held) {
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
  size_t columns_ = 0;         // fields per row, fixed by the first row
  size_t channel_column_ = 0;  // used when columns_ >= 2
  size_t count_column_ = 0;
  std::vector<std::string> header_;
  uint64_t header_line_ = 0;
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
