// The golden vectors replayed: every call of tests/golden/vectors.txt must give exactly the
// results written beside it, through the C exports of a freshly loaded shared object, through a
// fresh morvex::Library on every vectorised path the processor runs, and through two instances
// whose calls interleave, so that no state leaks from one instance into another.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "common/simd_dispatch.hpp"
#include "golden/golden_calls.hpp"
#include "support/engines.hpp"

namespace morvex::golden {
namespace {

const GoldenFile& vectors() {
  static const GoldenFile file = read_golden_file(MORVEXCALC_GOLDEN_VECTORS);
  return file;
}

// Runs one call and reports a mismatch with its line; at most ten per test, to keep the output
// readable.
void run_and_compare(testing::Engine& engine, const Session& session, const Call& call,
                     std::size_t& mismatches) {
  const std::string got = run_call(engine, vectors(), call.text);
  if (got != call.expected && ++mismatches <= 10) {
    ADD_FAILURE() << "line " << call.line << " (" << session.name << "): " << call.text
                  << "\n  expected " << call.expected << "\n  got      " << got;
  }
}

void replay(testing::Engine& engine, const Session& session, std::size_t& mismatches) {
  for (const Call& call : session.calls) run_and_compare(engine, session, call, mismatches);
}

TEST(GoldenVectors, FileCoversEveryExport) {
  const char* exports[] = {"gch",    "sendspc", "getspc",    "getCalcspc", "peakfch",
                           "smooth", "peak",    "peak_find", "comp",       "comp_fwhm",
                           "aroi",   "naipeak", "fitdim",    "fitans",     "fitLOG"};
  for (const char* name : exports) {
    bool found = false;
    for (const Session& s : vectors().sessions) {
      for (const Call& c : s.calls) found = found || c.text.rfind(std::string(name) + " ", 0) == 0;
    }
    EXPECT_TRUE(found) << name;
  }
}

TEST(GoldenVectors, SharedObjectGivesEveryResult) {
  std::size_t mismatches = 0;
  for (const Session& session : vectors().sessions) {
    auto engine = testing::make_engine(testing::EngineKind::SharedObject);
    replay(*engine, session, mismatches);
  }
  EXPECT_EQ(mismatches, 0U);
}

TEST(GoldenVectors, LibraryGivesEveryResultOnEveryPath) {
  int paths = 0;
  for (const SimdPath path : ALL_SIMD_PATHS) {
    if (!force_simd_path(path)) continue;
    ++paths;
    SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)));
    std::size_t mismatches = 0;
    for (const Session& session : vectors().sessions) {
      auto engine = testing::make_engine(testing::EngineKind::Library);
      replay(*engine, session, mismatches);
    }
    EXPECT_EQ(mismatches, 0U);
  }
  clear_forced_simd_path();
  EXPECT_GE(paths, 1);
}

// Sessions in pairs on two instances, one call of each in turn (an odd last one with the first).
TEST(GoldenVectors, InterleavedInstancesKeepTheirOwnState) {
  const auto& sessions = vectors().sessions;
  std::size_t mismatches = 0;
  for (std::size_t s = 0; s < sessions.size(); s += 2) {
    auto a = testing::make_engine(testing::EngineKind::Library);
    auto b = testing::make_engine(testing::EngineKind::Library);
    const Session& sa = sessions[s];
    const Session& sb = sessions[s + 1 < sessions.size() ? s + 1 : 0];
    for (std::size_t k = 0; k < std::max(sa.calls.size(), sb.calls.size()); ++k) {
      for (auto [engine, session] : {std::pair{a.get(), &sa}, std::pair{b.get(), &sb}}) {
        if (k < session->calls.size()) {
          run_and_compare(*engine, *session, session->calls[k], mismatches);
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0U);
}

}  // namespace
}  // namespace morvex::golden
