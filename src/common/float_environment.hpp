// Keeps the library's floating-point work away from the host's floating-point environment.
#ifndef MORVEXCALC_COMMON_FLOAT_ENVIRONMENT_HPP
#define MORVEXCALC_COMMON_FLOAT_ENVIRONMENT_HPP

#include <cfenv>

namespace morvex {

// For the lifetime of the guard the routines run in the default environment: every exception
// masked, round to nearest, no flush-to-zero. A host that unmasks traps (some runtimes do by
// default) therefore never sees SIGFPE from a zero pivot or a logarithm of zero, and a host that
// changed the rounding mode still gets the documented bits. The destructor restores the host's
// control and status words exactly, discarding the flags the routines raised.
class FloatEnvironmentGuard {
 public:
  FloatEnvironmentGuard() noexcept {
    std::fegetenv(&saved_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~FloatEnvironmentGuard() { std::fesetenv(&saved_); }
  FloatEnvironmentGuard(const FloatEnvironmentGuard&) = delete;
  FloatEnvironmentGuard& operator=(const FloatEnvironmentGuard&) = delete;

 private:
  std::fenv_t saved_;
};

}  // namespace morvex

#endif
