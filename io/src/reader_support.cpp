#include "reader_support.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

namespace morvex::io {

namespace {
std::string compose(const std::string& file, ReadError::Where where, uint64_t position,
                    const std::string& message) {
  switch (where) {
    case ReadError::Where::line:
      return file + ": line " + std::to_string(position) + ": " + message;
    case ReadError::Where::byte:
      return file + ": byte " + std::to_string(position) + ": " + message;
    case ReadError::Where::file: break;
  }
  return file + ": " + message;
}
}  // namespace

ReadError::ReadError(const std::string& file, Where where, uint64_t position,
                     const std::string& message)
    : std::runtime_error(compose(file, where, position, message)),
      file_(file),
      where_(where),
      position_(position),
      reason_(message) {}

double channel_energy(const std::vector<double>& calibration, double channel) noexcept {
  if (calibration.empty()) return std::nan("");
  // Horner's rule from the highest term.
  double energy = 0.0;
  for (auto it = calibration.rbegin(); it != calibration.rend(); ++it)
    energy = energy * channel + *it;
  return energy;
}

}  // namespace morvex::io

namespace morvex::io::detail {

uint64_t channel_room(const ReadLimits& limits, uint64_t used) noexcept {
  const uint64_t left = used < limits.max_total_channels ? limits.max_total_channels - used : 0;
  return left < MAX_CHANNELS ? left : MAX_CHANNELS;
}

std::string too_many_channels(const ReadLimits& limits) {
  return "more channels than the reader's limit of " +
         std::to_string(std::min(limits.max_total_channels, MAX_CHANNELS)) + " per spectrum and " +
         std::to_string(limits.max_total_channels) + " per file";
}

std::string too_many_bytes(uint64_t bytes, const ReadLimits& limits) {
  return "file is larger than the reader's limit of " + std::to_string(limits.max_file_bytes) +
         " bytes (it holds " + std::to_string(bytes) + " or more)";
}

std::string too_many_fields() {
  return "more than the reader's limit of " + std::to_string(MAX_METADATA_FIELDS) +
         " header fields in one spectrum";
}

void fail_at_line(const std::string& file, uint64_t line, const std::string& message) {
  throw ReadError(file, ReadError::Where::line, line, message);
}
void fail_at_byte(const std::string& file, uint64_t byte, const std::string& message) {
  throw ReadError(file, ReadError::Where::byte, byte, message);
}
void fail_file(const std::string& file, const std::string& message) {
  throw ReadError(file, ReadError::Where::file, 0, message);
}

std::vector<std::string_view> split_fields(std::string_view text, std::string_view separators,
                                           size_t limit) {
  std::vector<std::string_view> fields;
  split_fields_into(text, separators, limit, fields);
  return fields;
}

void split_fields_into(std::string_view text, std::string_view separators, size_t limit,
                       std::vector<std::string_view>& fields) {
  fields.clear();
  const FieldCursor cursor(text, separators);  // for its separator test
  const size_t size = text.size();
  size_t pos = 0;
  while (fields.size() < limit) {
    while (pos < size && cursor.separator(text[pos])) ++pos;
    if (pos == size) break;
    const size_t start = pos;
    while (pos < size && !cursor.separator(text[pos])) ++pos;
    fields.emplace_back(text.data() + start, pos - start);
  }
}

bool read_plain_counts(std::string_view text, size_t room, std::vector<double>& counts) {
  const size_t held = counts.size();
  const char* p = text.data();
  const char* const end = p + text.size();
  // Separators all lie below 64: one word marks them.
  constexpr uint64_t SEPARATORS = uint64_t{1} << ' ' | uint64_t{1} << '\t' | uint64_t{1} << ',' |
                                  uint64_t{1} << '\n' | uint64_t{1} << '\r';
  constexpr size_t BLOCK = 512;
  double block[BLOCK];
  size_t in_block = 0;
  size_t total = held;
  bool plain = true;
  while (p < end) {
    // Blanks eight at a time where they start (counts are mostly right-aligned in a fixed
    // width); a digit starts its count at once.
    if constexpr (std::endian::native == std::endian::little) {
      if (*p == ' ') {
        while (end - p >= 8) {
          uint64_t word = 0;
          std::memcpy(&word, p, 8);
          word ^= 0x2020202020202020u;
          if (word != 0) {
            p += std::countr_zero(word) / 8;
            break;
          }
          p += 8;
        }
        if (p == end) break;
      }
    }
    const auto byte = static_cast<unsigned char>(*p);
    unsigned d = byte - unsigned{'0'};
    if (d > 9) {
      if (byte >= 64 || ((SEPARATORS >> byte) & 1) == 0) {
        plain = false;
        break;
      }
      ++p;
      continue;
    }
    const char* const first = p;
    uint64_t value = 0;
    do {
      value = value * 10 + d;
      ++p;
    } while (p < end && (d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9);
    if (p - first > 15 || total == room) {  // the line reader says why, where
      plain = false;
      break;
    }
    if (in_block == BLOCK) {
      counts.insert(counts.end(), block, block + in_block);
      in_block = 0;
    }
    block[in_block++] = static_cast<double>(value);
    ++total;
  }
  if (!plain) {
    counts.resize(held);
    return false;
  }
  counts.insert(counts.end(), block, block + in_block);
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string quote(std::string_view token) {
  std::string out = "'";
  size_t shown = 0;
  for (char c : token) {
    if (++shown > 24) {
      out += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out + "'";
}

namespace {
[[noreturn]] void out_of_range() {
  throw std::range_error("out of range");
}
}  // namespace

std::optional<double> to_double(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  // Most counts are plain digits: up to 15 of them are an integer below 2^53, which a double
  // holds exactly, so this is the value from_chars would give.
  if (token.size() <= 15) {
    uint64_t digits = 0;
    size_t i = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i)
      digits = digits * 10 + static_cast<uint64_t>(token[i] - '0');
    if (i == token.size()) return static_cast<double>(digits);
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (end != token.data() + token.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Underflow toward zero is harmless; overflow is not a count.
    const size_t exponent = token.find_first_of("eE");
    if (exponent != std::string_view::npos && exponent + 1 < token.size() &&
        token[exponent + 1] == '-')
      return 0.0;
    out_of_range();
  }
  if (ec != std::errc{}) return std::nullopt;
  if (!std::isfinite(value)) out_of_range();
  return value;
}

std::optional<int64_t> to_int64(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (end != token.data() + token.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) out_of_range();
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

double count_at_line(std::string_view token, const std::string& file, uint64_t line,
                     const char* what) {
  try {
    if (auto value = to_double(token)) return *value;
  } catch (const std::range_error&) {
    fail_at_line(file, line, std::string(what) + " " + quote(token) + " is out of range");
  }
  fail_at_line(file, line, std::string(what) + " " + quote(token) + " is not a number");
}

int64_t integer_at_line(std::string_view token, const std::string& file, uint64_t line,
                        const char* what) {
  try {
    if (auto value = to_int64(token)) return *value;
  } catch (const std::range_error&) {
    fail_at_line(file, line, std::string(what) + " " + quote(token) + " is out of range");
  }
  fail_at_line(file, line, std::string(what) + " " + quote(token) + " is not an integer");
}

std::optional<std::string_view> LineCursor::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  const char* const data = text_.data();
  const size_t size = text_.size();
  size_t end = pos_;
  while (end < size && data[end] != '\n' && data[end] != '\r') ++end;
  const std::string_view line = text_.substr(pos_, end - pos_);
  pos_ = end < size ? end + 1 : size;
  if (end < size && data[end] == '\r' && pos_ < size && data[pos_] == '\n') ++pos_;
  ++line_;
  return line;
}

void LineCursor::skip_to_marked_line(char mark) noexcept {
  const char* const data = text_.data();
  const size_t size = text_.size();
  const auto breaks = [](char c) { return c == '\n' || c == '\r'; };
  size_t to = size;
  for (size_t at = pos_; at < size;) {
    const void* found = std::memchr(data + at, mark, size - at);
    if (found == nullptr) break;
    const auto hit = static_cast<size_t>(static_cast<const char*>(found) - data);
    size_t start = hit;
    while (start > pos_ && !breaks(data[start - 1]) && is_blank(data[start - 1])) --start;
    if (start == pos_ || breaks(data[start - 1])) {
      to = start;
      break;
    }
    at = hit + 1;
  }
  // Lines end at \n, \r\n or \r; an unterminated last line counts too.
  // Counted as every \n, then every \r that no \n follows: a loop the compiler vectorises and a
  // search for the \r that most files do not hold.
  uint64_t lines = 0;
  size_t i = pos_;
  // Eight bytes at a time: a byte of the word is '\n' exactly where the high bit of its hit is
  // set (no borrow runs between bytes, so no byte is counted twice or missed).
  constexpr uint64_t LOW7 = 0x7f7f7f7f7f7f7f7fu;
  for (; i + 8 <= to; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, data + i, 8);
    word ^= 0x0a0a0a0a0a0a0a0au;  // '\n' bytes become 0
    const uint64_t hits = ~(((word & LOW7) + LOW7) | word | LOW7);
    // The high bits moved to the bytes' low bits and summed into the top byte by one multiply
    // (at most 8: no carry), as the baseline instruction set has no population count.
    lines += ((hits >> 7) * 0x0101010101010101u) >> 56;
  }
  for (; i < to; ++i) lines += data[i] == '\n' ? 1 : 0;
  for (size_t at = pos_; at < to;) {
    const void* found = std::memchr(data + at, '\r', to - at);
    if (found == nullptr) break;
    const auto cr = static_cast<size_t>(static_cast<const char*>(found) - data);
    if (cr + 1 == size || data[cr + 1] != '\n') ++lines;
    at = cr + 1;
  }
  if (to == size && to > pos_ && !breaks(data[to - 1])) ++lines;
  pos_ = to;
  line_ += lines;
}

std::optional<std::string_view> LineCursor::peek() const {
  LineCursor copy = *this;
  return copy.next();
}

void ByteReader::need(uint64_t offset, uint64_t length, const char* what) const {
  if (offset > bytes_.size() || length > bytes_.size() - offset)
    fail(offset, std::string("file ends inside ") + what + " (needs " + std::to_string(length) +
                     " bytes, " +
                     std::to_string(offset > bytes_.size() ? 0 : bytes_.size() - offset) +
                     " left)");
}

void ByteReader::fail(uint64_t offset, const std::string& message) const {
  fail_at_byte(file_, offset, message);
}

uint8_t ByteReader::u8(uint64_t offset, const char* what) const {
  need(offset, 1, what);
  return static_cast<uint8_t>(bytes_[offset]);
}

namespace {
template <typename T>
T load_le(const char* p) noexcept {
  T value = 0;
  for (size_t i = sizeof(T); i-- > 0;)
    value = static_cast<T>((value << 8) | static_cast<uint8_t>(p[i]));
  return value;
}
template <typename T>
T load_be(const char* p) noexcept {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    value = static_cast<T>((value << 8) | static_cast<uint8_t>(p[i]));
  return value;
}
}  // namespace

uint16_t ByteReader::u16le(uint64_t offset, const char* what) const {
  need(offset, 2, what);
  return load_le<uint16_t>(bytes_.data() + offset);
}
uint32_t ByteReader::u32le(uint64_t offset, const char* what) const {
  need(offset, 4, what);
  return load_le<uint32_t>(bytes_.data() + offset);
}
uint64_t ByteReader::u64le(uint64_t offset, const char* what) const {
  need(offset, 8, what);
  return load_le<uint64_t>(bytes_.data() + offset);
}
uint32_t ByteReader::u32be(uint64_t offset, const char* what) const {
  need(offset, 4, what);
  return load_be<uint32_t>(bytes_.data() + offset);
}
int16_t ByteReader::i16le(uint64_t offset, const char* what) const {
  return static_cast<int16_t>(u16le(offset, what));
}
int32_t ByteReader::i32le(uint64_t offset, const char* what) const {
  return static_cast<int32_t>(u32le(offset, what));
}
float ByteReader::f32le(uint64_t offset, const char* what) const {
  return std::bit_cast<float>(u32le(offset, what));
}
float ByteReader::f32be(uint64_t offset, const char* what) const {
  return std::bit_cast<float>(u32be(offset, what));
}
std::string_view ByteReader::text(uint64_t offset, uint64_t length, const char* what) const {
  need(offset, length, what);
  return bytes_.substr(offset, length);
}

std::string printable(std::string_view field) {
  std::string out;
  for (char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) break;
    out += (byte >= 0x20 && byte < 0x7f) ? c : '?';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void check_xml_markup(std::string_view bytes, const std::string& file, const ReadLimits& limits) {
  // Counted a block at a time into bytes, a loop the compiler vectorises.
  uint64_t markup = 0;
  constexpr size_t BLOCK = 255;  // a byte counts every one of them
  for (size_t at = 0; at < bytes.size(); at += BLOCK) {
    uint8_t in_block = 0;
    for (const char c : bytes.substr(at, BLOCK))
      in_block = static_cast<uint8_t>(in_block + (unsigned{c == '<'} | unsigned{c == '='}));
    markup += in_block;
  }
  if (markup > limits.max_xml_markup)
    fail_file(file, "XML document holds " + std::to_string(markup) +
                        " markup characters ('<' and '='), more than the reader's limit of " +
                        std::to_string(limits.max_xml_markup));
}

bool drop_zero_calibration(std::vector<double>& coefficients) noexcept {
  if (coefficients.empty()) return false;
  for (double c : coefficients)
    if (c != 0.0) return false;
  coefficients.clear();
  return true;
}

void finish_record(SpectrumRecord& record, const std::string& file) {
  const auto seconds = [](double value) {
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return (ec == std::errc{} ? std::string(text, end) : std::string("?")) + " s";
  };
  for (const auto& [time, what] :
       {std::pair{record.live_time_s, "live time"}, std::pair{record.real_time_s, "real time"}}) {
    if (std::isinf(time) || time < 0.0)
      fail_file(file, std::string("the ") + what + " " + seconds(time) + " is not a duration");
    if (time > MAX_PLAUSIBLE_SECONDS)
      fail_file(file, std::string("the ") + what + " " + seconds(time) +
                          " is not a plausible measurement time (over 300 years)");
  }
  // A coefficient that is not a finite number (a fit through two points of one channel, a
  // stored NaN) gives no energy anywhere: the calibration is dropped, so that nothing downstream
  // computes with it or writes it into a file no reader takes.
  const auto drop_non_finite = [&](std::vector<double>& coefficients, const std::string& what) {
    if (std::all_of(coefficients.begin(), coefficients.end(),
                    [](double c) { return std::isfinite(c); }))
      return;
    coefficients.clear();
    record.warnings.push_back(what + " holds a coefficient that is not a finite number; it is " +
                              "ignored");
  };
  drop_non_finite(record.energy_calibration, "the energy calibration");
  for (auto& [calibration_name, coefficients] : record.energy_calibrations)
    drop_non_finite(coefficients, "the energy calibration " + calibration_name);
  std::erase_if(record.energy_calibrations, [](const auto& c) { return c.second.empty(); });
  drop_non_finite(record.fwhm_calibration, "the FWHM calibration");
  if (drop_zero_calibration(record.energy_calibration))
    record.warnings.push_back("the energy calibration holds only zeros; it is ignored");
  size_t negative = 0;
  for (const double c : record.counts)
    if (c < 0.0) ++negative;
  if (negative > 0)
    record.warnings.push_back(std::to_string(negative) +
                              (negative == 1 ? " channel holds" : " channels hold") +
                              " negative counts");
  if (record.live_time_s > record.real_time_s)
    record.warnings.push_back("the live time (" + seconds(record.live_time_s) +
                              ") is longer than the real time (" + seconds(record.real_time_s) +
                              ")");
}

namespace {

// The polynomial through the points that each(visit) passes to visit(channel, energy), one
// after another, count of them in all: a straight line through two, a least-squares quadratic
// through three or more.
template <typename Each>
std::vector<double> fit_points(size_t count, Each each, bool line_only = false) {
  if (count < 2) return {};
  if (line_only && count > 2) {
    // The least-squares line, with channels centred.
    double mean_x = 0.0;
    double mean_e = 0.0;
    each([&](double x, double e) {
      mean_x += x;
      mean_e += e;
    });
    mean_x /= static_cast<double>(count);
    mean_e /= static_cast<double>(count);
    double sxx = 0.0;
    double sxe = 0.0;
    each([&](double x, double e) {
      sxx += (x - mean_x) * (x - mean_x);
      sxe += (x - mean_x) * (e - mean_e);
    });
    if (!(sxx > 0.0)) return {};
    const double slope = sxe / sxx;
    const double offset = mean_e - slope * mean_x;
    if (!std::isfinite(slope) || !std::isfinite(offset)) return {};
    return {offset, slope};
  }
  if (count == 2) {
    double x[2] = {};
    double e[2] = {};
    size_t at = 0;
    each([&](double channel, double energy) {
      x[at] = channel;
      e[at] = energy;
      ++at;
    });
    const double x0 = x[0], x1 = x[1], e0 = e[0], e1 = e[1];
    if (x1 == x0) return {};
    const double slope = (e1 - e0) / (x1 - x0);
    const double offset = e0 - slope * x0;
    // Channels a hair apart, or energies near the largest double, overflow.
    if (!std::isfinite(slope) || !std::isfinite(offset)) return {};
    return {offset, slope};
  }
  // Normal equations of the quadratic, with channels centred for a well-conditioned system.
  double mean = 0.0;
  each([&](double x, double) { mean += x; });
  mean /= static_cast<double>(count);
  double s[5] = {};
  double t[3] = {};
  each([&](double x, double e) {
    const double u = x - mean;
    double power = 1.0;
    for (int k = 0; k < 5; ++k) {
      s[k] += power;
      if (k < 3) t[k] += power * e;
      power *= u;
    }
  });
  double a[3][4] = {{s[0], s[1], s[2], t[0]}, {s[1], s[2], s[3], t[1]}, {s[2], s[3], s[4], t[2]}};
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int row = col + 1; row < 3; ++row)
      if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
    if (!(std::fabs(a[pivot][col]) > 1e-12 * std::fabs(s[0]))) return {};
    if (pivot != col)
      for (int k = 0; k < 4; ++k) std::swap(a[col][k], a[pivot][k]);
    for (int row = 0; row < 3; ++row) {
      if (row == col) continue;
      const double f = a[row][col] / a[col][col];
      for (int k = col; k < 4; ++k) a[row][k] -= f * a[col][k];
    }
  }
  const double b0 = a[0][3] / a[0][0];
  const double b1 = a[1][3] / a[1][1];
  const double b2 = a[2][3] / a[2][2];
  if (!std::isfinite(b0) || !std::isfinite(b1) || !std::isfinite(b2)) return {};
  // Back from u = x - mean to x.
  std::vector<double> result = {b0 - b1 * mean + b2 * mean * mean, b1 - 2.0 * b2 * mean, b2};
  for (const double c : result)
    if (!std::isfinite(c)) return {};
  return result;
}

}  // namespace

std::vector<double> calibration_from_points(const std::vector<std::pair<double, double>>& points,
                                            bool line_only) {
  return fit_points(
      points.size(),
      [&](auto visit) {
        for (const auto& [x, e] : points) visit(x, e);
      },
      line_only);
}

std::string us_date_to_iso(std::string_view text) {
  const auto parts = split_fields(text, " ");
  if (parts.size() != 2) return std::string(text);
  const auto date = split_fields(parts[0], "/");
  const auto time = split_fields(parts[1], ":");
  if (date.size() != 3 || time.size() != 3 || date[0].size() != 2 || date[1].size() != 2 ||
      date[2].size() != 4)
    return std::string(text);
  const std::string_view seconds = time[2].substr(0, time[2].find('.'));
  for (const auto field : {date[0], date[1], date[2], time[0], time[1], seconds})
    for (char c : field)
      if (c < '0' || c > '9') return std::string(text);
  return std::string(date[2]) + "-" + std::string(date[0]) + "-" + std::string(date[1]) + "T" +
         std::string(parts[1]);
}

std::vector<std::string_view> split_numbers(std::string_view text, size_t limit) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i <= text.size() && out.size() < limit; ++i) {
    const char c = i < text.size() ? text[i] : ' ';
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    const bool sign_after_digit =
        (c == '-' || c == '+') && i > 0 &&
        ((text[i - 1] >= '0' && text[i - 1] <= '9') || text[i - 1] == '.');
    if (blank || sign_after_digit) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = blank ? std::string_view::npos : i;
    } else if (start == std::string_view::npos) {
      start = i;
    }
  }
  return out;
}

}  // namespace morvex::io::detail
