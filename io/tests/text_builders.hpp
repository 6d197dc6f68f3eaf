// Small text spectra of the formats with fixed record layouts, built in memory for the reader
// and writer tests and the fuzz seeds.
#ifndef MORVEXCALC_IO_TESTS_TEXT_BUILDERS_HPP
#define MORVEXCALC_IO_TESTS_TEXT_BUILDERS_HPP

#include <cstdio>
#include <string>
#include <vector>

namespace morvex::io::testing {

// IEC 61455: live 3564 s, real 3600 s, started 09/12/21 10:54:31, calibration -0.5 + 0.8 ch
// + 3e-5 ch^2 written with its fields run together, five counts per spectral record.
inline std::string iec_text(const std::vector<long>& counts) {
  std::string t;
  auto record = [&](const std::string& content) { t += "A004" + content + "\n"; };
  record("NUCICA   HPGE   0   0     0");
  char line[96];
  std::snprintf(line, sizeof line, "     3564.00     3600.00%6zu", counts.size());
  record(line);
  record("09/12/21 10:54:31 08/25/21 11:34:36");
  record("-5.00000000E-01 8.00000000E-01 3.00000000E-05 0.00000000E+00");
  record(" 1.00000000E-01 2.00000000E-02 3.00000000E-03 4.00000000E-04");
  record("                                             River sediment");
  record("                                                    batch 4");
  for (int r = 8; r <= 58; ++r)
    record(r >= 11 && r <= 46 ? " 0.0E+00 0.0E+00 0.0E+00 0.0E+00" : "");
  for (size_t i = 0; i < counts.size(); i += 5) {
    std::string row;
    std::snprintf(line, sizeof line, "%6zu", i);
    row += line;
    for (size_t k = i; k < i + 5 && k < counts.size(); ++k) {
      std::snprintf(line, sizeof line, "%10ld", counts[k]);
      row += line;
    }
    record(row);
  }
  return t;
}

// An IMS 2.0 message with a gamma spectrum of channels numbered from 1 and a calibration
// E = 0.5 + 0.25 (ch - 1) in the file's numbering, i.e. 0.5 + 0.25 k for record index k.
inline std::string ims_text(const std::vector<long>& counts) {
  std::string t =
      "BEGIN IMS2.0\nMSG_TYPE DATA\nMSG_ID 12345 XYZ\nDATA_TYPE SAMPLEPHD\n"
      "#Header 3\nDEX01 DEX01_001 P FULL FULL\n01234567 DEX01-2024/03/14-09:26 0 0\n"
      "2024/03/15 10:00:00.0\n#Comment\nTest sample\n#Collection\n"
      "2024/03/13 09:00:00.0 2024/03/14 09:00:00.0 12345.6\n#Acquisition\n"
      "2024/03/14 09:26:53.0 86400.0 86100.5\n#g_Energy\n 100.5  401.0 0.1\n 300.5 1201.0 0.1\n"
      " 600.5 2401.0 0.1\n#g_Resolution\n 100 1.2 0.1\n#g_Spectrum\n";
  t += std::to_string(counts.size()) + " 2000\n";
  for (size_t i = 0; i < counts.size(); i += 5) {
    t += std::to_string(i + 1);
    for (size_t k = i; k < i + 5 && k < counts.size(); ++k) t += " " + std::to_string(counts[k]);
    t += "\n";
  }
  return t + "STOP\n";
}

// An Amptek .mca with calibration points in eV (1 -> 0 eV, 322 -> 13950 eV) and one region.
inline std::string mca_text(const std::vector<long>& counts) {
  std::string t =
      "<<PMCA SPECTRUM>>\r\nTAG - Am241\r\nDESCRIPTION - Am241 4000 s\r\nGAIN - 2\r\n"
      "LIVE_TIME - 3983.72\r\nREAL_TIME - 4000.000000\r\nSTART_TIME - 10/20/1998 12:17:17\r\n"
      "SERIAL_NUMBER - 1199\r\n<<CALIBRATION>>\r\nLABEL - Energy (eV)\r\n1 0.000000\r\n"
      "322 13950.000000\r\n<<ROI>>\r\n312 330\r\n<<DATA>>\r\n";
  for (const long c : counts) t += std::to_string(c) + "\r\n";
  return t + "<<END>>\r\n<<DPP STATUS>>\r\nSerial Number: 1199\r\n<<DPP STATUS END>>\r\n";
}

// A handheld ResultDataFile export with a quadratic calibration and an embedded background.
inline std::string resultdata_text(const std::vector<long>& counts,
                                   const std::vector<long>& background) {
  auto spectrum = [](const char* element, const char* name, const std::vector<long>& c,
                     const char* real, const char* live) {
    std::string s = std::string("<") + element + ">\n<NumberOfChannels>" +
                    std::to_string(c.size()) + "</NumberOfChannels>\n<SpectrumName>" + name +
                    "</SpectrumName>\n<SerialNumber>RC-102-000123</SerialNumber>\n"
                    "<EnergyCalibration><PolynomialOrder>2</PolynomialOrder><Coefficients>"
                    "<Coefficient>-6.5</Coefficient><Coefficient>2.43</Coefficient>"
                    "<Coefficient>0.000375</Coefficient></Coefficients></EnergyCalibration>\n"
                    "<MeasurementTime>" +
                    real + "</MeasurementTime>\n";
    if (live) s += std::string("<LiveTime>") + live + "</LiveTime>\n";
    s += "<Spectrum>";
    for (const long v : c) s += "<DataPoint>" + std::to_string(v) + "</DataPoint>";
    return s + "</Spectrum>\n</" + element + ">\n";
  };
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ResultDataFile xmlns:xsi=\"x\">\n"
         "<FormatVersion>120920</FormatVersion>\n<ResultDataList>\n<ResultData>\n"
         "<DeviceConfigReference><Name>RadiaCode-102</Name></DeviceConfigReference>\n"
         "<StartTime>2024-03-14T09:26:53</StartTime>\n<EndTime>2024-03-14T10:26:53</EndTime>\n" +
         spectrum("EnergySpectrum", "Granite tile &amp; glaze", counts, "3600", "3590.5") +
         spectrum("BackgroundEnergySpectrum", "Room", background, "7200", nullptr) +
         "</ResultData>\n</ResultDataList>\n</ResultDataFile>\n";
}

}  // namespace morvex::io::testing

#endif
