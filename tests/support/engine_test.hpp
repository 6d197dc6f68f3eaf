// A fixture that runs each test once per engine (shared object, C++ instance), each fresh.
#ifndef MORVEXCALC_TESTS_ENGINE_TEST_HPP
#define MORVEXCALC_TESTS_ENGINE_TEST_HPP

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>

#include "morvexcalc/shape_results.hpp"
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

// Bit-for-bit equality of doubles: the library's results are fixed to the bit.
inline uint64_t bits(double value) {
  return std::bit_cast<uint64_t>(value);
}

// Every output of two region-of-interest results, the doubles bit for bit.
inline void expect_same_region(const RegionOfInterest& a, const RegionOfInterest& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.peak_channel, b.peak_channel);
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.right, b.right);
  EXPECT_EQ(bits(a.gauss_area), bits(b.gauss_area));
  EXPECT_EQ(bits(a.net_area), bits(b.net_area));
  EXPECT_EQ(bits(a.background), bits(b.background));
  EXPECT_EQ(bits(a.fwhm), bits(b.fwhm));
  EXPECT_EQ(bits(a.net_sigma), bits(b.net_sigma));
}

}  // namespace morvex::testing

#define MORVEXCALC_INSTANTIATE_FOR_ENGINES(fixture)                                               \
  INSTANTIATE_TEST_SUITE_P(Engines, fixture, ::testing::ValuesIn(::morvex::testing::ALL_ENGINES), \
                           ::morvex::testing::engine_param_name)

#endif
