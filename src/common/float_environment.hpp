// Keeps the library's floating-point work away from the host's floating-point environment.
#ifndef MORVEXCALC_COMMON_FLOAT_ENVIRONMENT_HPP
#define MORVEXCALC_COMMON_FLOAT_ENVIRONMENT_HPP

#include <cfenv>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <xmmintrin.h>
#define MORVEXCALC_FAST_FLOAT_GUARD 1
#endif

namespace morvex {

// For the lifetime of the guard the routines run in the default environment: every exception
// masked, round to nearest, no flush-to-zero. A host that unmasks traps (some runtimes do by
// default) therefore never sees SIGFPE from a zero pivot or a logarithm of zero, and a host that
// changed the rounding mode still gets the documented bits. The destructor restores the host's
// control and status words exactly, discarding the flags the routines raised.
//
// fegetenv/fesetenv cost about 200 ns a pair (the x87 environment is stored and reloaded), more
// than many routines take. On x86-64 the guard therefore looks first: when the SSE control bits
// and the x87 control word already hold the defaults, which is how nearly every host runs, the
// routines can run as they are and only the SSE status flags need restoring afterwards (one
// stmxcsr, one fnstcw, one ldmxcsr: about 11 ns). The routines compute in double and float only,
// which x86-64 code (the compiler's and libm's) does in SSE registers, so the x87 status word is
// never touched. Any other environment takes the full save, default and restore.
class FloatEnvironmentGuard {
 public:
#if defined(MORVEXCALC_FAST_FLOAT_GUARD)
  FloatEnvironmentGuard() noexcept {
    mxcsr_ = _mm_getcsr();
    uint16_t control = 0;
    __asm__ volatile("fnstcw %0" : "=m"(control));
    full_ = (mxcsr_ & ~MXCSR_FLAGS) != MXCSR_DEFAULT || control != X87_CONTROL_DEFAULT;
    if (full_) {
      std::fegetenv(&saved_);
      std::fesetenv(FE_DFL_ENV);
    }
  }
  ~FloatEnvironmentGuard() {
    if (full_) {
      std::fesetenv(&saved_);
      return;
    }
    _mm_setcsr(mxcsr_);  // reloading costs less than reading it again to compare
  }
#else
  FloatEnvironmentGuard() noexcept {
    std::fegetenv(&saved_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~FloatEnvironmentGuard() {
    std::fesetenv(&saved_);
  }
#endif
  FloatEnvironmentGuard(const FloatEnvironmentGuard&) = delete;
  FloatEnvironmentGuard& operator=(const FloatEnvironmentGuard&) = delete;

 private:
  std::fenv_t saved_;
#if defined(MORVEXCALC_FAST_FLOAT_GUARD)
  static constexpr uint32_t MXCSR_FLAGS = 0x3F;      // the six sticky exception flags
  static constexpr uint32_t MXCSR_DEFAULT = 0x1F80;  // all masked, nearest, no FTZ/DAZ
  static constexpr uint16_t X87_CONTROL_DEFAULT = 0x037F;

  uint32_t mxcsr_ = 0;
  bool full_ = false;
#endif
};

}  // namespace morvex

#endif
