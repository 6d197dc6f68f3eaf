// The readers of ORTEC .Spc, handheld ResultDataFile exports, Amptek .mca, IEC 61455 and IMS
// pulse-height data; the warnings every reader gives for questionable data; summing the
// spectra of a multi-detector file.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "binary_builders.hpp"
#include "morvexcalc_io/spectrum_file.hpp"
#include "text_builders.hpp"

namespace morvex::io {
namespace {

using namespace testing;

std::string metadata(const SpectrumRecord& r, const std::string& key) {
  for (const auto& [k, v] : r.metadata)
    if (k == key) return v;
  return "<absent>";
}

void expect_calibration_near(const std::vector<double>& actual, const std::vector<double>& expected,
                             double tolerance, const char* label) {
  ASSERT_GE(actual.size(), expected.size()) << label;
  for (size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], i < expected.size() ? expected[i] : 0.0, tolerance)
        << label << " c" << i;
}

TEST(SpcReader, IntegerAndRealCountsTimesStartCalibrationAndDescriptions) {
  for (const bool real : {false, true}) {
    const std::vector<double> counts =
        real ? std::vector<double>{1.5, 0, 250000.25, 7} : std::vector<double>{1, 0, 2147483647, 7};
    const SpectrumFile f = parse_spectrum(spc_bytes(counts, real), "a.spc");
    ASSERT_EQ(f.format, "spc");
    const SpectrumRecord& s = f.spectra.at(0);
    EXPECT_EQ(s.counts, counts) << real;
    EXPECT_EQ(s.real_time_s, 905.5);
    EXPECT_EQ(s.live_time_s, 900.25);
    EXPECT_EQ(s.start_time, "2024-03-14T09:26:53");
    EXPECT_EQ(s.energy_calibration, (std::vector<double>{1.5, 0.25}));
    EXPECT_EQ(s.name, "Soil sample 7");
    EXPECT_EQ(metadata(s, "detector"), "HPGe 40%");
    EXPECT_EQ(metadata(s, "counts"), real ? "real" : "integer");
  }
  // The calibration in use, in the last record, comes before the calibration record's.
  const SpectrumRecord last = parse_spectrum(spc_bytes({4, 5}, false, true), "l.spc").spectra[0];
  EXPECT_EQ(last.energy_calibration, (std::vector<double>{2.0, 0.5, static_cast<double>(1e-5f)}));
  // Binary times of zero fall back to the acquisition record's text.
  std::string b = spc_bytes({4, 5});
  for (int i = 90; i < 98; ++i) b[static_cast<size_t>(i)] = 0;
  const SpectrumRecord s = parse_spectrum(b, "t.spc").spectra[0];
  EXPECT_EQ(s.live_time_s, 900.25);
  EXPECT_EQ(s.real_time_s, 905.5);
}

TEST(ResultDataReader, SpectrumAndItsBackgroundWithCalibrationTimesAndDevice) {
  const SpectrumFile f = parse_spectrum(resultdata_text({5, 6, 7}, {1, 2, 3}), "r.xml");
  ASSERT_EQ(f.format, "resultdata");
  ASSERT_EQ(f.spectra.size(), 2u);
  const SpectrumRecord& s = f.spectra[0];
  EXPECT_EQ(s.name, "Granite tile & glaze");
  EXPECT_FALSE(s.is_background);
  EXPECT_EQ(s.counts, (std::vector<double>{5, 6, 7}));
  EXPECT_EQ(s.real_time_s, 3600.0);
  EXPECT_EQ(s.live_time_s, 3590.5);
  EXPECT_EQ(s.energy_calibration, (std::vector<double>{-6.5, 2.43, 0.000375}));
  EXPECT_EQ(s.start_time, "2024-03-14T09:26:53");
  EXPECT_EQ(metadata(s, "device"), "RadiaCode-102");
  EXPECT_EQ(metadata(s, "serial_number"), "RC-102-000123");
  const SpectrumRecord& b = f.spectra[1];
  EXPECT_EQ(b.name, "Room (background)");
  EXPECT_TRUE(b.is_background);
  EXPECT_EQ(b.counts, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(b.real_time_s, 7200.0);
  // The export gives one time: it stands for both, and the record says so.
  EXPECT_EQ(b.live_time_s, 7200.0);
  EXPECT_NE(metadata(b, "live_time_note").find("MeasurementTime"), std::string::npos);
  EXPECT_EQ(metadata(s, "live_time_note"), "<absent>");  // its own <LiveTime> needs no note
}

TEST(N42Reader, BackgroundsAreMarkedInBothSchemas) {
  const SpectrumFile old = parse_spectrum(
      "<N42InstrumentData><Measurement><Spectrum Detector=\"A\"><SourceType>Item</SourceType>"
      "<ChannelData>1 2</ChannelData></Spectrum><Spectrum Detector=\"A\"><SourceType>"
      "Background</SourceType><ChannelData>3 4</ChannelData></Spectrum></Measurement>"
      "</N42InstrumentData>",
      "b.n42");
  ASSERT_EQ(old.spectra.size(), 2u);
  EXPECT_FALSE(old.spectra[0].is_background);
  EXPECT_TRUE(old.spectra[1].is_background);
  const SpectrumFile current = parse_spectrum(
      "<RadInstrumentData><RadDetectorInformation id=\"d\"><RadDetectorName>Left &amp; up"
      "</RadDetectorName></RadDetectorInformation><RadMeasurement id=\"m\">"
      "<MeasurementClassCode>Background</MeasurementClassCode><Spectrum id=\"s\" "
      "radDetectorInformationReference=\"d\"><ChannelData>5</ChannelData></Spectrum>"
      "</RadMeasurement></RadInstrumentData>",
      "c.n42");
  EXPECT_TRUE(current.spectra.at(0).is_background);
  EXPECT_EQ(current.spectra.at(0).name, "Left & up");
}

TEST(McaReader, HeaderCalibrationPointsInEvRegionsAndData) {
  const SpectrumFile f = parse_spectrum(mca_text({3, 4, 5, 6}), "a.mca");
  ASSERT_EQ(f.format, "mca");
  const SpectrumRecord& s = f.spectra[0];
  EXPECT_EQ(s.counts, (std::vector<double>{3, 4, 5, 6}));
  EXPECT_EQ(s.live_time_s, 3983.72);
  EXPECT_EQ(s.real_time_s, 4000.0);
  EXPECT_EQ(s.start_time, "1998-10-20T12:17:17");
  EXPECT_EQ(s.name, "Am241 4000 s");
  EXPECT_EQ(metadata(s, "SERIAL_NUMBER"), "1199");
  EXPECT_EQ(s.rois, (std::vector<std::pair<int64_t, int64_t>>{{312, 330}}));
  const double slope = 13.95 / 321.0;
  expect_calibration_near(s.energy_calibration, {-slope, slope}, 1e-12, "mca");
}

TEST(IecReader, FixedRecordsRunTogetherCoefficientsAndSpectralRecords) {
  std::vector<long> counts(12);
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<long>(40680 + 11 * i);
  const SpectrumFile f = parse_spectrum(iec_text(counts), "a.iec");
  ASSERT_EQ(f.format, "iec");
  const SpectrumRecord& s = f.spectra[0];
  ASSERT_EQ(s.counts.size(), counts.size());
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(s.counts[i], static_cast<double>(counts[i]));
  EXPECT_EQ(s.live_time_s, 3564.0);
  EXPECT_EQ(s.real_time_s, 3600.0);
  EXPECT_EQ(s.start_time, "2021-09-12T10:54:31");
  EXPECT_EQ(metadata(s, "sample_collection"), "2021-08-25T11:34:36");
  EXPECT_EQ(s.energy_calibration, (std::vector<double>{-0.5, 0.8, 3e-5}));
  EXPECT_EQ(s.name, "River sediment batch 4");
  EXPECT_EQ(metadata(s, "system"), "NUCICA");
}

TEST(ImsReader, HeaderAcquisitionCalibrationPointsAndSpectrumFromChannelOne) {
  const SpectrumFile f = parse_spectrum(ims_text({9, 8, 7, 6, 5, 4, 3}), "a.phd");
  ASSERT_EQ(f.format, "ims");
  const SpectrumRecord& s = f.spectra[0];
  EXPECT_EQ(s.counts, (std::vector<double>{9, 8, 7, 6, 5, 4, 3}));
  EXPECT_EQ(s.name, "DEX01 DEX01_001");
  EXPECT_EQ(s.start_time, "2024-03-14T09:26:53.0");
  EXPECT_EQ(s.real_time_s, 86400.0);
  EXPECT_EQ(s.live_time_s, 86100.5);
  EXPECT_EQ(metadata(s, "first_channel_number"), "1");
  EXPECT_EQ(metadata(s, "comment"), "Test sample");
  // Three exact points of a line: the quadratic's curvature vanishes.
  expect_calibration_near(s.energy_calibration, {0.5, 0.25, 0.0}, 1e-9, "ims");
}

TEST(Warnings, QuestionableDataIsAcceptedAndSaidOnce) {
  const SpectrumRecord s =
      parse_spectrum("$MEAS_TIM:\n20 10\n$DATA:\n0 3\n5\n-1\n-2\n4\n$MCA_CAL:\n2\n0 0\n", "w.Spe")
          .spectra[0];
  ASSERT_EQ(s.warnings.size(), 3u);
  EXPECT_EQ(s.warnings[0], "the energy calibration holds only zeros; it is ignored");
  EXPECT_EQ(s.warnings[1], "2 channels hold negative counts");
  EXPECT_EQ(s.warnings[2], "the live time (20 s) is longer than the real time (10 s)");
  EXPECT_TRUE(s.energy_calibration.empty());
  EXPECT_EQ(s.counts[1], -1.0);  // kept as read
  // A clean file says nothing.
  EXPECT_TRUE(parse_spectrum(mca_text({1, 2}), "c.mca").spectra[0].warnings.empty());
}

SpectrumRecord detector(const std::string& name, std::vector<double> counts, double live,
                        std::vector<double> calibration, const std::string& start = "") {
  SpectrumRecord r;
  r.name = name;
  r.counts = std::move(counts);
  r.live_time_s = live;
  r.real_time_s = live + 1;
  r.energy_calibration = std::move(calibration);
  r.start_time = start;
  return r;
}

TEST(SumSpectra, AddsChannelsAndTimesOfEveryNonBackgroundSpectrum) {
  SpectrumFile f;
  f.spectra = {detector("A", {1, 2, 3}, 10, {0, 1}, "2020-01-01T00:00:05"),
               detector("B", {10, 20, 30}, 20, {0.5, 1.0, 1e-3}, "2020-01-01T00:00:01"),
               detector("bkg", {100, 100, 100}, 99, {0, 1})};
  f.spectra[2].is_background = true;
  const SpectrumRecord sum = sum_spectra(f);
  EXPECT_EQ(sum.counts, (std::vector<double>{11, 22, 33}));
  EXPECT_EQ(sum.live_time_s, 30.0);
  EXPECT_EQ(sum.real_time_s, 32.0);
  EXPECT_EQ(sum.energy_calibration, (std::vector<double>{0, 1}));
  EXPECT_EQ(sum.start_time, "2020-01-01T00:00:01");
  EXPECT_EQ(sum.name, "sum of 2 spectra");
}

TEST(SumSpectra, RefusesWhatCannotBeAdded) {
  struct Case {
    const char* label;
    std::vector<SpectrumRecord> spectra;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"one spectrum", {detector("A", {1}, 1, {})}, "summing needs two or more"},
      {"lengths", {detector("A", {1, 2}, 1, {}), detector("B", {1}, 1, {})}, "has 1 channels"},
      {"no live time",
       {detector("A", {1}, 1, {}), detector("B", {1}, std::nan(""), {})},
       "'B' has no live time"},
      {"calibrations apart",
       {detector("A", {1, 2, 3, 4}, 1, {0, 1}), detector("B", {1, 2, 3, 4}, 1, {0, 1.5})},
       "differs from that of spectrum 0 'A' by up to 1.5"},
      {"one uncalibrated",
       {detector("A", {1}, 1, {0, 1}), detector("B", {1}, 1, {})},
       "'B' has no energy calibration"},
  };
  for (const Case& c : cases) {
    SpectrumFile f;
    f.spectra = c.spectra;
    try {
      sum_spectra(f);
      ADD_FAILURE() << c.label << ": summed";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.label << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace morvex::io

namespace morvex::io {
namespace {

TEST(Limits, NewReadersKeepToTheChannelBudgetOfAFile) {
  ReadLimits small;
  small.max_total_channels = 4;
  const std::pair<const char*, std::string> cases[] = {
      {"resultdata", testing::resultdata_text({1, 2, 3}, {4, 5, 6})},  // 3 fit, 6 do not
      {"mca", testing::mca_text({1, 2, 3, 4, 5})},
      {"iec", testing::iec_text({1, 2, 3, 4, 5})},
      {"ims", testing::ims_text({1, 2, 3, 4, 5})},
      {"spc", testing::spc_bytes({1, 2, 3, 4, 5})},
  };
  for (const auto& [label, bytes] : cases) {
    try {
      parse_spectrum(bytes, "big", small);
      ADD_FAILURE() << label << ": read past the limit";
    } catch (const ReadError& e) {
      EXPECT_NE(std::string(e.what()).find("more channels than the reader's limit of 4"),
                std::string::npos)
          << label << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace morvex::io
