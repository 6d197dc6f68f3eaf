// libFuzzer harness of the text reader: any bytes give a spectrum or a ReadError, nothing else,
// and the rows it reads in one pass read as the general line reader reads them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace morvex::io;
  fuzz::check([&] { return detail::parse_text(bytes, "fuzz", {}); });
  // Also with a small channel budget, where rows run into the limit.
  ReadLimits small;
  small.max_total_channels = 64;
  for (const ReadLimits& limits : {ReadLimits{}, small})
    if (fuzz::outcome([&] { return detail::parse_text(bytes, "fuzz", limits); }) !=
        fuzz::outcome([&] { return detail::parse_text_by_lines(bytes, "fuzz", limits); }))
      std::abort();
  return 0;
}
