// Results as tables of typed cells, and the four ways the tool prints them.
#ifndef MORVEX_TOOL_TABLE_HPP
#define MORVEX_TOOL_TABLE_HPP

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvex::tool {

// An empty cell (no calibration, no value) prints as "-" in a table, nothing in CSV/TSV and
// null in JSON.
using Cell = std::variant<std::monostate, int64_t, double, std::string>;

struct Column {
  std::string name;   // stable, with its unit: "centroid_ch", "energy_keV", "net_area_counts"
  int decimals = -1;  // digits after the point in the aligned table; -1: shortest exact form
};

struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;
};

// Optional doubles: NaN becomes an empty cell.
Cell number_or_empty(double value);

enum class Format { table, csv, tsv, json };

// A value beside a table: text, a number, or a list of numbers (a calibration's coefficients).
// JSON keeps numbers as numbers; tables print them in their shortest exact form.
using NoteValue = std::variant<std::string, int64_t, double, std::vector<double>>;
using Notes = std::vector<std::pair<std::string, NoteValue>>;

// What one input produced: its table, or the message of why it failed.
struct FileResult {
  std::string file;
  std::string format;    // of the input ("spe", ...); empty for inputs that are not spectra
  std::string spectrum;  // the spectrum used, when the file holds several
  bool ok = false;
  std::string error;  // "FILE: line N: ..." when !ok
  std::vector<std::string> warnings;
  Notes notes;  // "# key: value" lines before the rows
  Table table;
  // For rows measured on a spectrum: its live time in seconds (an empty cell when the file
  // does not give it), which CSV/TSV rows carry in a live_time_s column (unless the table has
  // one), so that rows of many files can be joined and turned into rates without the notes.
  std::optional<Cell> row_live_time_s;
  // Further tables of the result under their names (a peak list's rejected entries): JSON
  // always holds them beside the rows; aligned tables print them when asked.
  std::vector<std::pair<std::string, Table>> extra_tables;
  // Fields that JSON output adds to the input's entry beside its notes and rows (values that
  // are lists or records, such as a calibration's coefficients).
  nlohmann::ordered_json json_fields = nlohmann::ordered_json::object();
};

struct PrintOptions {
  Format format = Format::table;
  bool file_column = true;    // CSV/TSV/JSON rows start with the file's name
  bool headings = false;      // aligned tables: a "== FILE" line before each file's table
  bool extra_tables = false;  // aligned tables: print FileResult::extra_tables too
};

// Text from files and file names as it may be printed: byte sequences that are not UTF-8 become
// U+FFFD, and with controls_too so do control characters (C0, DEL and C1: line breaks, tabs and
// terminal escapes), which would break a line-based format or act on a terminal.
std::string output_text(std::string_view text, bool controls_too);

// Prints the successful results in order. Every text passes output_text() first, so no byte of
// a file or file name can break the format or stop the printing. CSV/TSV print the header once
// (from the first successful result); JSON prints one document holding every result, failures
// included. The same text as render_result() of each through one ResultPrinter.
void print_results(std::ostream& out, const std::vector<FileResult>& results,
                   const PrintOptions& options);

// One result as text, made where the result was computed (on a worker), so printing a batch
// costs little more than writing its bytes. What depends on the results before it (CSV's single
// header, the blank line between tables, JSON's commas and counts) is ResultPrinter's.
struct RenderedResult {
  bool ok = false;
  std::string head;  // table: the table; CSV/TSV: the notes (no file column) and header;
                     // JSON: the entry, indented for its place in the document
  std::string rows;  // CSV/TSV: the rows
};
RenderedResult render_result(const FileResult& result, const PrintOptions& options);

// Joins rendered results, in input order, into the text print_results() prints: add() and
// end() append to out what comes next.
class ResultPrinter {
 public:
  explicit ResultPrinter(const PrintOptions& options) : options_(options) {}
  void add(const RenderedResult& result, std::string& out);
  void end(std::string& out);  // JSON: the counts and the document's end

 private:
  PrintOptions options_;
  size_t entries_ = 0;
  size_t failed_ = 0;
  bool printed_ = false;  // a successful result went out
};

// The JSON entry of one result in the document's "files" array, as --format json prints it. Its
// texts are taken as they are: pass the result through fit_for_json() first.
nlohmann::ordered_json json_entry(const FileResult& result);
// The result with every text valid UTF-8 (what JSON output prints of it).
FileResult fit_for_json(const FileResult& result);

// Shortest decimal that reads back as the same double.
std::string shortest(double value);

}  // namespace morvex::tool

#endif
