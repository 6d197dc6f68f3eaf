// What the processor runs and its operating system saves the registers of: the one rule for
// what AVX2 and AVX-512 mean, used by the library's vectorised paths and by every host-side
// layer that picks a vector width (the readers' count conversion, the Python module's). No other
// code asks the processor.
//
// The processor is asked once, at the first call, with the two cpuid leaves and the xgetbv that
// decide it: each cpuid may trap to a hypervisor (some microseconds), so nothing asks at load
// and nothing asks twice.
#ifndef MORVEXCALC_COMMON_CPU_FEATURES_HPP
#define MORVEXCALC_COMMON_CPU_FEATURES_HPP

#include <cstdint>

namespace morvex {

// The widest vector instruction set this processor and its operating system support; each
// level includes the ones before it.
enum class CpuVectorLevel : int32_t {
  Baseline = 0,  // SSE2 (the x86-64 baseline), or a processor that is not x86-64
  Avx2 = 1,      // AVX and AVX2, with the system saving the XMM and YMM registers
  Avx512 = 2,    // AVX-512 F, DQ, BW and VL besides, with the system saving the mask registers
                 // and both halves of the ZMM file
};

// The bits of the processor's answers that the rule reads.
namespace cpu_bits {
inline constexpr uint32_t LEAF1_ECX_OSXSAVE = 1u << 27;  // xgetbv usable: XCR0 readable
inline constexpr uint32_t LEAF1_ECX_AVX = 1u << 28;
inline constexpr uint32_t LEAF7_EBX_AVX2 = 1u << 5;
inline constexpr uint32_t LEAF7_EBX_AVX512F = 1u << 16;
inline constexpr uint32_t LEAF7_EBX_AVX512DQ = 1u << 17;
inline constexpr uint32_t LEAF7_EBX_AVX512BW = 1u << 30;
inline constexpr uint32_t LEAF7_EBX_AVX512VL = 1u << 31;
inline constexpr uint64_t XCR0_XMM_YMM = 0x6u;  // bits 1 (SSE) and 2 (AVX)
inline constexpr uint64_t XCR0_OPMASK_ZMM =
    0xE0u;  // bits 5 (opmask), 6 (ZMM0-15 upper), 7 (ZMM16-31)
}  // namespace cpu_bits

// The rule itself, on the processor's answers: ECX of cpuid leaf 1, EBX of leaf 7 subleaf 0 (0
// where the processor has no leaf 7) and XCR0 (read only when OSXSAVE is set; pass 0 otherwise).
// An instruction set counts only when the system saves the registers it uses: a processor with
// AVX2 under a system that does not save the YMM registers runs the baseline.
constexpr CpuVectorLevel cpu_vector_level_from(uint32_t leaf1_ecx, uint32_t leaf7_ebx,
                                               uint64_t xcr0) noexcept {
  using namespace cpu_bits;
  const bool avx = (leaf1_ecx & LEAF1_ECX_OSXSAVE) != 0 && (leaf1_ecx & LEAF1_ECX_AVX) != 0 &&
                   (xcr0 & XCR0_XMM_YMM) == XCR0_XMM_YMM;
  if (!avx || (leaf7_ebx & LEAF7_EBX_AVX2) == 0) return CpuVectorLevel::Baseline;
  constexpr uint32_t avx512 =
      LEAF7_EBX_AVX512F | LEAF7_EBX_AVX512DQ | LEAF7_EBX_AVX512BW | LEAF7_EBX_AVX512VL;
  if ((leaf7_ebx & avx512) == avx512 && (xcr0 & XCR0_OPMASK_ZMM) == XCR0_OPMASK_ZMM)
    return CpuVectorLevel::Avx512;
  return CpuVectorLevel::Avx2;
}

// This processor's level, asked at the first call and kept (safe from any thread).
CpuVectorLevel cpu_vector_level() noexcept;

}  // namespace morvex

#endif
