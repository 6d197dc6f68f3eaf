#include "table.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace morvex::tool {

Cell number_or_empty(double value) {
  if (std::isnan(value)) return std::monostate{};
  return value;
}

std::string shortest(double value) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc{} ? std::string(text, end) : std::string("nan");
}

std::string output_text(std::string_view text, bool controls_too) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (controls_too && (byte < 0x20 || byte == 0x7f))
        out += replacement;
      else
        out += static_cast<char>(byte);
      ++i;
      continue;
    }
    // The length and the smallest code point of each lead byte; anything else is no lead.
    size_t length = 0;
    uint32_t point = 0;
    uint32_t smallest = 0;
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2, point = byte & 0x1Fu, smallest = 0x80;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3, point = byte & 0x0Fu, smallest = 0x800;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4, point = byte & 0x07u, smallest = 0x10000;
    }
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0u) == 0x80u;
      point = (point << 6) | (next & 0x3Fu);
    }
    valid = valid && point >= smallest && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
    if (!valid) {
      out += replacement;  // one byte at a time, so the text after it survives
      ++i;
      continue;
    }
    if (controls_too && point >= 0x80 && point <= 0x9F)
      out += replacement;
    else
      out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

namespace {

// A copy of the result whose every text is fit for the format.
FileResult for_output(const FileResult& result, bool controls_too) {
  FileResult r = result;
  auto fix = [controls_too](std::string& text) { text = output_text(text, controls_too); };
  fix(r.file);
  fix(r.format);
  fix(r.spectrum);
  fix(r.error);
  for (std::string& w : r.warnings) fix(w);
  for (auto& [key, value] : r.notes) {
    fix(key);
    if (auto* text = std::get_if<std::string>(&value)) fix(*text);
  }
  auto fix_table = [&fix](Table& table) {
    for (Column& c : table.columns) fix(c.name);
    for (auto& row : table.rows)
      for (Cell& cell : row)
        if (auto* text = std::get_if<std::string>(&cell)) fix(*text);
  };
  fix_table(r.table);
  for (auto& [name, table] : r.extra_tables) {
    fix(name);
    fix_table(table);
  }
  return r;
}

std::string plain(const Cell& cell, int decimals) {
  if (std::holds_alternative<std::monostate>(cell)) return {};
  if (const auto* i = std::get_if<int64_t>(&cell)) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&cell)) return *s;
  const double value = std::get<double>(cell);
  if (decimals < 0) return shortest(value);
  // As printf's "%.*f" gives it (the exact value rounded to the digits), without its
  // multiple-precision arithmetic; a value too long for the buffer takes printf's way.
  char text[128];
  const auto [end, ec] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (ec == std::errc{}) return std::string(text, end);
  const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  if (length < 0) return "?";
  std::string wide(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(wide.data(), wide.size(), "%.*f", decimals, value);
  wide.resize(static_cast<size_t>(length));
  return wide;
}

std::string delimited(const std::string& text, char separator) {
  // CSV quoting where a field needs it; TSV fields cannot hold tabs or line breaks.
  if (separator == '\t') {
    std::string out = text;
    for (char& c : out)
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
  }
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string note_text(const NoteValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return shortest(*d);
  std::string text;
  for (double v : std::get<std::vector<double>>(value))
    text += (text.empty() ? "" : " ") + shortest(v);
  return text;
}

nlohmann::ordered_json number_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

nlohmann::ordered_json note_json(const NoteValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) return number_json(*d);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (double v : std::get<std::vector<double>>(value)) list.push_back(number_json(v));
  return list;
}

void print_notes(std::ostream& out, const FileResult& result) {
  for (const auto& [key, value] : result.notes)
    out << "# " << key << ": " << note_text(value) << "\n";
}

void print_aligned_table(std::ostream& out, const Table& table) {
  std::vector<std::vector<std::string>> text;
  std::vector<size_t> width(table.columns.size(), 0);
  for (size_t c = 0; c < table.columns.size(); ++c) width[c] = table.columns[c].name.size();
  for (const auto& row : table.rows) {
    std::vector<std::string> line;
    for (size_t c = 0; c < row.size(); ++c) {
      std::string cell = plain(row[c], table.columns[c].decimals);
      if (cell.empty()) cell = "-";
      width[c] = std::max(width[c], cell.size());
      line.push_back(std::move(cell));
    }
    text.push_back(std::move(line));
  }
  // Numbers right-aligned, text left-aligned; two blanks between columns.
  auto emit = [&](const std::vector<std::string>& line, const std::vector<Cell>* row) {
    std::string buffer;
    for (size_t c = 0; c < line.size(); ++c) {
      const bool left = row != nullptr && std::holds_alternative<std::string>((*row)[c]);
      const std::string pad(width[c] - line[c].size(), ' ');
      if (c > 0) buffer += "  ";
      buffer += left ? line[c] + pad : pad + line[c];
    }
    while (!buffer.empty() && buffer.back() == ' ') buffer.pop_back();
    out << buffer << "\n";
  };
  std::vector<std::string> names;
  for (const auto& column : table.columns) names.push_back(column.name);
  emit(names, nullptr);
  for (size_t r = 0; r < text.size(); ++r) emit(text[r], &table.rows[r]);
}

void print_aligned(std::ostream& out, const FileResult& result, bool heading, bool extra) {
  if (heading) out << "== " << result.file << "\n";
  print_notes(out, result);
  print_aligned_table(out, result.table);
  if (!extra) return;
  for (const auto& [name, table] : result.extra_tables) {
    out << "\n# " << name << ": " << table.rows.size() << "\n";
    if (!table.rows.empty()) print_aligned_table(out, table);
  }
}

// The notes (without a file column each file is a spectrum of its own) and the header, then the
// rows.
void render_delimited(std::ostream& head, std::ostream& rows, const FileResult& result,
                      char separator, bool file_column) {
  if (!file_column) print_notes(head, result);
  const auto& columns = result.table.columns;
  const bool live_time = result.row_live_time_s.has_value() &&
                         std::none_of(columns.begin(), columns.end(),
                                      [](const Column& c) { return c.name == "live_time_s"; });
  std::string line = file_column ? std::string("file") + separator : std::string();
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) line += separator;
    line += columns[c].name;
  }
  if (live_time) line += (columns.empty() ? "" : std::string(1, separator)) + "live_time_s";
  head << line << "\n";
  const std::string file = file_column ? delimited(result.file, separator) + separator : "";
  const std::string time =
      live_time ? delimited(plain(*result.row_live_time_s, -1), separator) : "";
  for (const auto& row : result.table.rows) {
    line = file;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += separator;
      line += delimited(plain(row[c], -1), separator);
    }
    if (live_time) line += (row.empty() ? "" : std::string(1, separator)) + time;
    rows << line << "\n";
  }
}

nlohmann::ordered_json cell_json(const Cell& cell) {
  if (std::holds_alternative<std::monostate>(cell)) return nullptr;
  if (const auto* i = std::get_if<int64_t>(&cell)) return *i;
  if (const auto* s = std::get_if<std::string>(&cell)) return *s;
  return number_json(std::get<double>(cell));
}

nlohmann::ordered_json rows_json(const Table& table) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : table.rows) {
    nlohmann::ordered_json object;
    for (size_t c = 0; c < row.size(); ++c) object[table.columns[c].name] = cell_json(row[c]);
    rows.push_back(std::move(object));
  }
  return rows;
}

// The entry of one file in the document's "files" array, laid out as a dump of the whole
// document would lay it out there (two levels in).
std::string render_json(const FileResult& result) {
  nlohmann::ordered_json entry;
  entry["file"] = result.file;
  entry["ok"] = result.ok;
  if (!result.format.empty()) entry["format"] = result.format;
  if (!result.spectrum.empty()) entry["spectrum"] = result.spectrum;
  if (!result.ok) entry["error"] = result.error;
  entry["warnings"] = result.warnings;
  if (result.ok) {
    nlohmann::ordered_json notes = nlohmann::ordered_json::object();
    for (const auto& [key, value] : result.notes) notes[key] = note_json(value);
    entry["notes"] = notes;
    entry["rows"] = rows_json(result.table);
    for (const auto& [name, table] : result.extra_tables) entry[name] = rows_json(table);
    for (const auto& [key, value] : result.json_fields.items()) entry[key] = value;
  }
  // Every text is valid UTF-8 by now; replacing on error is the second guard, never an abort.
  // A dumped string holds no line break, so indenting line by line is safe.
  const std::string text =
      entry.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out = "    ";
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

RenderedResult render_result(const FileResult& unchecked, const PrintOptions& options) {
  // JSON escapes control characters itself; the line-based formats cannot hold them.
  const FileResult result = for_output(unchecked, options.format != Format::json);
  RenderedResult rendered;
  rendered.ok = result.ok;
  if (options.format == Format::json) {
    rendered.head = render_json(result);
    return rendered;
  }
  if (!result.ok) return rendered;
  std::ostringstream head;
  std::ostringstream rows;
  switch (options.format) {
    case Format::table: print_aligned(head, result, options.headings, options.extra_tables); break;
    case Format::csv: render_delimited(head, rows, result, ',', options.file_column); break;
    case Format::tsv: render_delimited(head, rows, result, '\t', options.file_column); break;
    case Format::json: break;
  }
  rendered.head = std::move(head).str();
  rendered.rows = std::move(rows).str();
  return rendered;
}

void ResultPrinter::add(const RenderedResult& result, std::string& out) {
  if (options_.format == Format::json) {
    out += entries_ == 0 ? "{\n  \"files\": [\n" : ",\n";
    out += result.head;
    ++entries_;
    if (!result.ok) ++failed_;
    return;
  }
  if (!result.ok) return;
  if (options_.format == Format::table) {
    if (printed_) out += "\n";
    out += result.head;
  } else {
    if (!printed_ || !options_.file_column) out += result.head;
    out += result.rows;
  }
  printed_ = true;
}

void ResultPrinter::end(std::string& out) {
  if (options_.format != Format::json) return;
  out += entries_ == 0 ? "{\n  \"files\": [],\n" : "\n  ],\n";
  out += "  \"succeeded\": " + std::to_string(entries_ - failed_) + ",\n";
  out += "  \"failed\": " + std::to_string(failed_) + "\n}\n";
}

void print_results(std::ostream& out, const std::vector<FileResult>& results,
                   const PrintOptions& options) {
  ResultPrinter printer(options);
  std::string text;
  for (const FileResult& result : results) printer.add(render_result(result, options), text);
  printer.end(text);
  out << text;
}

}  // namespace morvex::tool
