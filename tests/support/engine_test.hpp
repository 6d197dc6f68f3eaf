// A fixture that runs each test once per engine (shared object, C++ instance), each fresh.
#ifndef MORVEXCALC_TESTS_ENGINE_TEST_HPP
#define MORVEXCALC_TESTS_ENGINE_TEST_HPP

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>

#include "support/engines.hpp"

namespace morvex::testing {

class EngineTest : public ::testing::TestWithParam<EngineKind> {
 protected:
  void SetUp() override { engine = make_engine(GetParam()); }
  Engine& e() { return *engine; }
  std::unique_ptr<Engine> engine;
};

inline std::string engine_param_name(const ::testing::TestParamInfo<EngineKind>& info) {
  return engine_kind_name(info.param);
}

// Bit-for-bit equality of doubles: the contract fixes results to the bit.
inline uint64_t bits(double value) {
  return std::bit_cast<uint64_t>(value);
}

}  // namespace morvex::testing

#define MORVEXCALC_INSTANTIATE_FOR_ENGINES(fixture)                                               \
  INSTANTIATE_TEST_SUITE_P(Engines, fixture, ::testing::ValuesIn(::morvex::testing::ALL_ENGINES), \
                           ::morvex::testing::engine_param_name)

#endif
