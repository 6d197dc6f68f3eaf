#include "analysis.hpp"

#include <charconv>
#include <cmath>
#include <map>

#include "morvexcalc/peak_table_storage.hpp"
#include "morvexcalc_analysis/peak_list_columns.hpp"

namespace morvex::tool {

namespace {

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

double energy_of(const std::vector<double>& calibration, double channel) {
  return io::channel_energy(calibration, channel);
}

double width_kev(const std::vector<double>& calibration, double centroid, double width) {
  if (calibration.empty() || width <= 0.0) return std::nan("");
  return energy_of(calibration, centroid + width / 2.0) -
         energy_of(calibration, centroid - width / 2.0);
}

size_t select_spectrum(io::SpectrumFile& file, const std::string& selector,
                       const std::string& path) {
  auto& spectra = file.spectra;
  if (selector.empty()) return 0;
  for (size_t i = 0; i < spectra.size(); ++i)
    if (spectra[i].name == selector) return i;
  size_t index = 0;
  const auto [end, ec] = std::from_chars(selector.data(), selector.data() + selector.size(), index);
  if (ec == std::errc{} && end == selector.data() + selector.size() && index < spectra.size())
    return index;
  if (selector == "sum") {
    try {
      spectra.push_back(io::sum_spectra(file));
    } catch (const std::invalid_argument& e) {
      throw InputError(path + ": cannot sum its spectra: " + e.what());
    }
    return spectra.size() - 1;
  }
  std::string names;
  for (size_t i = 0; i < spectra.size(); ++i)
    names += (i ? ", " : "") + std::to_string(i) + " '" + spectra[i].name + "'";
  throw InputError(path + ": no spectrum '" + selector + "'; the file holds " + names +
                   (spectra.size() > 1 ? " (or 'sum')" : ""));
}

LoadedSpectrum load_spectrum(const std::string& path, const SpectrumChoice& choice) {
  // Each thread (a batch's worker, or the calling thread) reads its files into a buffer it keeps.
  thread_local io::FileReader reader;
  LoadedSpectrum loaded;
  loaded.file = io::read_spectrum_file(path, choice.limits, reader);
  loaded.index = select_spectrum(loaded.file, choice.selector, path);
  io::SpectrumRecord& record = loaded.file.spectra[loaded.index];
  if (!choice.file_calibration.empty()) {
    std::string names;
    bool found = false;
    for (const auto& [name, coefficients] : record.energy_calibrations) {
      names += (names.empty() ? "" : ", ") + name;
      if (lower(name) == lower(choice.file_calibration)) {
        record.energy_calibration = coefficients;
        found = true;
      }
    }
    if (!found)
      throw InputError(path + ": the file holds no calibration '" + choice.file_calibration + "'" +
                       (names.empty() ? std::string() : "; it holds " + names));
  }
  if (!choice.calibration.empty()) record.energy_calibration = choice.calibration;
  try {
    loaded.library = io::fit_to_library(loaded.record(), choice.fit);
  } catch (const std::invalid_argument& e) {
    throw InputError(path + ": " + e.what());
  }
  return loaded;
}

std::vector<PeakEntry> library_peaks(morvex::Library& lib, const PeakOptions& options) {
  const PeakSearchParams params{
      static_cast<double>(options.filter), static_cast<double>(options.first),
      static_cast<double>(options.last), static_cast<double>(options.max_peaks), options.factor};
  PeakTableStorage table = PeakTableStorage::for_scan(params);
  const int32_t found = lib.peak(params, table.table());
  std::vector<PeakEntry> rows;
  for (size_t i = 0; i < static_cast<size_t>(found) && i < table.size(); ++i)
    rows.push_back(table.entry(i));
  return rows;
}

Table raw_peak_table(const std::vector<PeakEntry>& peaks, const std::vector<double>& calibration) {
  Table table;
  table.columns = {{"peak"},
                   {"centroid_ch", 2},
                   {"energy_keV", 2},
                   {"fwhm_ch", 2},
                   {"fwhm_keV", 3},
                   {"net_area_counts", 1},
                   {"net_area_sigma_counts", 1},
                   {"background_counts", 1},
                   {"left_ch"},
                   {"right_ch"}};
  int64_t index = 0;
  for (const PeakEntry& p : peaks)
    table.rows.push_back({++index, p.centroid, number_or_empty(energy_of(calibration, p.centroid)),
                          p.fwhm, number_or_empty(width_kev(calibration, p.centroid, p.fwhm)),
                          p.net_area, p.net_sigma, p.background, int64_t{p.left_edge},
                          int64_t{p.right_edge}});
  return table;
}

namespace {

// Digits after the point in the aligned table, by column; the others print in full.
int decimals_of(const std::string& name) {
  static const std::map<std::string, int> decimals = {
      {"centroid_ch", 2},  {"energy_keV", 2},        {"fwhm_ch", 2},
      {"fwhm_keV", 3},     {"net_area_counts", 1},   {"net_area_sigma_counts", 1},
      {"significance", 1}, {"gauss_area_counts", 1}, {"background_counts", 1},
      {"rate_cps", 5},     {"rate_sigma_cps", 5},    {"live_time_s", 3},
      {"library_ch", 2}};
  const auto found = decimals.find(name);
  return found == decimals.end() ? -1 : found->second;
}

// The layer's value as a cell, its text moved, not copied.
Cell cell_of(analysis::FieldValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) return number_or_empty(*d);
  if (auto* s = std::get_if<std::string>(&value)) return s->empty() ? Cell{} : Cell{std::move(*s)};
  return std::monostate{};
}

// The layer's columns as a table, taken over from them; in `zero_is_none` columns a 0 means none
// (an empty cell).
// `spare`: cells each row has room for beyond the layer's, for columns of the tool's own.
Table table_of(analysis::ColumnTable columns, std::string_view zero_is_none = {},
               size_t spare = 0) {
  Table table;
  table.columns.reserve(columns.names.size());
  std::vector<bool> none_if_zero;
  none_if_zero.reserve(columns.names.size());
  for (std::string& name : columns.names) {
    none_if_zero.push_back(name == zero_is_none);
    const int decimals = decimals_of(name);
    table.columns.push_back({std::move(name), decimals});
  }
  table.rows.reserve(columns.rows.size());
  for (auto& row : columns.rows) {
    std::vector<Cell>& cells = table.rows.emplace_back();
    cells.reserve(row.size() + spare);
    for (size_t c = 0; c < row.size(); ++c) {
      const auto* i = std::get_if<int64_t>(&row[c]);
      const bool none = i != nullptr && *i == 0 && none_if_zero[c];
      cells.push_back(none ? Cell{} : cell_of(row[c]));
    }
  }
  return table;
}

}  // namespace

Table peak_list_table(const analysis::PeakList& list) {
  Table table = table_of(analysis::peak_list_columns(list), {}, 1);
  table.columns.push_back({"nuclide"});
  for (size_t i = 0; i < list.rows.size() && i < table.rows.size(); ++i)
    table.rows[i].push_back(list.rows[i].nuclide.empty() ? Cell{} : Cell{list.rows[i].nuclide});
  return table;
}

Table below_threshold_table(const analysis::PeakList& list) {
  return table_of(analysis::below_threshold_columns(list));
}

Table rejected_table(const analysis::PeakList& list) {
  return table_of(analysis::rejected_columns(list), "merged_into_peak");
}

void note_peak_list(const analysis::PeakList& list, FileResult& result) {
  for (auto& [name, value] : analysis::search_settings(list)) {
    if (const auto* i = std::get_if<int64_t>(&value)) {
      result.notes.emplace_back(name, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
      if (std::isfinite(*d)) result.notes.emplace_back(name, *d);
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      result.notes.emplace_back(name, *s);
    } else {
      result.notes.emplace_back(name, std::get<std::vector<double>>(value));
    }
  }
}

int32_t target_channel(const std::optional<int32_t>& channel, const std::optional<double>& energy,
                       const std::vector<double>& calibration) {
  if (channel) return *channel;
  if (calibration.empty())
    throw InputError("has no energy calibration: give --channel instead of --energy");
  const auto found = io::channel_of_energy(calibration, *energy);
  if (!found)
    throw InputError("energy " + shortest(*energy) +
                     " keV lies outside the calibrated channels 0..8191 (or the calibration "
                     "does not rise)");
  return *found;
}

Table roi_table(const RegionOfInterest& roi, const std::vector<double>& calibration) {
  Table table;
  table.columns = {{"peak_ch"},
                   {"energy_keV", 2},
                   {"left_ch"},
                   {"right_ch"},
                   {"fwhm_ch", 2},
                   {"fwhm_keV", 3},
                   {"gauss_area_counts", 1},
                   {"net_area_counts", 1},
                   {"background_counts", 1},
                   {"net_area_sigma_counts", 1},
                   {"status"}};
  table.rows.push_back({int64_t{roi.peak_channel},
                        number_or_empty(energy_of(calibration, roi.peak_channel)),
                        int64_t{roi.left}, int64_t{roi.right}, roi.fwhm,
                        number_or_empty(width_kev(calibration, roi.peak_channel, roi.fwhm)),
                        roi.gauss_area, roi.net_area, roi.background, roi.net_sigma,
                        std::string(roi.status == 0 ? "ok" : "block_sum_raised")});
  return table;
}

Table spectrum_table(const morvex::Library& lib, int32_t last, bool calculated) {
  Table table;
  table.columns = {{"channel"}, {"counts"}};
  for (int32_t ch = 0; ch <= last && ch < SPC_CHANNELS; ++ch)
    table.rows.push_back({int64_t{ch}, int64_t{calculated ? lib.getCalcspc(ch) : lib.getspc(ch)}});
  return table;
}

Table derivative_table(const morvex::Library& lib, const std::vector<int32_t>& peaks,
                       const std::vector<double>& calibration) {
  Table table;
  table.columns = {{"peak"}, {"channel"}, {"energy_keV", 2}, {"counts"}};
  int64_t index = 0;
  for (int32_t ch : peaks)
    table.rows.push_back({++index, int64_t{ch}, number_or_empty(energy_of(calibration, ch)),
                          int64_t{lib.getspc(ch)}});
  return table;
}

Table centroid_table(const morvex::Library& lib, int32_t channel,
                     const std::vector<double>& calibration) {
  static constexpr const char* names[] = {"derivative_zero_crossing", "centre_of_gravity",
                                          "gaussian_3_point", "parabolic_3_point"};
  Table table;
  table.columns = {{"estimator"}, {"type"}, {"centroid_ch", 3}, {"energy_keV", 3}};
  for (int32_t type = 0; type < 4; ++type) {
    const double c = morvex::Library::peakfch(
        type, channel, lib.getspc(channel - 2), lib.getspc(channel - 1), lib.getspc(channel),
        lib.getspc(channel + 1), lib.getspc(channel + 2), lib.getspc(channel + 3));
    table.rows.push_back(
        {std::string(names[type]), int64_t{type}, c, number_or_empty(energy_of(calibration, c))});
  }
  return table;
}

Table info_table(const io::SpectrumFile& file, const io::ChannelFitOptions& fit) {
  Table table;
  table.columns = {{"spectrum"},
                   {"name"},
                   {"channels"},
                   {"live_time_s", 3},
                   {"real_time_s", 3},
                   {"start_time"},
                   {"total_counts", 0},
                   {"energy_calibration_keV"},
                   {"rois"},
                   {"library_rebin"},
                   {"file_calibrations_keV"},
                   {"background"}};
  int64_t index = 0;
  for (const io::SpectrumRecord& s : file.spectra) {
    double total = 0.0;
    for (double c : s.counts) total += c;
    std::string calibration;
    for (double c : s.energy_calibration)
      calibration += (calibration.empty() ? "" : " ") + shortest(c);
    // Every calibration the file holds by name, the default first: "MCA_CAL=0 0.3784;
    // ENER_FIT=...".
    std::string file_calibrations;
    for (const auto& [name, coefficients] : s.energy_calibrations) {
      file_calibrations += (file_calibrations.empty() ? "" : "; ") + name + "=";
      for (size_t i = 0; i < coefficients.size(); ++i)
        file_calibrations += (i ? " " : "") + shortest(coefficients[i]);
    }
    std::string rois;
    for (const auto& [lo, hi] : s.rois)
      rois += (rois.empty() ? "" : " ") + std::to_string(lo) + "-" + std::to_string(hi);
    Cell rebin = std::monostate{};
    try {
      rebin = io::fit_to_library(s, fit).rebin;
    } catch (const std::invalid_argument&) {
    }
    table.rows.push_back(
        {index++, s.name.empty() ? Cell{} : Cell{s.name}, static_cast<int64_t>(s.counts.size()),
         number_or_empty(s.live_time_s), number_or_empty(s.real_time_s),
         s.start_time.empty() ? Cell{} : Cell{s.start_time}, total,
         calibration.empty() ? Cell{} : Cell{calibration}, rois.empty() ? Cell{} : Cell{rois},
         rebin, file_calibrations.empty() ? Cell{} : Cell{file_calibrations},
         s.is_background ? Cell{std::string("yes")} : Cell{}});
  }
  return table;
}

}  // namespace morvex::tool
