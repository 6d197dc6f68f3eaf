// libFuzzer harness of format recognition and every reader behind it, and of fitting the result
// into the library's channels.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  morvex::io::fuzz::check([&] { return morvex::io::parse_spectrum(bytes, "fuzz"); });
  return 0;
}
