// libFuzzer harness of the mca reader: any bytes give a spectrum or a ReadError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  morvex::io::fuzz::check([&] { return morvex::io::detail::parse_mca(bytes, "fuzz", {}); });
  return 0;
}
