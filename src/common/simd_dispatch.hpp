// Run-time choice of the vectorised code paths. The library is built for the x86-64 baseline
// (SSE2), so it loads on any x86-64 processor; the hot loops are compiled again for AVX2 and for
// AVX-512, and each call takes the widest path the processor and the operating system support.
// Every path computes exactly the same bits: they differ only in how many channels one
// instruction handles, never in the arithmetic.
#ifndef MORVEXCALC_COMMON_SIMD_DISPATCH_HPP
#define MORVEXCALC_COMMON_SIMD_DISPATCH_HPP

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVEXCALC_HAVE_AVX2_PATH 1
// Compiles one function for AVX2; everything it calls inline is compiled for AVX2 with it.
#define MORVEXCALC_TARGET_AVX2 __attribute__((target("avx2"), flatten))
// The same for AVX-512 with the byte, word, doubleword and 128/256-bit-vector extensions.
#define MORVEXCALC_TARGET_AVX512 \
  __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl"), flatten))
#endif

namespace morvex {

// The paths match the levels of CpuVectorLevel (cpu_features.hpp) one to one.
enum class SimdPath : int32_t {
  Baseline = 0,  // SSE2 on x86-64, or plain code elsewhere
  Avx2 = 1,      // x86-64 with AVX2 enabled by the operating system
  Avx512 = 2,    // AVX-512 F, BW, DQ and VL, with the ZMM and mask registers saved by the system
};

// Each path's processor can run every path before it.
inline constexpr SimdPath ALL_SIMD_PATHS[] = {SimdPath::Baseline, SimdPath::Avx2, SimdPath::Avx512};

// "baseline", "avx2", "avx512".
const char* simd_path_name(SimdPath path) noexcept;

// Whether this processor can run `path`, by the rule of cpu_features.hpp (asked at the first
// call; nothing runs at load).
bool simd_path_supported(SimdPath path) noexcept;

// The path the routines take now: the widest supported one, unless a test forced another.
SimdPath active_simd_path() noexcept;

// For tests and benchmarks of the static core: make every routine take `path` from now on.
// Returns false, and changes nothing, when the processor cannot run it.
bool force_simd_path(SimdPath path) noexcept;

// Back to the widest supported path.
void clear_forced_simd_path() noexcept;

}  // namespace morvex

#endif
