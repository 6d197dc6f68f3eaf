// What every reader shares: error helpers, a line cursor for the text formats, number parsing
// with positions in messages, and bounds-checked reads of binary fields.
#ifndef MORVEXCALC_IO_READER_SUPPORT_HPP
#define MORVEXCALC_IO_READER_SUPPORT_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::io::detail {

// More channels than any detector writes: a declared count above this is corrupt, not data.
inline constexpr uint64_t MAX_CHANNELS = uint64_t{1} << 24;
// Terms of an energy calibration: a polynomial of degree 7 at most, as the formats that say so
// (.Spe $ENER_FIT and $MCA_CAL, N42) allow.
inline constexpr size_t MAX_CALIBRATION_TERMS = 8;
// Header fields (SpectrumRecord::metadata) and regions of one spectrum: far more than any
// instrument writes, and few enough that a file of nothing but short headers costs little.
inline constexpr size_t MAX_METADATA_FIELDS = 4096;
inline constexpr size_t MAX_REGIONS = 65536;

// Channels one more spectrum of a file may hold when the file's earlier spectra hold `used`:
// the smaller of MAX_CHANNELS and what is left of limits.max_total_channels.
uint64_t channel_room(const ReadLimits& limits, uint64_t used) noexcept;
// The messages of the limits, naming the bound.
std::string too_many_channels(const ReadLimits& limits);
std::string too_many_bytes(uint64_t bytes, const ReadLimits& limits);
std::string too_many_fields();

[[noreturn]] void fail_at_line(const std::string& file, uint64_t line, const std::string& message);
[[noreturn]] void fail_at_byte(const std::string& file, uint64_t byte, const std::string& message);
[[noreturn]] void fail_file(const std::string& file, const std::string& message);

// Whitespace handling for the text formats: blanks are " \t\r\n\f\v".
constexpr bool is_blank(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}
// One pass over the text, one compare or two per byte (the library's searches for a set of
// characters call memchr on the set once per byte).
inline std::string_view trim(std::string_view text) noexcept {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && is_blank(text[first])) ++first;
  while (last > first && is_blank(text[last - 1])) --last;
  return text.substr(first, last - first);
}
// The fields of a text, at most `limit` of them (the rest is left unread): wherever a format
// has a fixed number of fields, a line of millions of them then costs no memory.
std::vector<std::string_view> split_fields(std::string_view text, std::string_view separators,
                                           size_t limit = SIZE_MAX);
// The same into fields (cleared first), whose storage a loop over lines then keeps.
void split_fields_into(std::string_view text, std::string_view separators, size_t limit,
                       std::vector<std::string_view>& fields);
// The same fields one at a time, for lists as long as the file (counts), allocating nothing.
class FieldCursor {
 public:
  FieldCursor(std::string_view text, std::string_view separators) noexcept
      : text_(text), separators_(separators) {
    // Separators below 64 (blanks, tabs, commas, semicolons: all that the formats use) are
    // looked up in one word; others, should a caller give any, one by one.
    for (const char s : separators) {
      const auto byte = static_cast<unsigned char>(s);
      if (byte < 64)
        low_ |= uint64_t{1} << byte;
      else
        high_ = true;
    }
  }
  // Whether c separates fields.
  bool separator(char c) const noexcept {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 64) return ((low_ >> byte) & 1) != 0;
    if (!high_) return false;
    for (const char s : separators_)
      if (c == s) return true;
    return false;
  }
  std::optional<std::string_view> next() noexcept {
    const size_t size = text_.size();
    while (pos_ < size && separator(text_[pos_])) ++pos_;
    if (pos_ == size) return std::nullopt;
    const size_t start = pos_;
    while (pos_ < size && !separator(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::string_view separators_;
  uint64_t low_ = 0;
  bool high_ = false;
  size_t pos_ = 0;
};
// Lower-case copy, ASCII only.
std::string lower(std::string_view text);
// A short, printable excerpt of a token for a message.
std::string quote(std::string_view token);

// A token of 1 to 15 plain digits (most counts and channels) as its value, which to_double()
// and to_int64() would give too: such an integer lies below 2^53, where a double holds it
// exactly. False for anything else, which the general parsers then read.
inline bool plain_integer(std::string_view token, uint64_t& value) noexcept {
  if (token.empty() || token.size() > 15) return false;
  uint64_t digits = 0;
  for (const char c : token) {
    const unsigned d = static_cast<unsigned>(c) - '0';
    if (d > 9) return false;
    digits = digits * 10 + d;
  }
  value = digits;
  return true;
}

// The counts of text when it holds nothing but plain digits, blanks, tabs, commas and line
// breaks, each count at most 15 digits and no more than room of them in all (counts then
// ends up holding at most room entries): appended to counts in one pass that needs no line
// numbers, as they only ever appear in messages. False, with counts as it was, for any other
// text, which the format's general reader then reads with its exact messages.
bool read_plain_counts(std::string_view text, size_t room, std::vector<double>& counts);

// Numbers: the whole token must be a number. nullopt when it is not one at all; a number that
// does not fit (1e999, an integer above 2^63) raises an "out of range" error.
std::optional<double> to_double(std::string_view token);
std::optional<int64_t> to_int64(std::string_view token);

// Counts and calibrations in text formats: a number, finite, or a ReadError at the line.
double count_at_line(std::string_view token, const std::string& file, uint64_t line,
                     const char* what);
int64_t integer_at_line(std::string_view token, const std::string& file, uint64_t line,
                        const char* what);

// Walks a text buffer line by line, counting lines from 1; accepts \n, \r\n and \r.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) noexcept : text_(text) {}
  // The next line without its terminator, or nullopt at the end.
  std::optional<std::string_view> next();
  // Number of the line next() returned last.
  uint64_t line() const noexcept { return line_; }
  // Offset in the text of the line next() will return.
  size_t position() const noexcept { return pos_; }
  // Moves on to position, past lines whole lines that the caller read by itself.
  void pass_lines(size_t position, uint64_t lines) noexcept {
    pos_ = position;
    line_ += lines;
  }
  // The next line without consuming it.
  std::optional<std::string_view> peek() const;
  // Passes over whole lines, counting them, up to the next one whose first character that is
  // not blank is mark (or to the end): a search for mark, not a walk through every line.
  void skip_to_marked_line(char mark) noexcept;

 private:
  std::string_view text_;
  size_t pos_ = 0;
  uint64_t line_ = 0;
};

// Bounds-checked little- and big-endian reads of binary fields.
class ByteReader {
 public:
  ByteReader(std::string_view bytes, const std::string& file) noexcept
      : bytes_(bytes), file_(file) {}
  size_t size() const noexcept { return bytes_.size(); }
  // Throws "byte OFFSET: file ends inside WHAT" unless [offset, offset + length) is inside.
  void need(uint64_t offset, uint64_t length, const char* what) const;
  uint8_t u8(uint64_t offset, const char* what) const;
  uint16_t u16le(uint64_t offset, const char* what) const;
  uint32_t u32le(uint64_t offset, const char* what) const;
  uint64_t u64le(uint64_t offset, const char* what) const;
  uint32_t u32be(uint64_t offset, const char* what) const;
  int16_t i16le(uint64_t offset, const char* what) const;
  int32_t i32le(uint64_t offset, const char* what) const;
  float f32le(uint64_t offset, const char* what) const;
  float f32be(uint64_t offset, const char* what) const;
  std::string_view text(uint64_t offset, uint64_t length, const char* what) const;
  [[noreturn]] void fail(uint64_t offset, const std::string& message) const;

 private:
  std::string_view bytes_;
  const std::string& file_;
};

// Printable text with trailing blanks and NULs removed (fixed-width binary string fields).
std::string printable(std::string_view field);

// The parsed tree of an XML document costs a fixed amount per element, attribute and text node;
// every one of them starts with a '<' or holds a '=' (text nodes lie between two '<'), so
// counting those bounds the tree's memory before it is built. Refuses a document past
// limits.max_xml_markup.
void check_xml_markup(std::string_view bytes, const std::string& file, const ReadLimits& limits);

// A calibration of only zeros is no calibration: clears it and says whether it did.
bool drop_zero_calibration(std::vector<double>& coefficients) noexcept;

// Longer than any measurement (317 years): a time past this is a corrupt field.
inline constexpr double MAX_PLAUSIBLE_SECONDS = 1e10;

// What every record gets once its reader is done: a calibration of zeros is dropped; negative,
// infinite or implausibly long times are refused; questionable data is noted in the record's
// warnings.
void finish_record(SpectrumRecord& record, const std::string& file);

// The polynomial through calibration points (channel, energy in keV): a straight line through
// two, a least-squares quadratic through three or more (the least-squares line when line_only
// is set); empty when fewer than two points, when their channels do not spread (a singular fit),
// or when the fit overflows.
std::vector<double> calibration_from_points(const std::vector<std::pair<double, double>>& points,
                                            bool line_only = false);

// "mm/dd/yyyy hh:mm:ss[.f]" as "yyyy-mm-ddThh:mm:ss[.f]"; anything else is kept as it stands.
std::string us_date_to_iso(std::string_view text);

// Numbers of a fixed-width record whose fields may run together ("8.0E-01-2.9E-08"): splits at
// blanks and at a sign that follows a digit or a point.
std::vector<std::string_view> split_numbers(std::string_view text, size_t limit = SIZE_MAX);

}  // namespace morvex::io::detail

#endif
