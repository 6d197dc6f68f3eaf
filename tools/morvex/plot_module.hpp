// The plot module: the drawing code and cairo live in a shared module of their own,
// morvex-plot.so, built and installed beside the executable. The tool loads it at its first
// plot, from the directory of the running executable only (never the current directory, a
// search path or a name from the input), so that a run that draws nothing maps neither cairo nor
// the score of libraries it pulls in.
#ifndef MORVEX_TOOL_PLOT_MODULE_HPP
#define MORVEX_TOOL_PLOT_MODULE_HPP

#include <cstddef>
#include <string>

#include "plot.hpp"

#define MORVEX_PLOT_EXPORT __attribute__((visibility("default")))

namespace morvex::tool {

inline constexpr const char PLOT_MODULE_FILE[] = "morvex-plot.so";
inline constexpr const char PLOT_MODULE_ENTRY[] = "morvex_plot_render";

// The entry point: renders the request as render_plot() says, into bytes; on failure returns
// false with the reason in error (empty when even that could not be said). Never throws. version
// and request_size are the caller's MORVEX_VERSION and sizeof(PlotRequest): a module of another
// build refuses the call rather than misread the request.
using PlotRenderEntry = bool (*)(const char* version, size_t request_size,
                                 const PlotRequest* request, std::string* bytes,
                                 std::string* error) noexcept;

}  // namespace morvex::tool

extern "C" MORVEX_PLOT_EXPORT bool morvex_plot_render(const char* version, size_t request_size,
                                                      const morvex::tool::PlotRequest* request,
                                                      std::string* bytes,
                                                      std::string* error) noexcept;

#endif
