// The XML export of handheld CsI spectrometers whose root element is <ResultDataFile> (the
// spectrometer's phone and desktop applications write it). No public schema describes it; what
// is read here is what such a file must hold and what the exports show:
//
//   <ResultDataFile><ResultDataList><ResultData>            one or more
//     <DeviceConfigReference><Name>device</Name></DeviceConfigReference>
//     <StartTime>ISO 8601</StartTime> <EndTime>...</EndTime>
//     <EnergySpectrum>                                       the measured spectrum
//       <NumberOfChannels>N</NumberOfChannels> <SpectrumName>...</SpectrumName>
//       <SerialNumber>...</SerialNumber>
//       <EnergyCalibration><PolynomialOrder>2</PolynomialOrder>
//         <Coefficients><Coefficient>c0</Coefficient>...</Coefficients></EnergyCalibration>
//       <MeasurementTime>s</MeasurementTime> <LiveTime>s</LiveTime>   (real, live)
//       <Spectrum><DataPoint>count</DataPoint>...</Spectrum>
//     </EnergySpectrum>
//     <BackgroundEnergySpectrum>...same...</BackgroundEnergySpectrum>   optional
//
// Each ResultData gives its spectrum and then, when present, its background as a record of its
// own marked is_background. Exports give one <MeasurementTime> per spectrum and most give no
// <LiveTime>: the one time is then taken as both the live and the real time, as other readers of
// the format do (the devices' dead time is negligible at the rates they see), with a note in the
// record's metadata.
#include <pugixml.hpp>

#include <cmath>

#include "formats.hpp"
#include "reader_support.hpp"

namespace morvex::io::detail {

namespace {

class ResultDataReader {
 public:
  ResultDataReader(std::string_view bytes, const std::string& file, const ReadLimits& limits)
      : bytes_(bytes), file_(file), limits_(limits) {}

  [[noreturn]] void fail(pugi::xml_node node, const std::string& message) const {
    const auto offset = node ? node.offset_debug() : 0;
    uint64_t line = 1;
    for (ptrdiff_t i = 0; i < offset && static_cast<size_t>(i) < bytes_.size(); ++i)
      if (bytes_[static_cast<size_t>(i)] == '\n') ++line;
    fail_at_line(file_, line, message);
  }

  double number(pugi::xml_node node, const char* what) const {
    const std::string_view text = trim(node.child_value());
    try {
      if (auto value = to_double(text)) return *value;
    } catch (const std::range_error&) {
      fail(node, std::string(what) + " " + quote(text) + " is out of range");
    }
    fail(node, std::string(what) + " " + quote(text) + " is not a number");
  }

  double seconds(pugi::xml_node node, const char* what) const {
    const double value = number(node, what);
    if (value < 0.0)
      fail(node, std::string(what) + " " + quote(node.child_value()) + " is negative");
    return value;
  }

  SpectrumRecord spectrum(pugi::xml_node node, pugi::xml_node result, bool background) {
    SpectrumRecord record;
    record.is_background = background;
    const std::string device(trim(result.child("DeviceConfigReference").child_value("Name")));
    const std::string serial(trim(node.child_value("SerialNumber")));
    record.name = trim(node.child_value("SpectrumName"));
    if (record.name.empty()) record.name = background ? "background" : "spectrum";
    if (background && record.name != "background") record.name += " (background)";
    if (!device.empty()) record.metadata.emplace_back("device", device);
    if (!serial.empty()) record.metadata.emplace_back("serial_number", serial);
    record.start_time = trim(result.child_value("StartTime"));
    if (const std::string end(trim(result.child_value("EndTime"))); !end.empty())
      record.metadata.emplace_back("end_time", end);
    if (auto time = node.child("MeasurementTime"))
      record.real_time_s = seconds(time, "<MeasurementTime>");
    if (auto time = node.child("LiveTime")) {
      record.live_time_s = seconds(time, "<LiveTime>");
    } else if (std::isfinite(record.real_time_s)) {
      record.live_time_s = record.real_time_s;
      record.metadata.emplace_back(
          "live_time_note",
          "the file gives one time (<MeasurementTime>), taken as live and real time");
    }
    if (auto calibration = node.child("EnergyCalibration")) {
      for (pugi::xml_node c : calibration.child("Coefficients").children("Coefficient")) {
        if (record.energy_calibration.size() == MAX_CALIBRATION_TERMS)
          fail(c,
               "more than " + std::to_string(MAX_CALIBRATION_TERMS) + " calibration coefficients");
        record.energy_calibration.push_back(number(c, "calibration coefficient"));
      }
    }
    const pugi::xml_node data = node.child("Spectrum");
    if (!data) fail(node, "<" + std::string(node.name()) + "> without <Spectrum>");
    const uint64_t room = channel_room(limits_, used_channels_);
    for (pugi::xml_node point : data.children("DataPoint")) {
      if (record.counts.size() == room) fail(point, too_many_channels(limits_));
      record.counts.push_back(number(point, "count"));
    }
    if (record.counts.empty()) fail(data, "<Spectrum> holds no <DataPoint>");
    used_channels_ += record.counts.size();
    if (auto declared = node.child("NumberOfChannels")) {
      const double n = number(declared, "<NumberOfChannels>");
      if (n != static_cast<double>(record.counts.size()))
        fail(declared, "<NumberOfChannels> says " + std::string(trim(declared.child_value())) +
                           ", the spectrum holds " + std::to_string(record.counts.size()) +
                           " channels");
    }
    return record;
  }

  SpectrumFile read() {
    check_xml_markup(bytes_, file_, limits_);
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(bytes_.data(), bytes_.size());
    if (!parsed) {
      uint64_t line = 1;
      for (ptrdiff_t i = 0; i < parsed.offset && static_cast<size_t>(i) < bytes_.size(); ++i)
        if (bytes_[static_cast<size_t>(i)] == '\n') ++line;
      fail_at_line(file_, line, std::string("broken XML: ") + parsed.description());
    }
    const pugi::xml_node root = document.document_element();
    SpectrumFile result{file_, "resultdata", {}};
    for (pugi::xml_node entry : root.child("ResultDataList").children("ResultData")) {
      const pugi::xml_node foreground = entry.child("EnergySpectrum");
      if (!foreground) fail(entry, "<ResultData> without <EnergySpectrum>");
      result.spectra.push_back(spectrum(foreground, entry, false));
      if (auto background = entry.child("BackgroundEnergySpectrum"))
        result.spectra.push_back(spectrum(background, entry, true));
    }
    if (result.spectra.empty()) fail(root, "<ResultDataFile> holds no <ResultData>");
    return result;
  }

 private:
  std::string_view bytes_;
  const std::string& file_;
  const ReadLimits& limits_;
  uint64_t used_channels_ = 0;
};

}  // namespace

SpectrumFile parse_resultdata(std::string_view bytes, const std::string& name,
                              const ReadLimits& limits) {
  return ResultDataReader(bytes, name, limits).read();
}

}  // namespace morvex::io::detail
