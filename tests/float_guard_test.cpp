// The floating-point guard around every routine: whatever environment the host runs with, the
// routines compute in the default one (traps masked, round to nearest, no flush-to-zero) and the
// host gets its own control and status words back, with none of the flags the routines raised.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <vector>

#include "morvexcalc.hpp"
#include "support/engine_test.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace morvex::testing {
namespace {

using FloatGuardTest = EngineTest;
MORVEXCALC_INSTANTIATE_FOR_ENGINES(FloatGuardTest);

// Work that raises every flag: a logarithm of zero (divide-by-zero), a zero pivot (invalid), an
// inexact width, and a subnormal-sized slope (underflow) from tiny fit values.
struct Outputs {
  double fwhm, height, area;
  double coefficients[3];
  double centroid;
  std::vector<int32_t> smoothed;
  int32_t peaks;
};

Outputs run_everything(Engine& e) {
  Outputs o{};
  e.comp_fwhm(100.3, 100, 0.1, 1000.0, 900.0, 1e-310, &o.fwhm, &o.height, &o.area);
  const double x[3] = {1.0, 1.0, 1.0};
  const double y[3] = {1e-300, 2e-300, 3e-300};
  e.fitdim(x, y, 3, 2);  // the same x three times: a zero pivot
  for (int32_t i = 0; i < 3; ++i) e.fitans(i, &o.coefficients[i]);
  o.centroid = e.peakfch(2, 100, 0, 0, 7, 0, 0, 0);  // ln(0 / 0)
  for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch) e.sendspc(ch, 1000 + (ch * 7919) % 997);
  e.smooth(1, 9, SPC_CHANNELS - 1);
  o.smoothed = e.calculated();
  const double params[5] = {2.0, 34.0, 8150.0, 50.0, 3.0};
  std::vector<double> d(5 * 51);
  std::vector<int32_t> i(2 * 51);
  o.peaks = e.peak(params, d.data(), d.data() + 51, d.data() + 102, d.data() + 153, d.data() + 204,
                   i.data(), i.data() + 51);
  return o;
}

void expect_same(const Outputs& a, const Outputs& b) {
  EXPECT_EQ(bits(a.fwhm), bits(b.fwhm));
  EXPECT_EQ(bits(a.height), bits(b.height));
  EXPECT_EQ(bits(a.area), bits(b.area));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(bits(a.coefficients[k]), bits(b.coefficients[k]));
  EXPECT_EQ(bits(a.centroid), bits(b.centroid));
  EXPECT_EQ(a.smoothed, b.smoothed);
  EXPECT_EQ(a.peaks, b.peaks);
}

struct HostEnvironment {
  const char* name;
  int rounding;
  int raised;          // flags the host has raised before the call
  bool unmask_traps;   // the host enables every trap
  bool flush_to_zero;  // MXCSR FTZ and DAZ set by the host
};

const HostEnvironment HOSTS[] = {
    {"default", FE_TONEAREST, 0, false, false},
    {"host flags raised", FE_TONEAREST, FE_INEXACT | FE_OVERFLOW, false, false},
    {"round upward", FE_UPWARD, 0, false, false},
    {"round toward zero, flags raised", FE_TOWARDZERO, FE_DIVBYZERO, false, false},
    {"every trap unmasked", FE_TONEAREST, 0, true, false},
    {"flush to zero and denormals are zero", FE_TONEAREST, 0, false, true},
    {"traps unmasked, round down, flush to zero", FE_DOWNWARD, 0, true, true},
};

TEST_P(FloatGuardTest, RoutinesIgnoreTheHostEnvironmentAndRestoreIt) {
  std::fenv_t original;
  ASSERT_EQ(std::fegetenv(&original), 0);
  const Outputs expected = run_everything(e());
  for (const HostEnvironment& host : HOSTS) {
    SCOPED_TRACE(host.name);
    std::feclearexcept(FE_ALL_EXCEPT);
    std::fesetround(host.rounding);
    if (host.raised != 0) std::feraiseexcept(host.raised);
#if defined(__GLIBC__)
    if (host.unmask_traps) feenableexcept(FE_ALL_EXCEPT);
#endif
#if defined(__x86_64__) || defined(__i386__)
    if (host.flush_to_zero) _mm_setcsr(_mm_getcsr() | 0x8040u);
#endif
    std::fenv_t before;
    std::fegetenv(&before);
#if defined(__x86_64__) || defined(__i386__)
    const unsigned mxcsr_before = _mm_getcsr();
#endif
    const Outputs got = run_everything(e());
    // Read the environment back before anything else can change it.
#if defined(__x86_64__) || defined(__i386__)
    const unsigned mxcsr_after = _mm_getcsr();
#endif
    const int flags_after = std::fetestexcept(FE_ALL_EXCEPT);
    const int rounding_after = std::fegetround();
#if defined(__GLIBC__)
    const int traps_after = fegetexcept();
#endif
    std::fesetenv(&original);

    expect_same(got, expected);
    EXPECT_EQ(flags_after, host.raised);
    EXPECT_EQ(rounding_after, host.rounding);
#if defined(__GLIBC__)
    EXPECT_EQ(traps_after, host.unmask_traps ? FE_ALL_EXCEPT : 0);
#endif
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(mxcsr_after, mxcsr_before);
#endif
  }
}

}  // namespace
}  // namespace morvex::testing
