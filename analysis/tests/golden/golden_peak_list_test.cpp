// Every golden peak list, computed afresh, field by field against the committed file.
#include <gtest/gtest.h>

#include <fstream>

#include "golden_peak_lists.hpp"

namespace {

using namespace morvex::analysis::golden;

class GoldenPeakList : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenPeakList, MatchesCommittedFile) {
  const GoldenCase& c = GetParam();
  const std::string folder = MORVEXCALC_GOLDEN_PEAK_LISTS;
  std::ifstream in(folder + "/" + c.name + ".json");
  ASSERT_TRUE(in) << "no golden file " << c.name << ".json in " << folder;
  const auto expected = nlohmann::ordered_json::parse(in);
  const auto actual = compute_case(c, folder);
  const std::vector<std::string> diff = differences(expected, actual);
  std::string listed;
  for (const std::string& d : diff) listed += "\n  " + d;
  EXPECT_TRUE(diff.empty()) << c.name << " differs from its golden file:" << listed
                            << "\nIf the change is intended, run `cmake --build --preset release "
                               "--target golden_peak_lists`, review the diff and say why in "
                               "CHANGELOG.md.";
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenPeakList, ::testing::ValuesIn(golden_cases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& param) {
                           return param.param.name;
                         });

// The comparison itself: a changed number, a missing row and a changed text each show.
TEST(GoldenPeakListDifferences, NamesEachChangedField) {
  const auto base = nlohmann::ordered_json::parse(
      R"({"rows":[{"net_area_counts":120.5,"origin":"scan"}],"warnings":[]})");
  auto changed = base;
  changed["rows"][0]["net_area_counts"] = 120.50000000000001;
  changed["warnings"].push_back("w");
  const auto diff = differences(base, changed);
  ASSERT_EQ(diff.size(), 2u);
  EXPECT_EQ(diff[0].rfind("rows[0].net_area_counts: ", 0), 0u) << diff[0];
  EXPECT_EQ(diff[1].rfind("warnings: 0 items != 1 items", 0), 0u) << diff[1];
  EXPECT_TRUE(differences(base, base).empty());
}

}  // namespace
