// Writing CSV: "# key: value" comments for the name, times, start time and calibration (the
// keys the text reader reads), then "channel,counts" rows, with energy_keV between them when
// the record has a calibration.
#include "writer_support.hpp"

namespace morvex::io::detail {

std::string format_csv(const SpectrumRecord& record) {
  std::string out;
  if (!record.name.empty()) out += "# name: " + one_line(record.name) + "\n";
  if (record.live_time_s == record.live_time_s)
    out += "# live_time_s: " + exact(record.live_time_s) + "\n";
  if (record.real_time_s == record.real_time_s)
    out += "# real_time_s: " + exact(record.real_time_s) + "\n";
  if (!record.start_time.empty()) out += "# start_time: " + one_line(record.start_time) + "\n";
  const bool calibrated = !record.energy_calibration.empty();
  if (calibrated) {
    out += "# energy_calibration_keV:";
    for (const double c : record.energy_calibration) out += " " + exact(c);
    out += "\n";
  }
  out += calibrated ? "channel,energy_keV,counts\n" : "channel,counts\n";
  for (size_t k = 0; k < record.counts.size(); ++k) {
    out += std::to_string(k) + ",";
    if (calibrated)
      out += exact(channel_energy(record.energy_calibration, static_cast<double>(k))) + ",";
    out += exact(record.counts[k]) + "\n";
  }
  return out;
}

}  // namespace morvex::io::detail
