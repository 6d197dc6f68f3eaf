// libFuzzer entry: arbitrary call sequences on the C exports, every array guarded and every
// result range-checked.
#include <cstddef>
#include <cstdint>

#include "exports_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static morvex::fuzz::Harness harness(false);
  harness.run(data, size);
  return 0;
}
