#include "common/simd_dispatch.hpp"

#include <atomic>

#if defined(MORVEXCALC_HAVE_AVX2_PATH)
#include <cpuid.h>
#endif

namespace morvex {
namespace {

constexpr int32_t UNKNOWN = -1;
constexpr int32_t NOT_FORCED = -1;

// Both are written at most with the same value by racing threads, so relaxed order suffices.
std::atomic<int32_t> widest_supported{UNKNOWN};
std::atomic<int32_t> forced{NOT_FORCED};

int32_t detect_widest() noexcept {
#if defined(MORVEXCALC_HAVE_AVX2_PATH)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (!osxsave || !avx) return 0;
  // The operating system must save the YMM registers: XCR0 bits 1 (SSE) and 2 (AVX).
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 0x6u) != 0x6u) return 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return 0;
  if ((ebx & (1u << 5)) == 0) return 0;
  // AVX-512: F (bit 16), DQ (17), BW (30) and VL (31), and the system saving the mask registers
  // and both halves of the ZMM file: XCR0 bits 5 (opmask), 6 (ZMM0-15 upper) and 7 (ZMM16-31).
  constexpr unsigned avx512_features = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
  constexpr unsigned zmm_state = 0xE0u;
  const bool avx512 =
      (ebx & avx512_features) == avx512_features && (xcr0_lo & zmm_state) == zmm_state;
  return static_cast<int32_t>(avx512 ? SimdPath::Avx512 : SimdPath::Avx2);
#else
  return 0;
#endif
}

int32_t widest() noexcept {
  int32_t w = widest_supported.load(std::memory_order_relaxed);
  if (w == UNKNOWN) {
    w = detect_widest();
    widest_supported.store(w, std::memory_order_relaxed);
  }
  return w;
}

}  // namespace

const char* simd_path_name(SimdPath path) noexcept {
  switch (path) {
    case SimdPath::Avx2: return "avx2";
    case SimdPath::Avx512: return "avx512";
    default: return "baseline";
  }
}

bool simd_path_supported(SimdPath path) noexcept {
  return static_cast<int32_t>(path) >= 0 && static_cast<int32_t>(path) <= widest();
}

SimdPath active_simd_path() noexcept {
  const int32_t f = forced.load(std::memory_order_relaxed);
  return static_cast<SimdPath>(f != NOT_FORCED ? f : widest());
}

bool force_simd_path(SimdPath path) noexcept {
  if (!simd_path_supported(path)) return false;
  forced.store(static_cast<int32_t>(path), std::memory_order_relaxed);
  return true;
}

void clear_forced_simd_path() noexcept {
  forced.store(NOT_FORCED, std::memory_order_relaxed);
}

}  // namespace morvex
