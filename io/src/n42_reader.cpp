// ANSI N42.42 XML, the 2006 schema (<N42InstrumentData>, <Spectrum Detector=...> with
// <ChannelData Compression=...>) and the 2011 schema (<RadInstrumentData>, <RadMeasurement>,
// <Spectrum radDetectorInformationReference=...> with <ChannelData compressionCode=...>).
// Element names are matched without their namespace prefix. Parsed with pugixml.
#include <pugixml.hpp>

#include <cmath>
#include <map>
#include <unordered_map>

#include "formats.hpp"
#include "reader_support.hpp"

namespace morvex::io::detail {

namespace {

constexpr std::string_view SEPARATORS = " \t\r\n,";

std::string_view local_name(const char* qualified) noexcept {
  const std::string_view name(qualified);
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c : node.children())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  return {};
}

// Calls visit(element) for every element below root, in document order. The walk follows the
// parent and sibling links instead of recursing, so however deep a document nests it costs no
// stack.
template <typename Visit>
void for_each_element(pugi::xml_node root, Visit visit) {
  pugi::xml_node node = root.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      visit(node);
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    if (node == root) break;
    node = node.next_sibling();
  }
}

std::vector<pugi::xml_node> descendants(pugi::xml_node root, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for_each_element(root, [&](pugi::xml_node c) {
    if (local_name(c.name()) == name) out.push_back(c);
  });
  return out;
}

pugi::xml_attribute attribute(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute a : node.attributes())
    if (local_name(a.name()) == name) return a;
  return {};
}

class N42Reader {
 public:
  N42Reader(std::string_view bytes, const std::string& file, const ReadLimits& limits)
      : bytes_(bytes), file_(file), limits_(limits) {}

  [[noreturn]] void fail(pugi::xml_node node, const std::string& message) const {
    const auto offset = node ? node.offset_debug() : 0;
    fail_at_offset(offset < 0 ? 0 : static_cast<size_t>(offset), message);
  }

  [[noreturn]] void fail_at_offset(size_t offset, const std::string& message) const {
    uint64_t line = 1;
    for (size_t i = 0; i < offset && i < bytes_.size(); ++i)
      if (bytes_[i] == '\n') ++line;
    fail_at_line(file_, line, message);
  }

  // ISO 8601 durations as N42 writes them: "PT639.92S", "PT1H2M3S", "P1DT2H".
  double duration(pugi::xml_node node) const {
    const std::string_view text = trim(node.child_value());
    auto bad = [&]() -> double {
      fail(node, "<" + std::string(local_name(node.name())) + "> " + quote(text) +
                     " is not an ISO 8601 duration");
    };
    if (text.empty() || text.front() != 'P') {
      // Some writers give plain seconds.
      try {
        if (auto seconds = to_double(text); seconds && *seconds >= 0.0) return *seconds;
      } catch (const std::range_error&) {
      }
      return bad();
    }
    double seconds = 0.0;
    bool in_time = false;
    size_t pos = 1;
    bool any = false;
    while (pos < text.size()) {
      if (text[pos] == 'T') {
        in_time = true;
        ++pos;
        continue;
      }
      const size_t end = text.find_first_not_of("0123456789.", pos);
      if (end == std::string_view::npos || end == pos) return bad();
      double value = 0.0;
      try {
        const auto parsed = to_double(text.substr(pos, end - pos));
        if (!parsed) return bad();
        value = *parsed;
      } catch (const std::range_error&) {
        return bad();
      }
      const char unit = text[end];
      if (in_time && unit == 'H') {
        seconds += value * 3600.0;
      } else if (in_time && unit == 'M') {
        seconds += value * 60.0;
      } else if (in_time && unit == 'S') {
        seconds += value;
      } else if (!in_time && unit == 'D') {
        seconds += value * 86400.0;
      } else {
        return bad();
      }
      any = true;
      pos = end + 1;
    }
    if (!any) return bad();
    return seconds;
  }

  double number(pugi::xml_node node, std::string_view token, const char* what) const {
    try {
      if (const auto value = to_double(token)) return *value;
    } catch (const std::range_error&) {
      fail(node, std::string(what) + " " + quote(token) + " is out of range");
    }
    fail(node, std::string(what) + " " + quote(token) + " is not a number");
  }

  // The numbers of an element's text, at most `limit` (a further one fails with `too_many`).
  std::vector<double> numbers(pugi::xml_node node, const char* what, size_t limit,
                              const std::string& too_many) const {
    std::vector<double> values;
    FieldCursor tokens(node.child_value(), SEPARATORS);
    while (const auto token = tokens.next()) {
      if (values.size() == limit) fail(node, too_many);
      values.push_back(number(node, *token, what));
    }
    return values;
  }

  // The counts of a <ChannelData>, within what is left of the file's channel budget. Read a
  // token at a time and expanded as they come, so nothing but the counts is ever held.
  std::vector<double> channel_data(pugi::xml_node data, bool counted_zeroes) {
    const uint64_t room = channel_room(limits_, used_channels_);
    std::vector<double> counts;
    const std::string_view text = data.child_value();
    // At most one count per two characters but for runs of zeros: room for as many as that,
    // up to a million, so that a spectrum's counts seldom move as they arrive.
    counts.reserve(static_cast<size_t>(
        std::min<uint64_t>(std::min<uint64_t>(room, text.size() / 2 + 1), uint64_t{1} << 20)));
    // Plain digits and separators, as most writers give them: read in one pass. Anything else
    // (counted zeroes, numbers that are not whole, a count past the limit) token by token.
    if (!counted_zeroes && read_plain_counts(text, static_cast<size_t>(room), counts)) {
      used_channels_ += counts.size();
      return counts;
    }
    FieldCursor tokens(text, SEPARATORS);
    while (const auto token = tokens.next()) {
      uint64_t digits = 0;
      const double value = plain_integer(*token, digits) ? static_cast<double>(digits)
                                                         : number(data, *token, "count");
      if (!counted_zeroes || value != 0.0) {
        if (counts.size() >= room) fail(data, too_many_channels(limits_));
        counts.push_back(value);
        continue;
      }
      const auto run = tokens.next();
      if (!run) fail(data, "CountedZeroes data ends in a 0 without the number of zeros");
      const double zeros = number(data, *run, "count");
      if (zeros < 1.0 || zeros != std::floor(zeros) ||
          zeros > static_cast<double>(MAX_CHANNELS - counts.size()))
        fail(data, "CountedZeroes run length " + std::to_string(zeros) + " is out of range");
      if (zeros > static_cast<double>(room - std::min<uint64_t>(room, counts.size())))
        fail(data, "CountedZeroes run of " + std::to_string(static_cast<uint64_t>(zeros)) +
                       " zeros: " + too_many_channels(limits_));
      counts.resize(counts.size() + static_cast<size_t>(zeros), 0.0);
    }
    used_channels_ += counts.size();
    return counts;
  }

  bool counted_zeroes(pugi::xml_node data) const {
    pugi::xml_attribute mode = attribute(data, "compressionCode");
    if (!mode) mode = attribute(data, "Compression");
    if (!mode) return false;
    const std::string value = lower(trim(mode.value()));
    if (value == "countedzeroes") return true;
    if (value.empty() || value == "none") return false;
    fail(data, "unknown channel data compression " + quote(mode.value()));
  }

  std::vector<double> coefficients(pugi::xml_node calibration, pugi::xml_node values) const {
    std::vector<double> c =
        numbers(values, "calibration coefficient", MAX_CALIBRATION_TERMS,
                "more than " + std::to_string(MAX_CALIBRATION_TERMS) + " calibration coefficients");
    const std::string units = lower(attribute(calibration, "EnergyUnits").value());
    if (units == "mev")
      for (double& v : c) v *= 1000.0;
    return c;
  }

  // The start time of an element: its own <StartTime>, or that of the nearest enclosing element
  // that has one. Each element is looked at once per document, however many spectra it holds.
  std::string start_time_of(pugi::xml_node node) {
    std::vector<pugi::xml_node_struct*> walked;
    std::string time;
    for (pugi::xml_node at = node; at; at = at.parent()) {
      if (const auto known = start_times_.find(at.internal_object()); known != start_times_.end()) {
        time = known->second;
        break;
      }
      walked.push_back(at.internal_object());
      if (const std::string_view own = trim(child(at, "StartTime").child_value()); !own.empty()) {
        time = own;
        break;
      }
    }
    for (pugi::xml_node_struct* at : walked) start_times_.emplace(at, time);
    return time;
  }

  // Coefficients of an energy calibration, parsed once however many spectra refer to it.
  const std::vector<double>& calibration_of(pugi::xml_node calibration) {
    const auto known = coefficients_.find(calibration.internal_object());
    if (known != coefficients_.end()) return known->second;
    std::vector<double> c;
    if (auto values = child(child(calibration, "Equation"), "Coefficients"))
      c = coefficients(calibration, values);
    return coefficients_.emplace(calibration.internal_object(), std::move(c)).first->second;
  }

  // Energy calibrations kept apart and referred to by ID: the last one of each ID in document
  // order, with its place in that order.
  struct IndexedCalibration {
    size_t order = 0;
    pugi::xml_node node;
  };
  using CalibrationIndex = std::unordered_map<std::string_view, IndexedCalibration>;

  static CalibrationIndex energy_calibrations(pugi::xml_node root) {
    CalibrationIndex index;
    size_t order = 0;
    for_each_element(root, [&](pugi::xml_node c) {
      if (local_name(c.name()) != "Calibration") return;
      ++order;
      if (std::string_view(attribute(c, "Type").value()) == "Energy")
        index[attribute(c, "ID").value()] = {order, c};
    });
    return index;
  }

  SpectrumRecord spectrum_2006(pugi::xml_node spectrum, const CalibrationIndex& by_id) {
    SpectrumRecord record;
    record.name = attribute(spectrum, "Detector").value();
    if (record.name.empty()) record.name = attribute(spectrum, "ID").value();
    if (auto node = child(spectrum, "LiveTime")) record.live_time_s = duration(node);
    if (auto node = child(spectrum, "RealTime")) record.real_time_s = duration(node);
    record.start_time = start_time_of(spectrum);
    pugi::xml_node calibration;
    for (pugi::xml_node c : spectrum.children())
      if (local_name(c.name()) == "Calibration" &&
          std::string_view(attribute(c, "Type").value()) == "Energy")
        calibration = c;
    if (!calibration) {
      // Of the calibrations the spectrum names, the one that comes last in the document.
      size_t latest = 0;
      FieldCursor ids(attribute(spectrum, "CalibrationIDs").value(), " ");
      while (const auto id = ids.next()) {
        const auto found = by_id.find(*id);
        if (found != by_id.end() && found->second.order > latest) {
          latest = found->second.order;
          calibration = found->second.node;
        }
      }
    }
    if (calibration) record.energy_calibration = calibration_of(calibration);
    for (pugi::xml_node c : spectrum.children())
      if (local_name(c.name()) == "Calibration" &&
          std::string_view(attribute(c, "Type").value()) == "FWHM" &&
          lower(attribute(c, "FWHMUnits").value()) == "channels")
        if (auto values = child(child(c, "Equation"), "Coefficients"))
          record.fwhm_calibration = coefficients(c, values);
    const pugi::xml_node data = child(spectrum, "ChannelData");
    if (!data) fail(spectrum, "<Spectrum> without <ChannelData>");
    record.counts = channel_data(data, counted_zeroes(data));
    if (auto node = child(spectrum, "DetectorType"))
      record.metadata.emplace_back("detector_type", trim(node.child_value()));
    if (auto node = child(spectrum, "SourceType")) {
      record.metadata.emplace_back("source_type", trim(node.child_value()));
      record.is_background = lower(trim(node.child_value())) == "background";
    }
    return record;
  }

  std::vector<SpectrumRecord> spectra_2011(pugi::xml_node root) {
    std::map<std::string, std::vector<double>> calibrations;
    for (pugi::xml_node c : root.children()) {
      if (local_name(c.name()) != "EnergyCalibration") continue;
      if (auto values = child(c, "CoefficientValues"))
        calibrations[attribute(c, "id").value()] = coefficients(c, values);
    }
    std::map<std::string, std::string> detector_names;
    for (pugi::xml_node c : root.children()) {
      if (local_name(c.name()) != "RadDetectorInformation") continue;
      if (auto n = child(c, "RadDetectorName"))
        detector_names[attribute(c, "id").value()] = trim(n.child_value());
    }
    std::vector<SpectrumRecord> out;
    for (pugi::xml_node measurement : descendants(root, "RadMeasurement")) {
      const std::string start =
          std::string(trim(child(measurement, "StartDateTime").child_value()));
      double real = std::nan("");
      if (auto node = child(measurement, "RealTimeDuration")) real = duration(node);
      for (pugi::xml_node spectrum : measurement.children()) {
        if (local_name(spectrum.name()) != "Spectrum") continue;
        SpectrumRecord record;
        record.name = attribute(spectrum, "radDetectorInformationReference").value();
        if (const auto named = detector_names.find(record.name); named != detector_names.end())
          record.name = named->second;
        else if (record.name.empty())
          record.name = attribute(spectrum, "id").value();
        record.is_background =
            lower(trim(child(measurement, "MeasurementClassCode").child_value())) == "background";
        record.start_time = start;
        record.real_time_s = real;
        if (auto node = child(spectrum, "LiveTimeDuration")) record.live_time_s = duration(node);
        const std::string reference = attribute(spectrum, "energyCalibrationReference").value();
        if (!reference.empty()) {
          const auto found = calibrations.find(reference);
          if (found == calibrations.end())
            fail(spectrum, "energyCalibrationReference " + quote(reference) +
                               " names no <EnergyCalibration>");
          record.energy_calibration = found->second;
        }
        const pugi::xml_node data = child(spectrum, "ChannelData");
        if (!data) fail(spectrum, "<Spectrum> without <ChannelData>");
        record.counts = channel_data(data, counted_zeroes(data));
        if (const std::string id = attribute(measurement, "id").value(); !id.empty())
          record.metadata.emplace_back("measurement", id);
        out.push_back(std::move(record));
      }
    }
    return out;
  }

  SpectrumFile read() {
    check_xml_markup(bytes_, file_, limits_);
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(bytes_.data(), bytes_.size());
    if (!parsed)
      fail_at_offset(parsed.offset < 0 ? 0 : static_cast<size_t>(parsed.offset),
                     std::string("broken XML: ") + parsed.description());
    const pugi::xml_node root = document.document_element();
    const std::string_view root_name = local_name(root.name());
    SpectrumFile result{file_, "n42", {}};
    if (root_name == "RadInstrumentData") {
      result.spectra = spectra_2011(root);
    } else if (root_name == "N42InstrumentData") {
      const CalibrationIndex by_id = energy_calibrations(root);
      for (pugi::xml_node spectrum : descendants(root, "Spectrum"))
        result.spectra.push_back(spectrum_2006(spectrum, by_id));
    } else {
      fail(root,
           "an XML document of an unknown kind (root element <" + std::string(root.name()) + ">)");
    }
    if (result.spectra.empty()) fail(root, "N42 document holds no <Spectrum>");
    for (const SpectrumRecord& record : result.spectra)
      if (record.counts.empty()) fail(root, "spectrum " + quote(record.name) + " has no channels");
    return result;
  }

 private:
  std::string_view bytes_;
  const std::string& file_;
  const ReadLimits& limits_;
  uint64_t used_channels_ = 0;  // by the spectra read so far
  std::unordered_map<pugi::xml_node_struct*, std::string> start_times_;
  std::unordered_map<pugi::xml_node_struct*, std::vector<double>> coefficients_;
};

}  // namespace

bool looks_like_xml(std::string_view bytes) noexcept {
  const std::string_view text = skip_bom_and_blanks(bytes);
  return !text.empty() && text.front() == '<';
}

SpectrumFile parse_n42(std::string_view bytes, const std::string& name, const ReadLimits& limits) {
  return N42Reader(bytes, name, limits).read();
}

}  // namespace morvex::io::detail
