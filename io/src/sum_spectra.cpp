// Adding the spectra of a multi-detector file into one.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::io {

namespace {

std::string label(const SpectrumRecord& record, size_t index) {
  return record.name.empty() ? "spectrum " + std::to_string(index)
                             : "spectrum " + std::to_string(index) + " '" + record.name + "'";
}

// Largest distance, in channels of the reference, between the energies two calibrations give
// any channel of the range.
double largest_shift(const std::vector<double>& reference, const std::vector<double>& other,
                     size_t channels) {
  double worst = 0.0;
  for (size_t k = 0; k < channels; ++k) {
    const double x = static_cast<double>(k);
    const double gain = channel_energy(reference, x + 0.5) - channel_energy(reference, x - 0.5);
    const double shift =
        std::fabs(channel_energy(other, x) - channel_energy(reference, x)) / std::fabs(gain);
    if (!(shift <= worst)) worst = shift;  // NaN counts as the worst
  }
  return worst;
}

}  // namespace

SpectrumRecord sum_spectra(const SpectrumFile& file) {
  std::vector<size_t> members;
  for (size_t i = 0; i < file.spectra.size(); ++i)
    if (!file.spectra[i].is_background) members.push_back(i);
  if (members.size() < 2)
    throw std::invalid_argument("the file holds " + std::to_string(members.size()) +
                                " spectrum to sum; summing needs two or more");
  const SpectrumRecord& first = file.spectra[members.front()];
  SpectrumRecord sum;
  sum.name = "sum of " + std::to_string(members.size()) + " spectra";
  sum.counts.assign(first.counts.size(), 0.0);
  sum.live_time_s = 0.0;
  sum.real_time_s = 0.0;
  sum.energy_calibration = first.energy_calibration;
  std::string names;
  for (const size_t i : members) {
    const SpectrumRecord& s = file.spectra[i];
    if (s.counts.size() != first.counts.size())
      throw std::invalid_argument(label(s, i) + " has " + std::to_string(s.counts.size()) +
                                  " channels, " + label(first, members.front()) + " " +
                                  std::to_string(first.counts.size()) +
                                  ": only spectra of equal length are summed");
    if (std::isnan(s.live_time_s))
      throw std::invalid_argument(label(s, i) + " has no live time, so the sum would have none");
    if (s.energy_calibration.empty() != first.energy_calibration.empty())
      throw std::invalid_argument(label(s, i) +
                                  (s.energy_calibration.empty() ? " has no" : " has an") +
                                  " energy calibration and " + label(first, members.front()) +
                                  (s.energy_calibration.empty() ? " has one" : " has none"));
    if (!s.energy_calibration.empty()) {
      const double shift =
          largest_shift(first.energy_calibration, s.energy_calibration, first.counts.size());
      if (!(shift <= 1.0))
        throw std::invalid_argument(
            "the energy calibration of " + label(s, i) + " differs from that of " +
            label(first, members.front()) + " by up to " + std::to_string(shift) +
            " channels; spectra are summed only when they agree to within one channel");
    }
    for (size_t k = 0; k < s.counts.size(); ++k) sum.counts[k] += s.counts[k];
    sum.live_time_s += s.live_time_s;
    sum.real_time_s = std::isnan(s.real_time_s) ? std::nan("") : sum.real_time_s + s.real_time_s;
    if (!s.start_time.empty() && (sum.start_time.empty() || s.start_time < sum.start_time))
      sum.start_time = s.start_time;
    names += (names.empty() ? "" : ", ") + (s.name.empty() ? std::to_string(i) : s.name);
  }
  sum.metadata.emplace_back("summed", names);
  return sum;
}

}  // namespace morvex::io
