// Calibration from known lines and nuclide hints on measured spectra, read in place from the
// folder beside the project (MORVEXCALC_SPECTRA_DIR, else ../shared/spectra): each calibration is
// within 2 % of the reference gain or refused, never a guess; the measured source ranks first.
// Skipped, saying so, without the folder; failed when one of its files is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvexcalc_analysis/energies.hpp"

namespace {

using namespace morvex::analysis;
using morvex::io::SpectrumRecord;

class RealSpectraEnergies : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("MORVEXCALC_SPECTRA_DIR");
    dir_ = env != nullptr && *env != '\0' ? env : "../shared/spectra";
    if (!std::filesystem::is_directory(dir_)) GTEST_SKIP() << "no spectra folder at " << dir_;
  }
  // The named record of a file (the first when name is empty); nullopt, with a failure, when the
  // file is missing.
  std::optional<SpectrumRecord> record(const std::string& file, const std::string& name) const {
    const std::string path = dir_ + "/" + file;
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << "missing from the spectra folder: " << path;
      return std::nullopt;
    }
    for (SpectrumRecord& r : morvex::io::read_spectrum_file(path).spectra)
      if (name.empty() || r.name == name) return std::move(r);
    ADD_FAILURE() << path << " holds no spectrum " << name;
    return std::nullopt;
  }
  std::string dir_;
};

struct CalibrationCase {
  const char* file;
  const char* spectrum;
  std::vector<std::string> sources;
  // The reference gain (keV per input channel, the slope of a straight line); 0: the file's own
  // calibration, its mean slope over the matched channels.
  double reference_gain;
  bool may_refuse;  // a spectrum too poor in peaks for any calibration to be sure
};

// The references: Mendocino's published 0.3785; the CNF's and the portal detector's own
// calibrations (0.71899; 0.37484 per channel of the 8192 the file's calibration counts, 0.18742
// per input channel); the CsI file's published straight line through 356, 662 and 1461 keV; the
// low-resolution Co-60 lines near channels 492 and 556; for the handheld Ba-133 spectrum its 81.0
// and 356.0 keV peaks near channels 8.8 and 34.9 (the device's own calibration puts them at 86
// and 342 keV, 4 to 6 % off); the other handheld files' own calibrations.
const CalibrationCase CALIBRATIONS[] = {
    {"Mendocino_07-10-13_Acq-10-10-13.Spe", "", {"K-40", "U-238", "Th-232"}, 0.3785, false},
    {"01122014152731-GT01122014182338-GA37.4963000N-GO122.4633000W.cnf",
     "",
     {"K-40", "U-238", "Th-232"},
     0.71899,
     false},
    {"ba133_source_640s_20100317.n42", "A1", {"Ba-133"}, 0.18742, false},
    {"ba133_source_640s_20100317.n42", "B2", {"Ba-133"}, 0.18742, false},
    {"SGM102432.spe", "", {"Ba-133", "Cs-137", "K-40"}, 0.647, false},
    {"Co60LowResNoCalib.spe", "", {"Co-60"}, (1332.492 - 1173.228) / (556 - 492), false},
    {"handheld/67_spectrum_EG_3_source_Ba-133.xml",
     "",
     {"Ba-133"},
     (356.013 - 80.998) / (34.9 - 8.8),
     true},
    {"handheld/74_spectrum_EG_3X_source_Co-57.xml", "", {"Co-57"}, 0, true},
    {"handheld/76_spectrum_EG_3_source_Eu-152.xml", "", {"Eu-152"}, 0, true},
    {"handheld/24_spectrum_EG_3X_source_Cs-137.xml", "", {"Cs-137"}, 0, true},
    {"handheld/55_spectrum_thorium_material.xml", "", {"Th-232"}, 0, true},
};

TEST_F(RealSpectraEnergies, CalibrationsAreWithinTwoPercentOrRefused) {
  for (const CalibrationCase& c : CALIBRATIONS) {
    SCOPED_TRACE(std::string(c.file) + " " + c.spectrum);
    const auto r = record(c.file, c.spectrum);
    if (!r) continue;
    auto lib = std::make_unique<morvex::Library>();
    const auto lines = lines_of_sources(line_library(), c.sources);
    SpectrumCalibration found;
    try {
      found = calibrate_spectrum(*lib, *r, lines, {});
    } catch (const CalibrationError& e) {
      EXPECT_TRUE(c.may_refuse) << e.what();
      continue;
    }
    const CalibrationResult& result = found.result;
    double reference = c.reference_gain;
    if (reference == 0) {
      const Calibration own{r->energy_calibration, {}};
      reference = mean_gain(own, result.gain_from_ch, result.gain_to_ch);
    }
    EXPECT_NEAR(result.gain_kev_per_ch / reference, 1.0, 0.02)
        << "gain " << result.gain_kev_per_ch << " against " << reference;
    EXPECT_LE(result.rms_residual_fwhm, MAX_RMS_RESIDUAL_FWHM);
  }
}

struct IdentifyCase {
  const char* file;
  const char* spectrum;
  std::vector<std::string> first;  // any of these ranks first
  // Sources to calibrate with first, for files with no calibration of their own; empty: the
  // file's own, or `given`.
  std::vector<std::string> calibrate_with;
  std::vector<double> given = {};
};

const IdentifyCase IDENTIFICATIONS[] = {
    {"Mendocino_07-10-13_Acq-10-10-13.Spe", "", {"K-40", "U-238", "Th-232"}, {}},
    {"01122014152731-GT01122014182338-GA37.4963000N-GO122.4633000W.cnf",
     "",
     {"K-40", "U-238", "Th-232"},
     {}},
    {"ba133_source_640s_20100317.n42", "A1", {"Ba-133"}, {}},
    {"ba133_source_640s_20100317.n42", "B2", {"Ba-133"}, {}},
    {"SGM102432.spe", "", {"Cs-137", "Ba-133"}, {"Ba-133", "Cs-137", "K-40"}},
    // One line and no other peak: no calibration from its own lines; 662 keV lies near channel 284.
    {"Cs137LowResNoCalib.spe", "", {"Cs-137"}, {}, {0.0, 661.657 / 284}},
    {"Co60LowResNoCalib.spe", "", {"Co-60"}, {"Co-60"}},
    {"handheld/24_spectrum_EG_3X_source_Cs-137.xml", "", {"Cs-137"}, {}},
    {"handheld/74_spectrum_EG_3X_source_Co-57.xml", "", {"Co-57"}, {}},
    // The device's own calibration, 4 to 6 % off: I-131's 364.5 keV and Co-57's 122 keV must
    // not rank before the source whose lines explain every peak.
    {"handheld/67_spectrum_EG_3_source_Ba-133.xml", "", {"Ba-133"}, {}},
    {"handheld/76_spectrum_EG_3_source_Eu-152.xml", "", {"Eu-152"}, {}},
};

TEST_F(RealSpectraEnergies, TheMeasuredSourceRanksFirst) {
  for (const IdentifyCase& c : IDENTIFICATIONS) {
    SCOPED_TRACE(std::string(c.file) + " " + c.spectrum);
    auto r = record(c.file, c.spectrum);
    if (!r) continue;
    auto lib = std::make_unique<morvex::Library>();
    if (!c.given.empty()) r->energy_calibration = c.given;
    if (!c.calibrate_with.empty())
      r->energy_calibration =
          calibrate_spectrum(*lib, *r, lines_of_sources(line_library(), c.calibrate_with), {})
              .result.calibration.coefficients;
    PeakList list = find_peak_list(*lib, *r);
    const auto candidates = identify_peaks(list, line_library());
    ASSERT_FALSE(candidates.empty());
    const std::string& first = candidates.front().nuclide;
    EXPECT_NE(std::find(c.first.begin(), c.first.end(), first), c.first.end()) << first;
  }
}

}  // namespace
