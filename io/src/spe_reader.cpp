// IAEA/ORTEC ASCII spectra (.Spe): "$NAME:" section lines, each followed by its content lines.
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "formats.hpp"
#include "reader_support.hpp"

namespace morvex::io::detail {

namespace {

struct Section {
  std::string_view name;  // without "$" and ":"
  uint64_t line = 0;
  std::string_view rest;  // what follows the ':' on the header line, trimmed
  std::string_view body;  // the lines after the header line, up to the next section
};

// A section's non-blank lines, trimmed, with their numbers: the rest of the header line first.
// Read in place, so a section costs no memory however many lines it has.
class ContentLines {
 public:
  explicit ContentLines(const Section& section) noexcept
      : section_(section), cursor_(section.body) {}
  std::optional<std::pair<uint64_t, std::string_view>> next() {
    if (!rest_done_) {
      rest_done_ = true;
      if (!section_.rest.empty()) return std::pair{section_.line, section_.rest};
    }
    while (auto raw = cursor_.next()) {
      const std::string_view line = trim(*raw);
      if (!line.empty()) return std::pair{section_.line + cursor_.line(), line};
    }
    return std::nullopt;
  }

 private:
  const Section& section_;
  LineCursor cursor_;
  bool rest_done_ = false;
};

// Calls visit(section) for each section in file order, as soon as the section is complete.
template <typename Visit>
void for_each_section(std::string_view text, const std::string& file, Visit visit) {
  LineCursor cursor(text);
  std::optional<Section> open;
  size_t body_start = 0;
  for (;;) {
    // The lines of an open section's body are its visitor's; here only the next header counts.
    if (open) cursor.skip_to_marked_line('$');
    const size_t line_start = cursor.position();
    const auto raw = cursor.next();
    // Only a header line needs trimming here; the others are only looked at for their first
    // character that is not blank.
    size_t lead = 0;
    if (raw)
      while (lead < raw->size() && is_blank((*raw)[lead])) ++lead;
    const bool header = raw && lead < raw->size() && (*raw)[lead] == '$';
    const std::string_view line = header ? trim(raw->substr(lead)) : std::string_view{};
    if (!raw || header) {
      if (open) {
        open->body = text.substr(body_start, line_start - body_start);
        visit(*open);
      }
      if (!raw) break;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 1)
        fail_at_line(file, cursor.line(), "section header " + quote(line) + " lacks its ':'");
      open = Section{line.substr(1, colon - 1), cursor.line(), trim(line.substr(colon + 1)), {}};
      body_start = cursor.position();
    } else if (!open && lead < raw->size()) {
      fail_at_line(file, cursor.line(),
                   "expected a '$' section header, found " + quote(trim(*raw)));
    }
  }
}

// The first content line (blank lines are dropped), or an error naming the section.
std::pair<uint64_t, std::string_view> first_line(const Section& section, const std::string& file) {
  if (auto line = ContentLines(section).next()) return *line;
  fail_at_line(file, section.line, "$" + std::string(section.name) + ": section is empty");
}

// The counts of the lines of text, as the content lines give them: each line trimmed, blank
// lines dropped, fields split at blanks, tabs and commas, every field a finite number. line is
// the number of the first of them. Appends to counts, at most to `room` entries: one more
// calls too_many(line), which throws.
template <typename TooMany>
void read_count_lines(std::string_view text, uint64_t line, const std::string& file, size_t room,
                      const TooMany& too_many, std::vector<double>& counts) {
  if (read_plain_counts(text, room, counts)) return;
  const char* const data = text.data();
  const size_t size = text.size();
  // The plain counts gather in a local block, appended to counts when full and at the end: the
  // loop then keeps its place in registers, where pushing each count would store the vector's
  // end every time (a store the byte reads might alias).
  constexpr size_t BLOCK = 512;
  double block[BLOCK];
  size_t in_block = 0;
  const auto total = [&] { return counts.size() + in_block; };
  const auto flush = [&] {
    counts.insert(counts.end(), block, block + in_block);
    in_block = 0;
  };
  size_t pos = 0;
  while (pos < size) {
    // A line of plain digits and separators, the common case, is parsed in one pass; any other
    // byte sends the whole line to the general parser, so that both give the same counts and
    // the same errors.
    const size_t start = pos;
    const size_t held = total();
    bool plain = true;
    for (;;) {
      // Blanks eight at a time (counts are mostly right-aligned in a fixed width), then any
      // separator byte by byte.
      while (pos + 8 <= size) {
        uint64_t word = 0;
        std::memcpy(&word, data + pos, 8);
        word ^= 0x2020202020202020u;
        if (word != 0) {
          if constexpr (std::endian::native == std::endian::little)
            pos += static_cast<size_t>(std::countr_zero(word)) / 8;
          break;
        }
        pos += 8;
      }
      while (pos < size && (data[pos] == ' ' || data[pos] == '\t' || data[pos] == ',')) ++pos;
      if (pos == size || data[pos] == '\n' || data[pos] == '\r') break;
      const auto digit = [&](size_t at) { return static_cast<unsigned>(data[at]) - '0'; };
      if (digit(pos) > 9) {
        plain = false;
        break;
      }
      // Up to 15 digits make an integer below 2^53, which a double holds exactly; a longer
      // run (whose sum may wrap) goes to the general parser.
      const size_t first = pos;
      uint64_t value = digit(pos++);
      for (unsigned d = 0; pos < size && (d = digit(pos)) <= 9; ++pos) value = value * 10 + d;
      const char next = pos < size ? data[pos] : '\n';
      if (pos - first > 15 ||
          !(next == ' ' || next == '\t' || next == ',' || next == '\n' || next == '\r')) {
        plain = false;
        break;
      }
      if (total() == room) too_many(line);
      if (in_block == BLOCK) flush();
      block[in_block++] = static_cast<double>(value);
    }
    if (!plain) {
      // What this line gave so far is dropped, wherever it went.
      if (held >= counts.size()) {
        in_block = held - counts.size();
      } else {
        counts.resize(held);
        in_block = 0;
      }
      flush();
      while (pos < size && data[pos] != '\n' && data[pos] != '\r') ++pos;
      FieldCursor tokens(trim(text.substr(start, pos - start)), " \t,");
      while (const auto field = tokens.next()) {
        if (counts.size() == room) too_many(line);
        counts.push_back(count_at_line(*field, file, line, "count"));
      }
    }
    // The line's end: \n, \r\n or \r.
    if (pos < size) pos += data[pos] == '\r' && pos + 1 < size && data[pos + 1] == '\n' ? 2 : 1;
    ++line;
  }
  flush();
}

void read_data(const Section& section, const std::string& file, const ReadLimits& limits,
               SpectrumRecord& record) {
  const auto [range_line, range_text] = first_line(section, file);
  const auto range = split_fields(range_text, " \t", 3);
  if (range.size() != 2)
    fail_at_line(file, range_line,
                 "$DATA: expected 'first last' channel numbers, found " + quote(range_text));
  const int64_t first = integer_at_line(range[0], file, range_line, "first channel");
  const int64_t last = integer_at_line(range[1], file, range_line, "last channel");
  if (first < 0 || last < first || static_cast<uint64_t>(last) >= MAX_CHANNELS)
    fail_at_line(file, range_line,
                 "$DATA: channel range " + std::to_string(first) + ".." + std::to_string(last) +
                     " is out of range");
  if (static_cast<uint64_t>(last) >= channel_room(limits, 0))
    fail_at_line(file, range_line, "$DATA: " + too_many_channels(limits));
  const auto expected = static_cast<size_t>(last - first + 1);
  record.counts.reserve(static_cast<size_t>(last) + 1);  // once: the counts never move
  record.counts.assign(static_cast<size_t>(first), 0.0);
  // The counts follow the range line: the body from its start when the range stood on the
  // header line, else from the line after the range.
  std::string_view counts_text = section.body;
  uint64_t counts_line = section.line + 1;
  if (section.rest.empty()) {
    LineCursor cursor(section.body);
    while (const auto raw = cursor.next())
      if (!trim(*raw).empty()) break;
    counts_text.remove_prefix(cursor.position());
    counts_line = section.line + cursor.line() + 1;
  }
  read_count_lines(
      counts_text, counts_line, file, static_cast<size_t>(last) + 1,
      [&](uint64_t line) {
        fail_at_line(file, line,
                     "$DATA declares " + std::to_string(expected) + " channels (" +
                         std::to_string(first) + ".." + std::to_string(last) +
                         ") but holds more counts");
      },
      record.counts);
  const size_t found = record.counts.size() - static_cast<size_t>(first);
  if (found != expected)
    fail_at_line(file, range_line,
                 "$DATA declares " + std::to_string(expected) + " channels (" +
                     std::to_string(first) + ".." + std::to_string(last) + ") but holds " +
                     std::to_string(found) + " counts");
  if (first > 0) record.metadata.emplace_back("first_channel", std::to_string(first));
}

std::vector<double> numbers_of(std::string_view text, const std::string& file, uint64_t line,
                               const char* what, size_t limit) {
  std::vector<double> values;
  FieldCursor tokens(text, " \t,");
  for (auto field = tokens.next(); field && values.size() < limit; field = tokens.next()) {
    const std::string_view token = *field;
    std::optional<double> value;
    try {
      value = to_double(token);
    } catch (const std::range_error&) {
      fail_at_line(file, line, std::string(what) + " " + quote(token) + " is out of range");
    }
    if (!value) {
      if (values.empty()) count_at_line(token, file, line, what);  // throws
      break;  // a unit after the numbers ("keV")
    }
    values.push_back(*value);
  }
  return values;
}

std::string joined(const Section& section) {
  std::string out;
  ContentLines lines(section);
  while (const auto entry = lines.next()) {
    if (!out.empty()) out += "\n";
    out += entry->second;
  }
  return out;
}

}  // namespace

bool looks_like_spe(std::string_view bytes) noexcept {
  // A "$" and a section name in capitals start the file; the parser checks the rest.
  const std::string_view text = skip_bom_and_blanks(bytes);
  return text.size() >= 2 && text[0] == '$' && text[1] >= 'A' && text[1] <= 'Z';
}

SpectrumFile parse_spe(std::string_view bytes, const std::string& name, const ReadLimits& limits) {
  SpectrumRecord record;
  std::vector<double> ener_fit;
  std::vector<double> mca_cal;
  bool have_data = false;
  for_each_section(bytes, name, [&](const Section& section) {
    if (section.name == "DATA") {
      if (have_data) fail_at_line(name, section.line, "second $DATA section");
      read_data(section, name, limits, record);
      have_data = true;
    } else if (section.name == "SPEC_ID") {
      if (auto line = ContentLines(section).next()) record.name = std::string(line->second);
    } else if (section.name == "MEAS_TIM") {
      const auto [line, text] = first_line(section, name);
      const auto times = numbers_of(text, name, line, "time", 2);
      if (times.size() != 2 || times[0] < 0.0 || times[1] < 0.0)
        fail_at_line(name, line,
                     "$MEAS_TIM: expected 'live real' times in seconds, found " + quote(text));
      record.live_time_s = times[0];
      record.real_time_s = times[1];
    } else if (section.name == "DATE_MEA") {
      if (auto line = ContentLines(section).next())
        record.start_time = us_date_to_iso(line->second);
    } else if (section.name == "ENER_FIT") {
      const auto [line, text] = first_line(section, name);
      ener_fit = numbers_of(text, name, line, "calibration coefficient", MAX_CALIBRATION_TERMS);
    } else if (section.name == "MCA_CAL") {
      ContentLines lines(section);
      const auto [line, text] = first_line(section, name);
      lines.next();
      const int64_t terms = integer_at_line(trim(text), name, line, "$MCA_CAL term count");
      if (terms < 1 || static_cast<uint64_t>(terms) > MAX_CALIBRATION_TERMS)
        fail_at_line(name, line,
                     "$MCA_CAL: term count " + std::to_string(terms) + " is out of range 1.." +
                         std::to_string(MAX_CALIBRATION_TERMS));
      const auto coefficients = lines.next();
      if (!coefficients) fail_at_line(name, line, "$MCA_CAL: coefficient line missing");
      const auto [cline, ctext] = *coefficients;
      mca_cal =
          numbers_of(ctext, name, cline, "calibration coefficient", static_cast<size_t>(terms));
      if (mca_cal.size() != static_cast<size_t>(terms))
        fail_at_line(
            name, cline,
            "$MCA_CAL: expected " + std::to_string(terms) + " coefficients, found " + quote(ctext));
      if (lower(ctext).find("mev") != std::string::npos)
        for (double& c : mca_cal) c *= 1000.0;
    } else if (section.name == "SHAPE_CAL") {
      // Like $MCA_CAL: a term count, then FWHM coefficients in channels. Also kept as read.
      record.metadata.emplace_back(section.name, joined(section));
      ContentLines lines(section);
      const auto count_line = lines.next();
      const auto coefficient_line = lines.next();
      if (count_line && coefficient_line) {
        const auto [line, text] = *count_line;
        const int64_t terms = integer_at_line(trim(text), name, line, "$SHAPE_CAL term count");
        if (terms < 1 || terms > 8)
          fail_at_line(name, line,
                       "$SHAPE_CAL: term count " + std::to_string(terms) + " is out of range 1..8");
        const auto [cline, ctext] = *coefficient_line;
        record.fwhm_calibration =
            numbers_of(ctext, name, cline, "shape coefficient", static_cast<size_t>(terms));
        drop_zero_calibration(record.fwhm_calibration);
      }
    } else if (section.name == "ROI") {
      const auto [line, text] = first_line(section, name);
      const int64_t count = integer_at_line(trim(text), name, line, "$ROI count");
      uint64_t held = 0;
      for (ContentLines lines(section); lines.next();) ++held;
      --held;  // the count line
      if (count < 0 || static_cast<uint64_t>(count) > held)
        fail_at_line(name, line,
                     "$ROI: declares " + std::to_string(count) + " regions, the section holds " +
                         std::to_string(held));
      if (static_cast<uint64_t>(count) > MAX_REGIONS)
        fail_at_line(name, line,
                     "$ROI: " + std::to_string(count) +
                         " regions, more than the reader's limit of " +
                         std::to_string(MAX_REGIONS));
      ContentLines lines(section);
      lines.next();
      for (int64_t i = 0; i < count; ++i) {
        const auto [rline, rtext] = *lines.next();
        const auto bounds = split_fields(rtext, " \t", 3);
        if (bounds.size() != 2)
          fail_at_line(name, rline, "$ROI: expected 'first last', found " + quote(rtext));
        const int64_t lo = integer_at_line(bounds[0], name, rline, "ROI channel");
        const int64_t hi = integer_at_line(bounds[1], name, rline, "ROI channel");
        if (lo < 0 || hi < lo)
          fail_at_line(name, rline, "$ROI: region " + quote(rtext) + " is out of range");
        record.rois.emplace_back(lo, hi);
      }
    } else {
      if (record.metadata.size() >= MAX_METADATA_FIELDS)
        fail_at_line(name, section.line, too_many_fields());
      record.metadata.emplace_back(section.name, joined(section));
    }
  });
  if (!have_data) fail_file(name, "no $DATA section (not an IAEA/ORTEC spectrum?)");
  // An all-zero $MCA_CAL does not hide a real $ENER_FIT; zeros in both are left for the common
  // check, which drops them with a warning.
  const bool zero_mca_cal = drop_zero_calibration(mca_cal);
  const bool zero_ener_fit = drop_zero_calibration(ener_fit);
  record.energy_calibration = !mca_cal.empty() ? mca_cal : ener_fit;
  if (record.energy_calibration.empty() && (zero_mca_cal || zero_ener_fit))
    record.energy_calibration.assign(1, 0.0);
  // $MCA_CAL is the calibration ORTEC's programs write for the MCA and read back first (it may be
  // quadratic); $ENER_FIT is the older linear form kept beside it. Readers of the format take
  // $MCA_CAL when present, so that is the default; both are kept for a host to choose.
  if (!mca_cal.empty()) record.energy_calibrations.emplace_back("MCA_CAL", mca_cal);
  if (!ener_fit.empty()) record.energy_calibrations.emplace_back("ENER_FIT", ener_fit);
  SpectrumFile result{name, "spe", {}};
  result.spectra.push_back(std::move(record));
  return result;
}

}  // namespace morvex::io::detail
