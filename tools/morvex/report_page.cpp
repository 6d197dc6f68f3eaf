#include "report_page.hpp"

#include <cstdio>

#include "report_assets.hpp"

namespace morvex::report {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

void append_html(std::string& out, std::string_view text, bool attribute) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"':
        if (attribute) {
          out += "&quot;";
          continue;
        }
        break;
      case '\'':
        if (attribute) {
          out += "&#39;";
          continue;
        }
        break;
      default: break;
    }
    if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7f)
      out += replacement;
    else
      out += c;
  }
}

std::string number_text(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

}  // namespace

std::string html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html(out, text, false);
  return out;
}

std::string html_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html(out, text, true);
  return out;
}

std::string script_json(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 16);
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string url_segment(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
  return out;
}

std::string_view page_policy() {
  return assets::page_policy;
}

std::string spectrum_page(std::string_view title, std::string_view data_json) {
  std::string page;
  page.reserve(data_json.size() + assets::uplot_script.size() + assets::page_script.size() +
               assets::page_style.size() + 1024);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  page += assets::page_policy;
  page += "\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<meta name=\"referrer\" content=\"no-referrer\">\n<title>";
  page += html_text(title);
  page += "</title>\n<style>";
  page += assets::page_style;
  page += "</style>\n</head>\n<body>\n<script type=\"application/json\" id=\"morvex-data\">";
  page += script_json(data_json);
  page +=
      "</script>\n<div id=\"app\"><noscript>This report draws its plot and tables with "
      "JavaScript; allow scripts for this file to see them.</noscript></div>\n<script>";
  page += assets::uplot_script;
  page += "</script>\n<script>";
  page += assets::page_script;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

std::string index_page(std::string_view title, const std::vector<IndexEntry>& entries,
                       std::string_view generator) {
  std::string page;
  page.reserve(512 + entries.size() * 300);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  page += assets::index_policy;
  page += "\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<meta name=\"referrer\" content=\"no-referrer\">\n<title>";
  page += html_text(title);
  page += "</title>\n<style>";
  page += assets::page_style;
  page += "</style>\n</head>\n<body>\n<div class=\"index\">\n<h1>";
  page += html_text(title);
  size_t failed = 0;
  for (const IndexEntry& e : entries) failed += e.ok ? 0 : 1;
  page += "</h1>\n<p class=\"facts\">" + std::to_string(entries.size()) + " inputs, " +
          std::to_string(failed) + " failed</p>\n";
  page +=
      "<table id=\"index\">\n<thead><tr><th>#</th><th>file</th><th>spectrum</th><th>format</th>"
      "<th>live time (s)</th><th>peaks</th><th>warnings</th></tr></thead>\n<tbody>\n";
  size_t n = 0;
  for (const IndexEntry& e : entries) {
    page += "<tr><td class=\"num\">" + std::to_string(++n) + "</td><td";
    if (!e.ok) {
      page += " class=\"failed\" title=\"";
      page += html_attribute(e.error);
      page += "\">";
      page += html_text(e.file);
      page += "</td><td colspan=\"5\" class=\"failed\">";
      page += html_text(e.error);
      page += "</td></tr>\n";
      continue;
    }
    page += " title=\"";
    page += html_attribute(e.file);
    page += "\"><a href=\"";
    page += html_attribute(url_segment(e.page));
    page += "\">";
    page += html_text(e.file);
    page += "</a></td><td>";
    page += html_text(e.spectrum);
    page += "</td><td>";
    page += html_text(e.format);
    page += "</td><td class=\"num\">";
    if (e.live_time_s) page += number_text(*e.live_time_s);
    page += "</td><td class=\"num\">" + std::to_string(e.peaks) + "</td><td class=\"num\">" +
            std::to_string(e.warnings) + "</td></tr>\n";
  }
  page += "</tbody>\n</table>\n<footer>made by ";
  page += html_text(generator);
  page += "</footer>\n</div>\n</body>\n</html>\n";
  return page;
}

std::string notebook_frame(std::string_view page, int height_px) {
  // allow-scripts without allow-same-origin: the page runs in an origin of its own.
  std::string frame = "<iframe sandbox=\"allow-scripts\" style=\"width: 100%; height: " +
                      std::to_string(height_px) + "px; border: 0;\" srcdoc=\"";
  frame += html_attribute(page);
  frame += "\"></iframe>";
  return frame;
}

}  // namespace morvex::report
