// The one rule for what the processor runs: what AVX2 and AVX-512 need of the processor and of
// its operating system, and the library's paths following it.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/cpu_features.hpp"
#include "common/simd_dispatch.hpp"

namespace morvex {
namespace {

using namespace cpu_bits;

constexpr uint32_t AVX_ECX = LEAF1_ECX_OSXSAVE | LEAF1_ECX_AVX;
constexpr uint32_t AVX512_EBX = LEAF7_EBX_AVX2 | LEAF7_EBX_AVX512F | LEAF7_EBX_AVX512DQ |
                                LEAF7_EBX_AVX512BW | LEAF7_EBX_AVX512VL;
constexpr uint64_t ALL_STATE =
    XCR0_XMM_YMM | XCR0_OPMASK_ZMM | 1u;  // x87 state too, as systems set it

TEST(CpuFeatures, LevelFromTheProcessorsAnswers) {
  const struct {
    const char* what;
    uint32_t leaf1_ecx;
    uint32_t leaf7_ebx;
    uint64_t xcr0;
    CpuVectorLevel level;
  } cases[] = {
      {"a processor with everything, a system saving everything", AVX_ECX, AVX512_EBX, ALL_STATE,
       CpuVectorLevel::Avx512},
      {"AVX2 only", AVX_ECX, LEAF7_EBX_AVX2, XCR0_XMM_YMM, CpuVectorLevel::Avx2},
      {"no leaf 7 (its EBX read as 0)", AVX_ECX, 0, ALL_STATE, CpuVectorLevel::Baseline},
      {"AVX2 without AVX", LEAF1_ECX_OSXSAVE, AVX512_EBX, ALL_STATE, CpuVectorLevel::Baseline},
      {"no OSXSAVE: XCR0 cannot be read", LEAF1_ECX_AVX, AVX512_EBX, 0, CpuVectorLevel::Baseline},
      {"a system that does not save the YMM registers", AVX_ECX, AVX512_EBX, 0x2u | XCR0_OPMASK_ZMM,
       CpuVectorLevel::Baseline},
      {"AVX-512 F alone (no DQ, BW, VL)", AVX_ECX, LEAF7_EBX_AVX2 | LEAF7_EBX_AVX512F, ALL_STATE,
       CpuVectorLevel::Avx2},
      {"AVX-512 without VL", AVX_ECX, AVX512_EBX & ~LEAF7_EBX_AVX512VL, ALL_STATE,
       CpuVectorLevel::Avx2},
      {"AVX-512 without BW", AVX_ECX, AVX512_EBX & ~LEAF7_EBX_AVX512BW, ALL_STATE,
       CpuVectorLevel::Avx2},
      {"a system that saves no mask registers", AVX_ECX, AVX512_EBX, ALL_STATE & ~uint64_t{0x20},
       CpuVectorLevel::Avx2},
      {"a system that saves only the lower ZMM registers", AVX_ECX, AVX512_EBX,
       ALL_STATE & ~uint64_t{0x80}, CpuVectorLevel::Avx2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cpu_vector_level_from(c.leaf1_ecx, c.leaf7_ebx, c.xcr0), c.level) << c.what;
}

TEST(CpuFeatures, LibraryPathsAreTheProcessorsLevel) {
  const CpuVectorLevel level = cpu_vector_level();
  EXPECT_EQ(cpu_vector_level(), level) << "asked twice, answered differently";
  for (SimdPath path : ALL_SIMD_PATHS)
    EXPECT_EQ(simd_path_supported(path), static_cast<int32_t>(path) <= static_cast<int32_t>(level))
        << simd_path_name(path);
}

}  // namespace
}  // namespace morvex
