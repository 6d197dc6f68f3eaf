// Text as the plots take it, shared by the tool (its option checks and messages) and the plot
// module (what it draws): file names' extensions, and UTF-8 made safe to draw.
#ifndef MORVEX_TOOL_PLOT_TEXT_HPP
#define MORVEX_TOOL_PLOT_TEXT_HPP

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::tool {

// The extension of the last component of path, lower-case ASCII; empty when it has none.
std::string lower_extension(const std::string& path);

// Text as it may be drawn: valid UTF-8 (malformed bytes become U+FFFD), control characters and
// line breaks as single spaces, at most max_code_points of it (then an ellipsis).
std::string display_text(std::string_view text, size_t max_code_points);

// Byte offsets where the code points of valid UTF-8 text start, and its end.
std::vector<size_t> code_point_starts(std::string_view text);

}  // namespace morvex::tool

#endif
