// libFuzzer entry: the same call sequences on the C exports and on a morvex::Library, which
// must agree bit for bit in every result, output entry and the state they leave.
#include <cstddef>
#include <cstdint>

#include "exports_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static morvex::fuzz::Harness harness(true);
  harness.run(data, size);
  return 0;
}
