// 32-bit integer arithmetic as the routines define it: two's-complement wrap-around on overflow,
// and truncation toward zero where a double becomes an integer. Every such operation in the
// library goes through these helpers, so none of them is undefined behaviour.
#ifndef MORVEXCALC_COMMON_INT32_ARITH_HPP
#define MORVEXCALC_COMMON_INT32_ARITH_HPP

#include <cstdint>
#include <limits>

namespace morvex {

constexpr int32_t wrap_add(int32_t a, int32_t b) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

constexpr int32_t wrap_sub(int32_t a, int32_t b) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

constexpr int32_t wrap_mul(int32_t a, int32_t b) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// The low 32 bits of a 64-bit channel position, as 32-bit channel arithmetic would have left it.
constexpr int32_t wrap_to_int32(int64_t value) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Division truncating toward zero; INT32_MIN / -1 wraps to INT32_MIN instead of trapping.
constexpr int32_t trunc_div(int32_t a, int32_t b) noexcept {
  if (b == -1) return wrap_sub(0, a);
  return a / b;
}

// Truncation toward zero. NaN, infinities and values outside the 32-bit range give INT32_MIN,
// which is what the processor's own truncating conversion yields for them.
constexpr int32_t trunc_to_int32(double value) noexcept {
  if (value > -2147483649.0 && value < 2147483648.0) return static_cast<int32_t>(value);
  return std::numeric_limits<int32_t>::min();
}

}  // namespace morvex

#endif
