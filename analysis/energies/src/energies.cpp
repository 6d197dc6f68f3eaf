#include "morvexcalc_analysis/energies.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace morvex::analysis {

std::vector<CalibrationPeak> calibration_peaks(const PeakList& list) {
  std::vector<CalibrationPeak> peaks;
  for (const PeakRow& row : list.rows) {
    const UsedValue centroid = centroid_to_use(row);
    const UsedValue area = area_to_use(row);
    CalibrationPeak p;
    p.channel = centroid.value;
    p.fwhm_ch = row.fwhm_ch;
    p.area = area.value;
    p.significance = significance_to_use(row);
    if (std::isfinite(centroid.sigma)) p.channel_sigma = centroid.sigma;
    peaks.push_back(p);
  }
  return peaks;
}

std::vector<IdentifiedPeak> identified_peaks(const PeakList& list) {
  std::vector<IdentifiedPeak> peaks;
  for (const PeakRow& row : list.rows) {
    peaks.push_back({energy_to_use(row), row.fwhm_kev, significance_to_use(row),
                     area_to_use(row).value, row.rate_cps});
  }
  return peaks;
}

SpectrumCalibration calibrate_spectrum(morvex::Library& lib, const io::SpectrumRecord& record,
                                       const std::vector<ReferenceLine>& lines,
                                       const CalibrationOptions& calibration_options,
                                       const PeakListOptions& peak_options) {
  CalibrationOptions options = calibration_options;
  options.channels = static_cast<double>(record.counts.size());
  std::optional<SpectrumCalibration> best;
  std::string first_failure;
  std::vector<RejectedCalibration> refused;
  const auto attempt = [&](const PeakListOptions& o) {
    SpectrumCalibration out;
    try {
      out.peaks = find_peak_list(lib, record, o);
      out.result =
          match_calibration(lib, calibration_peaks(out.peaks), lines, options, record.counts);
      if (out.peaks.shapes_fitted) {
        for (MatchedLine& m : out.result.matched)
          m.values_from = values_from_name(values_from(out.peaks.rows.at(m.peak)));
      }
    } catch (const CalibrationRefused& e) {
      refused.insert(refused.end(), e.candidates().begin(), e.candidates().end());
      return;
    } catch (const CalibrationError& e) {
      if (first_failure.empty()) first_failure = e.what();
      return;
    } catch (const std::invalid_argument& e) {
      if (first_failure.empty()) first_failure = e.what();
      return;
    }
    if (!best || out.result.score > best->result.score ||
        (out.result.score == best->result.score &&
         out.result.matched.size() > best->result.matched.size()))
      best = std::move(out);
  };
  attempt(peak_options);
  const bool fixed = peak_options.rebin > 0 || peak_options.fwhm_ch.has_value();
  if (!fixed && !(best && best->result.matched.size() >= MIN_SETTLED_LINES)) {
    for (double width = 2; width <= 128 && width * 20 <= options.channels; width *= 2) {
      PeakListOptions o = peak_options;
      o.fwhm_ch = width;
      attempt(o);
    }
  }
  if (best) return std::move(*best);
  if (!refused.empty()) {
    std::stable_sort(refused.begin(), refused.end(),
                     [](const RejectedCalibration& a, const RejectedCalibration& b) {
                       return a.score > b.score;
                     });
    // Searches at several widths often settle on one solution: it is listed once.
    const auto same = [](const RejectedCalibration& a, const RejectedCalibration& b) {
      return a.calibration.coefficients == b.calibration.coefficients;
    };
    refused.erase(std::unique(refused.begin(), refused.end(), same), refused.end());
    throw CalibrationRefused(
        "no calibration passes the checks; best candidates: " + refusal_text(refused), refused);
  }
  throw CalibrationError(first_failure);
}

IdentifyOptions identify_options_for(const PeakList& list) {
  IdentifyOptions options;
  if (list.calibration.empty()) return options;
  const double a = io::channel_energy(list.calibration, -0.5);
  const double b =
      io::channel_energy(list.calibration, static_cast<double>(list.input_channels) - 0.5);
  options.energy_min_kev = std::min(a, b);
  options.energy_max_kev = std::max(a, b);
  return options;
}

std::vector<Candidate> identify_peaks(PeakList& list, const LineLibrary& library) {
  if (list.calibration.empty()) throw CalibrationError("the spectrum has no energy calibration");
  const auto candidates = identify(library, identified_peaks(list), identify_options_for(list));
  const auto hints = nuclide_hints(candidates, list.rows.size());
  for (size_t i = 0; i < list.rows.size(); ++i) list.rows[i].nuclide = hints[i];
  return candidates;
}

namespace {

// The background's counts in a row's region are a summed area; the line they hold has the
// foreground line's shape, so that its share of the fitted area is its share of the summed one:
// the background taken from the fitted area is the summed background times fitted / summed.
CorrectedArea subtract_from_fit(const BackgroundMatch& match, const PeakRow& row,
                                BackgroundRegion region) {
  double ratio = row.fit_area_counts / row.net_area_counts;
  if (!(row.net_area_counts > 0) || !std::isfinite(ratio) || !(ratio > 0)) ratio = 1.0;
  region.scaled_counts *= ratio;
  region.scaled_sigma *= ratio;
  return match.subtract(row.fit_area_counts, row.fit_area_sigma_counts, region);
}

}  // namespace

BackgroundCorrection subtract_background(const PeakList& list, const io::SpectrumRecord& foreground,
                                         const io::SpectrumRecord& background) {
  MeasuredSpectrum fg{foreground.counts, foreground.live_time_s, {list.calibration, {}}};
  MeasuredSpectrum bg{
      background.counts, background.live_time_s, {background.energy_calibration, {}}};
  const BackgroundMatch match(fg, bg);
  BackgroundCorrection out;
  out.how = match.how();
  out.live_time_ratio = fg.live_time_s / bg.live_time_s;
  out.counts_per_channel = match.scaled_counts_per_channel();
  // The peak list's edge windows: three library channels beside each edge (of the search that
  // found the row).
  const double nan = std::nan("");
  out.rows.assign(
      list.rows.size(),
      RowBackground{
          false, {nan, nan, out.live_time_ratio, nan, nan}, {nan, nan, nan, nan}, std::nullopt});
  // Each row's area is measured in the background exactly where and as the peak list measured
  // it: its part of its region under the line from its multiplet's edge windows, times its share.
  for (size_t i = 0; i < list.rows.size(); ++i) {
    const PeakRow& row = list.rows[i];
    const int64_t edge = 3 * std::max<int64_t>(row.rebin, 1);
    const auto part = match.measure_part(row.background_from, row.background_to, row.area_from,
                                         row.area_to, edge);
    if (!part || !std::isfinite(row.area_share)) continue;
    BackgroundRegion region = *part;
    region.net_counts *= row.area_share;
    region.net_sigma *= row.area_share;
    region.scaled_counts *= row.area_share;
    region.scaled_sigma *= row.area_share;
    out.rows[i] = {true, region,
                   match.subtract(row.net_area_counts, row.net_area_sigma_counts, region),
                   std::nullopt};
    if (values_from(row) == ValuesFrom::fit)
      out.rows[i].fitted = subtract_from_fit(match, row, region);
  }
  return out;
}

void apply_background(PeakList& list, const BackgroundCorrection& correction) {
  for (size_t i = 0; i < list.rows.size() && i < correction.rows.size(); ++i) {
    const RowBackground& b = correction.rows[i];
    if (!b.measured) continue;
    PeakRow& row = list.rows[i];
    row.net_area_counts = b.corrected.net_counts;
    row.net_area_sigma_counts = b.corrected.net_sigma;
    row.significance =
        b.corrected.net_sigma > 0 ? b.corrected.net_counts / b.corrected.net_sigma : std::nan("");
    const bool live = std::isfinite(list.live_time_s) && list.live_time_s > 0;
    if (live) {
      row.rate_cps = b.corrected.rate_cps;
      row.rate_sigma_cps = b.corrected.rate_sigma_cps;
    }
    if (!b.fitted) continue;
    row.fit_area_counts = b.fitted->net_counts;
    row.fit_area_sigma_counts = b.fitted->net_sigma;
    if (live) {
      row.rate_cps = b.fitted->rate_cps;
      row.rate_sigma_cps = b.fitted->rate_sigma_cps;
    }
  }
}

const io::SpectrumRecord* background_in_file(const io::SpectrumFile& file,
                                             const io::SpectrumRecord* except) {
  for (const io::SpectrumRecord& r : file.spectra)
    if (r.is_background && &r != except) return &r;
  return nullptr;
}

}  // namespace morvex::analysis
