// The HTML report: one self-contained page per spectrum (the charting script and the page's own
// script inlined, a Content-Security-Policy that lets only those two run and loads nothing), and
// an index page for a batch. The page draws itself from a JSON data block, so the tool and the
// Python module hand it the same data and get the same page. Shared by the tool and the Python
// module; nothing here knows about spectra.
#ifndef MORVEX_TOOL_REPORT_PAGE_HPP
#define MORVEX_TOOL_REPORT_PAGE_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::report {

// Text for an HTML text node: & < > escaped, and controls other than tab and line breaks (which
// have no business in a name and NUL, which a parser drops or replaces) made U+FFFD.
std::string html_text(std::string_view text);
// Text for a double-quoted attribute value: html_text() with " and ' escaped too.
std::string html_attribute(std::string_view text);
// JSON text made safe to sit between <script type="application/json"> and </script>: < > &
// (outside strings JSON has none) and U+2028/U+2029 become \u escapes, which read back as the
// same characters, so no "</script>" or "<!--" can end or change the block.
std::string script_json(std::string_view json);
// A path as one segment of a relative URL: every byte but the unreserved ones percent-encoded
// (so no scheme, query or fragment can hide in it).
std::string url_segment(std::string_view name);

// The Content-Security-Policy of the spectrum page: only the two inlined scripts and the inlined
// style, by their SHA-256 hashes; nothing loaded from anywhere.
std::string_view page_policy();

// The page of one spectrum. data_json: {"generator", "index"?, "result": the tool's JSON entry
// of the input, "channels": {"first_channel", "counts", "energy_calibration_keV",
// "background_counts"?, "model_counts"?}}. title goes to <title> (escaped here).
std::string spectrum_page(std::string_view title, std::string_view data_json);

// One line of a batch's index.
struct IndexEntry {
  std::string file;      // the input as given
  std::string page;      // its page's file name, relative to the index
  std::string spectrum;  // the record's name
  std::string format;
  std::optional<double> live_time_s;
  int64_t peaks = 0;
  int64_t warnings = 0;
  bool ok = true;
  std::string error;
};
// The index of a batch: a static table (no script at all) with a link to each spectrum's page.
std::string index_page(std::string_view title, const std::vector<IndexEntry>& entries,
                       std::string_view generator);

// The page inside a sandboxed frame (srcdoc), for a notebook: its policy and scripts stay its own
// and cannot reach the notebook's page.
std::string notebook_frame(std::string_view page, int height_px);

}  // namespace morvex::report

#endif
