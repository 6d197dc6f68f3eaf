// Output files written whole or not at all: the bytes go to a temporary file in the target's
// folder, which replaces the target only after a checked write, flush and close.
#ifndef MORVEX_TOOL_OUTPUT_FILE_HPP
#define MORVEX_TOOL_OUTPUT_FILE_HPP

#include <string>
#include <string_view>

namespace morvex::tool {

// Writes bytes to path. A target that exists and is not a regular file (a device such as
// /dev/null, a FIFO) is written in place, since renaming over it would replace the device.
// Throws std::runtime_error naming the path and the reason; on failure no temporary file is
// left behind and an existing regular target is unchanged.
void write_output_file(const std::string& path, std::string_view bytes);

}  // namespace morvex::tool

#endif
