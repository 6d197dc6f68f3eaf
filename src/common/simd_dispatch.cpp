#include "common/simd_dispatch.hpp"

#include <atomic>

#include "common/cpu_features.hpp"

namespace morvex {
namespace {

constexpr int32_t UNKNOWN = -1;
constexpr int32_t NOT_FORCED = -1;

// Both are written at most with the same value by racing threads, so relaxed order suffices.
std::atomic<int32_t> widest_supported{UNKNOWN};
std::atomic<int32_t> forced{NOT_FORCED};

// The widest path this build has code for that the processor runs (the rule of
// cpu_features.hpp: the AVX-512 path needs F, DQ, BW and VL).
int32_t detect_widest() noexcept {
#if defined(MORVEXCALC_HAVE_AVX2_PATH)
  return static_cast<int32_t>(cpu_vector_level());
#else
  return static_cast<int32_t>(SimdPath::Baseline);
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

static_assert(static_cast<int32_t>(SimdPath::Avx2) == static_cast<int32_t>(CpuVectorLevel::Avx2) &&
              static_cast<int32_t>(SimdPath::Avx512) ==
                  static_cast<int32_t>(CpuVectorLevel::Avx512));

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
