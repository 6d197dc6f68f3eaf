// Writing IAEA/ORTEC ASCII .Spe: $SPEC_ID, $DATE_MEA, $MEAS_TIM, $DATA, $ROI, $ENER_FIT,
// $MCA_CAL and $SHAPE_CAL, the sections every .Spe reader knows. A start time in ISO 8601 without
// fractions or zone is written as "mm/dd/yyyy hh:mm:ss"; any other start time as it stands.
#include <charconv>

#include "writer_support.hpp"

namespace morvex::io::detail {

namespace {

std::string spe_date(const std::string& iso) {
  // yyyy-mm-ddThh:mm:ss
  if (iso.size() != 19 || iso[4] != '-' || iso[7] != '-' || iso[10] != 'T' || iso[13] != ':' ||
      iso[16] != ':')
    return iso;
  return iso.substr(5, 2) + "/" + iso.substr(8, 2) + "/" + iso.substr(0, 4) + " " + iso.substr(11);
}

// A value line of its own: one line, and never one that a reader takes for a section header.
std::string spe_line(std::string_view text) {
  std::string line = one_line(text);
  if (!line.empty() && line.front() == '$') line.front() = '_';
  return line;
}

}  // namespace

std::string format_spe(const SpectrumRecord& record) {
  std::string out;
  out += "$SPEC_ID:\n" + spe_line(record.name) + "\n";
  if (!record.start_time.empty())
    out += "$DATE_MEA:\n" + spe_line(spe_date(record.start_time)) + "\n";
  // $MEAS_TIM holds both times or none: a file that knows only one keeps neither.
  if (record.live_time_s == record.live_time_s && record.real_time_s == record.real_time_s)
    out += "$MEAS_TIM:\n" + exact(record.live_time_s) + " " + exact(record.real_time_s) + "\n";
  out += "$DATA:\n0 " + std::to_string(record.counts.size() - 1) + "\n";
  for (const double c : record.counts) out += exact(c) + "\n";
  if (!record.rois.empty()) {
    out += "$ROI:\n" + std::to_string(record.rois.size()) + "\n";
    for (const auto& [lo, hi] : record.rois)
      out += std::to_string(lo) + " " + std::to_string(hi) + "\n";
  }
  if (!record.energy_calibration.empty()) {
    if (record.energy_calibration.size() <= 2) {
      out += "$ENER_FIT:\n";
      for (size_t i = 0; i < 2; ++i)
        out += (i ? " " : "") +
               exact(i < record.energy_calibration.size() ? record.energy_calibration[i] : 0.0);
      out += "\n";
    }
    out += "$MCA_CAL:\n" + std::to_string(record.energy_calibration.size()) + "\n";
    for (size_t i = 0; i < record.energy_calibration.size(); ++i)
      out += (i ? " " : "") + exact(record.energy_calibration[i]);
    out += " keV\n";
  }
  if (!record.fwhm_calibration.empty()) {
    out += "$SHAPE_CAL:\n" + std::to_string(record.fwhm_calibration.size()) + "\n";
    for (size_t i = 0; i < record.fwhm_calibration.size(); ++i)
      out += (i ? " " : "") + exact(record.fwhm_calibration[i]);
    out += "\n";
  }
  return out;
}

}  // namespace morvex::io::detail
