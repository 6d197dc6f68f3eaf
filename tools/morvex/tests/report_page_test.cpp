// The report page's escaping for each context, and what the page builder puts around the data.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "report_page.hpp"

namespace {

using morvex::report::html_attribute;
using morvex::report::html_text;
using morvex::report::script_json;
using morvex::report::url_segment;

// One input with the output expected from both HTML escapers. The two columns differ only where
// the input holds quotes, which end an attribute value but are harmless between tags.
struct Case {
  std::string_view input;
  std::string_view text;       // html_text()
  std::string_view attribute;  // html_attribute()
};

TEST(ReportEscaping, HtmlTextAndAttributes) {
  // An ampersand is escaped even where it already starts an entity, so "&amp;" becomes "&amp;amp;"
  // and displays as it was written. The control-character input gives its length, 5, because a
  // view built from the bare literal would stop at the NUL. Its expected strings are split before
  // "b", which would otherwise be read as another hex digit of \xBD.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"</script>", "&lt;/script&gt;", "&lt;/script&gt;"},
      {"\"><img src=x onerror=alert(1)>", "\"&gt;&lt;img src=x onerror=alert(1)&gt;",
       "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"it's", "it's", "it&#39;s"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      // NUL and other controls become U+FFFD; tab and line breaks stay.
      {std::string_view("a\0b\x1b\x7f", 5),
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\tb\nc", "a\tb\nc", "a\tb\nc"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(html_text(c.input), c.text) << c.input;
    EXPECT_EQ(html_attribute(c.input), c.attribute) << c.input;
  }
}

TEST(ReportEscaping, ScriptJsonCannotCloseOrChangeItsBlock) {
  const struct {
    std::string_view json;
    std::string_view escaped;
  } cases[] = {
      {R"({"a":"</script><script>x()</script>"})",
       R"({"a":"\u003c/script\u003e\u003cscript\u003ex()\u003c/script\u003e"})"},
      {R"(["<!--","-->","&amp;"])", R"(["\u003c!--","--\u003e","\u0026amp;"])"},
      // U+2028 and U+2029 as escapes; other three-byte characters as they are.
      {"[\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA6\"]", "[\"\\u2028\\u2029\xE2\x80\xA6\"]"},
      {"[1,2.5,null]", "[1,2.5,null]"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_json(c.json), c.escaped) << c.json;
}

// Bytes other than letters, digits and "-", ".", "_", "~" become % and two uppercase hex digits.
// This works byte by byte, so the two-byte "é" gives %C3%A9.
TEST(ReportEscaping, UrlSegmentsHoldOnlyUnreservedBytes) {
  EXPECT_EQ(url_segment("index-a_b.2~.html"), "index-a_b.2~.html");
  EXPECT_EQ(url_segment("javascript:alert(1)"), "javascript%3Aalert%281%29");
  EXPECT_EQ(url_segment("\"><x y='1'>.html"), "%22%3E%3Cx%20y%3D%271%27%3E.html");
  // Escaping "/", "?" and "#" keeps a name within one path segment, and "%" becomes %25 so that
  // decoding gives the name back.
  EXPECT_EQ(url_segment("a/b?c#d%"), "a%2Fb%3Fc%23d%25");
  EXPECT_EQ(url_segment("\xC3\xA9"), "%C3%A9");
}

TEST(ReportPage, DataAndTitleGoEscapedIntoTheirPlaces) {
  const std::string page = morvex::report::spectrum_page(
      "<b>t</b>", R"({"result":{"file":"</script><script>x()</script>"}})");
  EXPECT_NE(page.find("<title>&lt;b&gt;t&lt;/b&gt;</title>"), std::string::npos);
  // The data's </script> never closes its block: the page has exactly its own three closings.
  size_t closings = 0;
  for (size_t at = page.find("</script>"); at != std::string::npos;
       at = page.find("</script>", at + 1))
    ++closings;
  // The data holds two closings of its own, so inserting it unescaped would make this 5.
  EXPECT_EQ(closings, 3u);
  // The policy must stand verbatim after the opening quote, its single quotes not turned into
  // &#39;.
  EXPECT_NE(page.find(std::string("content=\"") + std::string(morvex::report::page_policy())),
            std::string::npos);
  EXPECT_NE(morvex::report::page_policy().find("default-src 'none'"), std::string::npos);
}

TEST(ReportPage, IndexEscapesEveryField) {
  morvex::report::IndexEntry ok;
  ok.file = "dir/\"><img src=x>.spe";
  ok.page = "r-\"><img src=x>.html";
  ok.spectrum = "</td><script>x()</script>";
  ok.format = "spe";
  morvex::report::IndexEntry failed;
  failed.ok = false;
  failed.file = "<i>bad</i>";
  failed.error = "\"><svg onload=x()>";
  const std::string page = morvex::report::index_page("<t>", {ok, failed}, "morvex <1>");
  // Searching for bare tag openings covers every field at once, wherever the index puts it.
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<svg"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  // The link is percent-encoded, not entity-escaped, so it still names the page's file once
  // decoded.
  EXPECT_NE(page.find("href=\"r-%22%3E%3Cimg%20src%3Dx%3E.html\""), std::string::npos);
  EXPECT_NE(page.find("title=\"&quot;&gt;&lt;svg onload=x()&gt;\""), std::string::npos);
}

TEST(ReportPage, NotebookFrameHoldsThePageAsOneAttribute) {
  // The browser undoes the attribute escaping once, which gives srcdoc the original markup; 500
  // becomes the height in pixels.
  const std::string frame = morvex::report::notebook_frame("<p a=\"1\">'x'</p>", 500);
  EXPECT_EQ(frame,
            "<iframe sandbox=\"allow-scripts\" style=\"width: 100%; height: 500px; border: 0;\" "
            "srcdoc=\"&lt;p a=&quot;1&quot;&gt;&#39;x&#39;&lt;/p&gt;\"></iframe>");
}

}  // namespace
