// IMS 1.0 and 2.0 pulse-height data (.phd, .pha), the text messages of the CTBTO's International
// Monitoring System: an optional "BEGIN IMS2.0" / "MSG_TYPE" / "DATA_TYPE" envelope, then
// blocks opened by '#' lines, ended by "STOP". Read here:
//
//   #Header       station, detector, system type, geometry, qualifier / sample reference id,
//                 measurement id, detector and gas background ids / transmit date and time
//   #Comment      free text
//   #Acquisition  start date (yyyy/mm/dd), start time, real time (s), live time (s)
//   #g_Energy     calibration points: energy (keV), centroid (channels), uncertainty
//   #g_Spectrum   number of channels and energy span (keV), then rows of the number of the row's
//                 first channel followed by its counts
//
// Other blocks (#Collection, #g_Resolution, #g_Efficiency, #Calibration, #Certificate, ...) are
// skipped. A message with only beta-gamma histograms is refused as not supported. The
// calibration is the polynomial through the #g_Energy points (a line through two, a
// least-squares quadratic through more), in the channel numbering of #g_Spectrum: record
// channel 0 is the first row's first channel.
#include <cmath>

#include "formats.hpp"
#include "reader_support.hpp"

namespace morvex::io::detail {

namespace {

struct Block {
  std::string name;  // without '#'
  uint64_t line = 0;
  std::string_view body;  // the lines after the '#' line, up to the next block or STOP
};

// A block's non-blank lines, trimmed, with their numbers. Read in place, so a block costs no
// memory however many lines it has.
class BlockLines {
 public:
  explicit BlockLines(const Block& block) noexcept : cursor_(block.body), first_(block.line) {}
  std::optional<std::pair<uint64_t, std::string_view>> next() {
    while (auto raw = cursor_.next()) {
      const std::string_view line = trim(*raw);
      if (!line.empty()) return std::pair{first_ + cursor_.line(), line};
    }
    return std::nullopt;
  }

 private:
  LineCursor cursor_;
  uint64_t first_;
};

bool starts_with_word(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && lower(text.substr(0, word.size())) == lower(word);
}

}  // namespace

bool looks_like_ims(std::string_view bytes) noexcept {
  const std::string_view text = skip_bom_and_blanks(bytes);
  return starts_with_word(text, "BEGIN IMS") || starts_with_word(text, "#Header");
}

SpectrumFile parse_ims(std::string_view bytes, const std::string& name, const ReadLimits& limits) {
  std::vector<Block> blocks;
  std::vector<std::pair<std::string, std::string>> envelope;
  const std::string_view message = skip_bom_and_blanks(bytes);
  LineCursor cursor(message);
  size_t body_start = 0;
  const auto close_block = [&](size_t end) {
    if (!blocks.empty()) blocks.back().body = message.substr(body_start, end - body_start);
  };
  for (;;) {
    const size_t line_start = cursor.position();
    const auto raw = cursor.next();
    if (!raw) {
      close_block(message.size());
      break;
    }
    const std::string_view line = trim(*raw);
    if (line.empty()) continue;
    if (line == "STOP") {
      close_block(line_start);
      break;
    }
    if (line.front() == '#') {
      close_block(line_start);
      if (blocks.size() >= MAX_METADATA_FIELDS)
        fail_at_line(name, cursor.line(), too_many_fields());
      const auto words = split_fields(line.substr(1), " \t", 1);
      blocks.push_back({words.empty() ? std::string() : std::string(words[0]), cursor.line(), {}});
      body_start = cursor.position();
    } else if (blocks.empty()) {
      const auto words = split_fields(line, " \t", 2);
      if (words.size() < 2) continue;
      if (envelope.size() >= MAX_METADATA_FIELDS)
        fail_at_line(name, cursor.line(), too_many_fields());
      envelope.emplace_back(std::string(words[0]), std::string(words[1]));
    }
  }
  SpectrumRecord record;
  for (const auto& entry : envelope)
    if (entry.first == "DATA_TYPE" || entry.first == "MSG_ID")
      record.metadata.emplace_back(lower(entry.first), entry.second);
  std::vector<std::pair<double, double>> points;  // centroid, energy
  const Block* spectrum = nullptr;
  bool beta = false;
  for (const Block& block : blocks) {
    const std::string key = lower(block.name);
    if (key == "header") {
      BlockLines lines(block);
      if (const auto first_line = lines.next()) {
        const auto words = split_fields(first_line->second, " \t", 5);
        static constexpr const char* keys[] = {"station", "detector", "system_type", "geometry",
                                               "qualifier"};
        for (size_t i = 0; i < words.size() && i < 5; ++i)
          record.metadata.emplace_back(keys[i], std::string(words[i]));
        if (words.size() >= 2) record.name = std::string(words[0]) + " " + std::string(words[1]);
      }
      if (const auto second_line = lines.next()) {
        const auto words = split_fields(second_line->second, " \t", 4);
        static constexpr const char* keys[] = {"sample_reference", "measurement_id",
                                               "detector_background_id", "gas_background_id"};
        for (size_t i = 0; i < words.size() && i < 4; ++i)
          record.metadata.emplace_back(keys[i], std::string(words[i]));
      }
    } else if (key == "comment") {
      std::string text;
      BlockLines lines(block);
      while (const auto entry = lines.next())
        text += (text.empty() ? "" : "\n") + std::string(entry->second);
      if (!text.empty()) record.metadata.emplace_back("comment", text);
    } else if (key == "acquisition") {
      const auto first_line = BlockLines(block).next();
      if (!first_line) fail_at_line(name, block.line, "#Acquisition block is empty");
      const auto [at, text] = *first_line;
      const auto words = split_fields(text, " \t", 4);
      if (words.size() < 4)
        fail_at_line(name, at,
                     "#Acquisition: expected 'date time real live', found " + quote(text));
      std::string date(words[0]);
      for (char& c : date)
        if (c == '/') c = '-';
      record.start_time = date + "T" + std::string(words[1]);
      record.real_time_s = count_at_line(words[2], name, at, "real time");
      record.live_time_s = count_at_line(words[3], name, at, "live time");
      if (record.real_time_s < 0.0 || record.live_time_s < 0.0)
        fail_at_line(name, at, "#Acquisition: a negative time");
    } else if (key == "g_energy") {
      BlockLines lines(block);
      while (const auto entry = lines.next()) {
        const auto [at, text] = *entry;
        const auto words = split_fields(text, " \t", 2);
        if (words.size() < 2)
          fail_at_line(name, at, "#g_Energy: expected 'energy centroid', found " + quote(text));
        const double energy = count_at_line(words[0], name, at, "calibration energy");
        const double centroid = count_at_line(words[1], name, at, "calibration centroid");
        if (points.size() >= MAX_METADATA_FIELDS) fail_at_line(name, at, too_many_fields());
        points.emplace_back(centroid, energy);
      }
    } else if (key == "g_spectrum") {
      if (spectrum) fail_at_line(name, block.line, "second #g_Spectrum block");
      spectrum = &block;
    } else if (key.substr(0, 2) == "b_" || key == "histogram") {
      beta = true;
    }
  }
  if (!spectrum) {
    if (beta)
      fail_file(name, "IMS beta-gamma coincidence data is not supported (no #g_Spectrum block)");
    fail_file(name, "no #g_Spectrum block");
  }
  BlockLines rows(*spectrum);
  const auto head_entry = rows.next();
  if (!head_entry) fail_at_line(name, spectrum->line, "#g_Spectrum block is empty");
  const auto [head_line, head] = *head_entry;
  const auto head_words = split_fields(head, " \t", 2);
  if (head_words.empty())
    fail_at_line(name, head_line, "#g_Spectrum: expected the number of channels");
  const int64_t declared = integer_at_line(head_words[0], name, head_line, "channel count");
  if (declared < 1)
    fail_at_line(name, head_line,
                 "#g_Spectrum: channel count " + std::to_string(declared) + " is out of range");
  if (static_cast<uint64_t>(declared) > channel_room(limits, 0))
    fail_at_line(name, head_line, "#g_Spectrum: " + too_many_channels(limits));
  if (head_words.size() >= 2) record.metadata.emplace_back("energy_span_keV", head_words[1]);
  int64_t first = 0;
  for (size_t i = 1; const auto row = rows.next(); ++i) {
    const auto [at, text] = *row;
    FieldCursor words(text, " \t");
    const int64_t channel = integer_at_line(*words.next(), name, at, "channel number");
    if (i == 1) {
      if (channel < 0 || channel > 1)
        fail_at_line(name, at, "#g_Spectrum starts at channel " + std::to_string(channel));
      first = channel;
    }
    const int64_t expected = first + static_cast<int64_t>(record.counts.size());
    if (channel != expected)
      fail_at_line(name, at,
                   "#g_Spectrum row starts at channel " + std::to_string(channel) + ", expected " +
                       std::to_string(expected));
    while (const auto word = words.next()) {
      if (record.counts.size() == static_cast<size_t>(declared))
        fail_at_line(
            name, at,
            "#g_Spectrum holds more counts than its " + std::to_string(declared) + " channels");
      record.counts.push_back(count_at_line(*word, name, at, "count"));
    }
  }
  if (record.counts.size() != static_cast<size_t>(declared))
    fail_at_line(name, head_line,
                 "#g_Spectrum declares " + std::to_string(declared) + " channels but holds " +
                     std::to_string(record.counts.size()) + " counts");
  if (first != 0) record.metadata.emplace_back("first_channel_number", std::to_string(first));
  for (auto& point : points) point.first -= static_cast<double>(first);
  record.energy_calibration = calibration_from_points(points);
  if (!points.empty() && record.energy_calibration.empty())
    record.warnings.push_back(
        "the #g_Energy points do not define a calibration (fewer than two, or their centroids do "
        "not spread); it is ignored");
  SpectrumFile result{name, "ims", {}};
  result.spectra.push_back(std::move(record));
  return result;
}

}  // namespace morvex::io::detail
