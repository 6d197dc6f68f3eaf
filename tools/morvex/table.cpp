#include "table.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "decimal.hpp"

namespace morvex::tool {

Cell number_or_empty(double value) {
  if (std::isnan(value)) return std::monostate{};
  return value;
}

std::string shortest(double value) {
  std::string text;
  append_shortest(text, value);
  return text;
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

// Whether output_text() leaves the text as it is: plain ASCII, and without controls where they
// are replaced. Anything else takes output_text()'s way.
bool plain_text(std::string_view text, bool controls_too) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || (controls_too && (byte < 0x20 || byte == 0x7f))) return false;
  }
  return true;
}

// Calls visit(text) on every text of the result that an output shows: its names, messages,
// notes, column names and text cells. The one list of them, for the check and the fix below.
template <class Result, class Visit>
void for_each_text(Result& r, const Visit& visit) {
  auto visit_table = [&visit](auto& table) {
    for (auto& c : table.columns) visit(c.name);
    for (auto& row : table.rows)
      for (auto& cell : row)
        if (auto* text = std::get_if<std::string>(&cell)) visit(*text);
  };
  visit(r.file);
  visit(r.format);
  visit(r.spectrum);
  visit(r.error);
  for (auto& w : r.warnings) visit(w);
  for (auto& [key, value] : r.notes) {
    visit(key);
    if (auto* text = std::get_if<std::string>(&value)) visit(*text);
  }
  visit_table(r.table);
  for (auto& [name, table] : r.extra_tables) {
    visit(name);
    visit_table(table);
  }
}

// Whether every text of the result is fit for the format as it is, so that for_output() would
// copy it unchanged.
bool fit_for_output(const FileResult& r, bool controls_too) {
  bool fit = true;
  for_each_text(r, [&](const std::string& text) { fit = fit && plain_text(text, controls_too); });
  return fit;
}

// A copy of the result whose every text is fit for the format.
FileResult for_output(const FileResult& result, bool controls_too) {
  FileResult r = result;
  for_each_text(r, [controls_too](std::string& text) { text = output_text(text, controls_too); });
  return r;
}

// A cell as the formats print it (empty for an empty cell); decimals < 0: shortest exact form.
void append_plain(std::string& out, const Cell& cell, int decimals) {
  switch (cell.index()) {
    case 0: return;
    case 1: append_integer(out, *std::get_if<int64_t>(&cell)); return;
    case 2: {
      const double value = *std::get_if<double>(&cell);
      if (decimals < 0)
        append_shortest(out, value);
      else
        append_fixed(out, value, decimals);
      return;
    }
    default: out += *std::get_if<std::string>(&cell); return;
  }
}

// CSV quoting where a field needs it; TSV fields cannot hold tabs or line breaks.
void append_delimited(std::string& out, std::string_view text, char separator) {
  if (separator == '\t') {
    const size_t at = out.size();
    out.append(text);
    for (size_t i = at; i < out.size(); ++i)
      if (out[i] == '\t' || out[i] == '\n' || out[i] == '\r') out[i] = ' ';
    return;
  }
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_note(std::string& out, const NoteValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    out += *s;
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    append_integer(out, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    append_shortest(out, *d);
  } else {
    bool first = true;
    for (double v : std::get<std::vector<double>>(value)) {
      if (!first) out += ' ';
      first = false;
      append_shortest(out, v);
    }
  }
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

void print_notes(std::string& out, const FileResult& result) {
  for (const auto& [key, value] : result.notes) {
    out += "# ";
    out += key;
    out += ": ";
    append_note(out, value);
    out += '\n';
  }
}

// The texts of a table's cells side by side in one buffer, kept by each thread for the next
// table: cell k of the table (row by row) is text[ends[k - 1], ends[k]).
struct CellTexts {
  std::string text;
  std::vector<size_t> ends;
  std::vector<size_t> width;
};

void print_aligned_table(std::string& out, const Table& table) {
  thread_local CellTexts cells;
  cells.text.clear();
  cells.ends.clear();
  cells.width.assign(table.columns.size(), 0);
  std::vector<size_t>& width = cells.width;
  for (size_t c = 0; c < table.columns.size(); ++c) width[c] = table.columns[c].name.size();
  for (const auto& row : table.rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      const size_t at = cells.text.size();
      append_plain(cells.text, row[c], table.columns[c].decimals);
      if (cells.text.size() == at) cells.text += '-';
      width[c] = std::max(width[c], cells.text.size() - at);
      cells.ends.push_back(cells.text.size());
    }
  }
  // Numbers right-aligned, text left-aligned; two blanks between columns; no blank at the end.
  auto cell = [&](size_t c, std::string_view text, bool left) {
    if (c > 0) out.append(2, ' ');
    const size_t pad = width[c] - text.size();
    if (!left) out.append(pad, ' ');
    out.append(text);
    if (left) out.append(pad, ' ');
  };
  auto end_line = [&](size_t start) {
    size_t end = out.size();
    while (end > start && out[end - 1] == ' ') --end;
    out.resize(end);
    out += '\n';
  };
  size_t start = out.size();
  for (size_t c = 0; c < table.columns.size(); ++c) cell(c, table.columns[c].name, false);
  end_line(start);
  size_t k = 0;
  size_t from = 0;
  for (const auto& row : table.rows) {
    start = out.size();
    for (size_t c = 0; c < row.size(); ++c, ++k) {
      const std::string_view text(cells.text.data() + from, cells.ends[k] - from);
      from = cells.ends[k];
      cell(c, text, std::holds_alternative<std::string>(row[c]));
    }
    end_line(start);
  }
}

void print_aligned(std::string& out, const FileResult& result, bool heading, bool extra) {
  if (heading) {
    out += "== ";
    out += result.file;
    out += '\n';
  }
  print_notes(out, result);
  print_aligned_table(out, result.table);
  if (!extra) return;
  for (const auto& [name, table] : result.extra_tables) {
    out += "\n# ";
    out += name;
    out += ": ";
    append_integer(out, static_cast<int64_t>(table.rows.size()));
    out += '\n';
    if (!table.rows.empty()) print_aligned_table(out, table);
  }
}

// The notes (without a file column each file is a spectrum of its own) and the header, then the
// rows.
void render_delimited(std::string& head, std::string& rows, const FileResult& result,
                      char separator, bool file_column) {
  if (!file_column) print_notes(head, result);
  const auto& columns = result.table.columns;
  const bool live_time = result.row_live_time_s.has_value() &&
                         std::none_of(columns.begin(), columns.end(),
                                      [](const Column& c) { return c.name == "live_time_s"; });
  if (file_column) {
    head += "file";
    head += separator;
  }
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) head += separator;
    head += columns[c].name;
  }
  if (live_time) {
    if (!columns.empty()) head += separator;
    head += "live_time_s";
  }
  head += '\n';
  std::string field;
  std::string file;
  if (file_column) {
    append_delimited(file, result.file, separator);
    file += separator;
  }
  std::string time;
  if (live_time) {
    append_plain(field, *result.row_live_time_s, -1);
    append_delimited(time, field, separator);
  }
  for (const auto& row : result.table.rows) {
    rows += file;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) rows += separator;
      if (const auto* text = std::get_if<std::string>(&row[c])) {
        append_delimited(rows, *text, separator);
      } else {
        field.clear();
        append_plain(field, row[c], -1);
        append_delimited(rows, field, separator);
      }
    }
    if (live_time) {
      if (!row.empty()) rows += separator;
      rows += time;
    }
    rows += '\n';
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
  const nlohmann::ordered_json entry = json_entry(result);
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

nlohmann::ordered_json json_entry(const FileResult& result) {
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
  return entry;
}

FileResult fit_for_json(const FileResult& result) {
  return fit_for_output(result, false) ? result : for_output(result, false);
}

RenderedResult render_result(const FileResult& unchecked, const PrintOptions& options) {
  // JSON escapes control characters itself; the line-based formats cannot hold them. A result
  // whose texts need no change is printed as it is, without a copy.
  const bool controls_too = options.format != Format::json;
  std::optional<FileResult> fixed;
  if (!fit_for_output(unchecked, controls_too)) fixed = for_output(unchecked, controls_too);
  const FileResult& result = fixed ? *fixed : unchecked;
  RenderedResult rendered;
  rendered.ok = result.ok;
  if (options.format == Format::json) {
    rendered.head = render_json(result);
    return rendered;
  }
  if (!result.ok) return rendered;
  switch (options.format) {
    case Format::table:
      print_aligned(rendered.head, result, options.headings, options.extra_tables);
      break;
    case Format::csv:
      render_delimited(rendered.head, rendered.rows, result, ',', options.file_column);
      break;
    case Format::tsv:
      render_delimited(rendered.head, rendered.rows, result, '\t', options.file_column);
      break;
    case Format::json: break;
  }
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
