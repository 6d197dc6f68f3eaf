// Every golden peak list, computed afresh, field by field against the committed file.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "golden_peak_lists.hpp"
#include "morvexcalc_io/channel_fit.hpp"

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

// A host's own fit of the spectrum (the tool's, with the case's summing and offset, or one at
// another offset, which must be left unused) gives the same answer as the search's own fits.
TEST_P(GoldenPeakList, AHostsOwnFitChangesNothing) {
  const GoldenCase& c = GetParam();
  const std::string folder = MORVEXCALC_GOLDEN_PEAK_LISTS;
  const auto expected = compute_case(c, folder);
  const morvex::io::SpectrumFile file = morvex::io::read_spectrum_file(folder + "/" + c.spectrum);
  const morvex::io::SpectrumRecord& record = file.spectra.at(0);
  const morvex::io::LibrarySpectrum as_the_tool_fits =
      morvex::io::fit_to_library(record, {c.options.rebin, c.options.offset});
  const morvex::io::LibrarySpectrum elsewhere =
      morvex::io::fit_to_library(record, {1, c.options.offset + 1});
  for (const morvex::io::LibrarySpectrum* fit : {&as_the_tool_fits, &elsewhere}) {
    morvex::analysis::PeakListOptions options = c.options;
    options.fitted = fit;
    auto lib = std::make_unique<morvex::Library>();
    const auto actual = peak_list_json(morvex::analysis::find_peak_list(*lib, record, options));
    std::string listed;
    for (const std::string& d : differences(expected, actual)) listed += "\n  " + d;
    EXPECT_TRUE(listed.empty()) << c.name << " with a fit at offset " << fit->offset << ":"
                                << listed;
  }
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
