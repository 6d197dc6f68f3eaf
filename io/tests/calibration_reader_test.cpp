// Energy calibrations as the readers hand them over: every calibration an SPE file holds, and CNF
// energies in the file's own channel numbering (from 1), checked against the peak table that the
// CNF file's acquisition software stored.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "morvexcalc_io/spectrum_file.hpp"

namespace {

using namespace morvex::io;

TEST(SpeCalibrations, BothSectionsAreKeptAndMcaCalIsTheDefault) {
  struct Case {
    const char* what;
    const char* sections;
    std::vector<double> expected_default;
    size_t kept;
  } cases[] = {
      {"both, MCA_CAL first",
       "$MCA_CAL:\n3\n0.1 0.5 1e-6 keV\n$ENER_FIT:\n0.2 0.49\n",
       {0.1, 0.5, 1e-6},
       2},
      {"both, ENER_FIT first", "$ENER_FIT:\n0.2 0.49\n$MCA_CAL:\n2\n0.1 0.5\n", {0.1, 0.5}, 2},
      {"ENER_FIT alone", "$ENER_FIT:\n0.2 0.49\n", {0.2, 0.49}, 1},
      {"MCA_CAL in MeV", "$MCA_CAL:\n2\n0.0001 0.0005 MeV\n", {0.1, 0.5}, 1},
      {"a zero ENER_FIT is none", "$MCA_CAL:\n2\n0.1 0.5\n$ENER_FIT:\n0 0\n", {0.1, 0.5}, 1},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("$DATA:\n0 3\n1\n2\n3\n4\n") + c.sections;
    const SpectrumRecord r = parse_spectrum(text, "cal.Spe").spectra.at(0);
    ASSERT_EQ(r.energy_calibration.size(), c.expected_default.size()) << c.what;
    for (size_t i = 0; i < c.expected_default.size(); ++i)
      EXPECT_NEAR(r.energy_calibration[i], c.expected_default[i], 1e-12) << c.what;
    EXPECT_EQ(r.energy_calibrations.size(), c.kept) << c.what;
    if (c.kept == 2) {
      EXPECT_EQ(r.energy_calibrations[0].first, "MCA_CAL") << c.what;
      EXPECT_EQ(r.energy_calibrations[1].first, "ENER_FIT") << c.what;
      EXPECT_EQ(r.energy_calibrations[1].second, (std::vector<double>{0.2, 0.49})) << c.what;
    }
  }
}

TEST(CnfCalibration, EnergiesAgreeWithTheFilesOwnPeakTable) {
  const char* env = std::getenv("MORVEXCALC_SPECTRA_DIR");
  const std::string dir = env ? env : "../shared/spectra";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no spectra folder at " << dir;
  const std::string cnf = dir + "/01122014152731-GT01122014182338-GA37.4963000N-GO122.4633000W.cnf";
  const std::string table = dir + "/reference/halfmoonbay_cnf_peaks.csv";
  ASSERT_TRUE(std::filesystem::exists(cnf)) << cnf;
  ASSERT_TRUE(std::filesystem::exists(table)) << table;
  const SpectrumRecord r = read_spectrum_file(cnf).spectra.at(0);
  std::ifstream in(table);
  std::string line;
  size_t rows = 0;
  double worst = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("energy", 0) == 0) continue;
    std::istringstream fields(line);
    double energy = 0, centroid = 0;
    char comma = 0;
    fields >> energy >> comma >> centroid;
    // The table's centroid counts channels from 1; the record's index is one less.
    worst =
        std::max(worst, std::fabs(channel_energy(r.energy_calibration, centroid - 1.0) - energy));
    ++rows;
  }
  EXPECT_EQ(rows, 46u);
  EXPECT_LT(worst, 0.01) << "largest difference from the file's own table, keV";
}

}  // namespace
