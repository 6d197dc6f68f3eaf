// Writing ANSI N42.42-2011 XML: one <RadMeasurement> holding one <Spectrum>, its detector
// (named in <RadDetectorName>) and its energy calibration (keV), built and escaped by pugixml.
// A background record is written with the measurement class "Background".
#include <pugixml.hpp>

#include <charconv>
#include <sstream>

#include "writer_support.hpp"

namespace morvex::io::detail {

namespace {

// An ISO 8601 duration in seconds: digits and a point only (no exponent), exact.
std::string duration(double seconds) {
  char text[400];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed);
  return "PT" + (ec == std::errc{} ? std::string(text, end) : exact(seconds)) + "S";
}

}  // namespace

std::string format_n42(const SpectrumRecord& record) {
  pugi::xml_document document;
  auto declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = document.append_child("RadInstrumentData");
  root.append_attribute("xmlns") = "http://physics.nist.gov/N42/2011/N42";
  root.append_attribute("n42DocUUID") = "00000000-0000-4000-8000-000000000000";
  pugi::xml_node instrument = root.append_child("RadInstrumentInformation");
  instrument.append_attribute("id") = "instrument";
  pugi::xml_node detector = root.append_child("RadDetectorInformation");
  detector.append_attribute("id") = "detector";
  detector.append_child("RadDetectorName").text() = record.name.c_str();
  detector.append_child("RadDetectorCategoryCode").text() = "Gamma";
  const bool calibrated = !record.energy_calibration.empty();
  if (calibrated) {
    pugi::xml_node calibration = root.append_child("EnergyCalibration");
    calibration.append_attribute("id") = "energy-calibration";
    std::string values;
    for (const double c : record.energy_calibration)
      values += (values.empty() ? "" : " ") + exact(c);
    calibration.append_child("CoefficientValues").text() = values.c_str();
  }
  pugi::xml_node measurement = root.append_child("RadMeasurement");
  measurement.append_attribute("id") = "measurement";
  measurement.append_child("MeasurementClassCode").text() =
      record.is_background ? "Background" : "Foreground";
  if (!record.start_time.empty())
    measurement.append_child("StartDateTime").text() = record.start_time.c_str();
  if (record.real_time_s == record.real_time_s)
    measurement.append_child("RealTimeDuration").text() = duration(record.real_time_s).c_str();
  pugi::xml_node spectrum = measurement.append_child("Spectrum");
  spectrum.append_attribute("id") = "spectrum";
  spectrum.append_attribute("radDetectorInformationReference") = "detector";
  if (calibrated) spectrum.append_attribute("energyCalibrationReference") = "energy-calibration";
  if (record.live_time_s == record.live_time_s)
    spectrum.append_child("LiveTimeDuration").text() = duration(record.live_time_s).c_str();
  std::string counts;
  counts.reserve(record.counts.size() * 4);
  for (const double c : record.counts) counts += (counts.empty() ? "" : " ") + exact(c);
  spectrum.append_child("ChannelData").text() = counts.c_str();
  std::ostringstream out;
  document.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

}  // namespace morvex::io::detail
