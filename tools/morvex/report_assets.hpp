// The report page's inlined scripts and style, and the policies that name them by hash: written
// at build time by cmake/ReportAssets.cmake.
#ifndef MORVEX_TOOL_REPORT_ASSETS_HPP
#define MORVEX_TOOL_REPORT_ASSETS_HPP

#include <string_view>

namespace morvex::report::assets {

extern const std::string_view uplot_script;
extern const std::string_view page_script;
extern const std::string_view page_style;
extern const std::string_view page_policy;
extern const std::string_view index_policy;

}  // namespace morvex::report::assets

#endif
