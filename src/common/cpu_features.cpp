#include "common/cpu_features.hpp"

#include <atomic>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define MORVEXCALC_ASK_X86 1
#endif

namespace morvex {
namespace {

constexpr int32_t UNKNOWN = -1;

// Racing first calls store the same answer, so relaxed order suffices.
std::atomic<int32_t> known_level{UNKNOWN};

CpuVectorLevel ask_processor() noexcept {
#if defined(MORVEXCALC_ASK_X86)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return CpuVectorLevel::Baseline;
  const uint32_t leaf1_ecx = ecx;
  uint64_t xcr0 = 0;
  if ((leaf1_ecx & cpu_bits::LEAF1_ECX_OSXSAVE) != 0) {
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    xcr0 = (uint64_t{xcr0_high} << 32) | xcr0_low;
  }
  uint32_t leaf7_ebx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) leaf7_ebx = ebx;
  return cpu_vector_level_from(leaf1_ecx, leaf7_ebx, xcr0);
#else
  return CpuVectorLevel::Baseline;
#endif
}

}  // namespace

CpuVectorLevel cpu_vector_level() noexcept {
  int32_t level = known_level.load(std::memory_order_relaxed);
  if (level == UNKNOWN) {
    level = static_cast<int32_t>(ask_processor());
    known_level.store(level, std::memory_order_relaxed);
  }
  return static_cast<CpuVectorLevel>(level);
}

}  // namespace morvex
