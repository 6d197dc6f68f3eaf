#include "morvexcalc_analysis/activity.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <optional>

#include "morvexcalc_analysis/background.hpp"
#include "morvexcalc_analysis/decay.hpp"
#include "morvexcalc_analysis/polynomial_fit.hpp"
#include "morvexcalc_analysis/resolution.hpp"

namespace morvex::analysis {

namespace {

// The nuclides the rows are attributed to, in the order of their first row.
std::vector<std::string> identified_nuclides(const PeakList& list) {
  std::vector<std::string> names;
  for (const PeakRow& r : list.rows)
    if (!r.nuclide.empty() && std::find(names.begin(), names.end(), r.nuclide) == names.end())
      names.push_back(r.nuclide);
  return names;
}

// The weighted mean of the found lines with their full covariance (see the header).
void weighted_mean(NuclideActivity& n, const EfficiencyCurve& curve) {
  std::vector<const LineActivity*> found;
  for (const LineActivity& l : n.lines)
    if (l.found && std::isfinite(l.activity_bq) && l.activity_sigma_bq > 0) found.push_back(&l);
  n.lines_used = static_cast<int>(found.size());
  if (found.empty()) return;
  const auto m = static_cast<Eigen::Index>(found.size());
  Eigen::VectorXd a(m);
  Eigen::MatrixXd independent = Eigen::MatrixXd::Zero(m, m);
  Eigen::MatrixXd counting = Eigen::MatrixXd::Zero(m, m);
  Eigen::MatrixXd emission = Eigen::MatrixXd::Zero(m, m);
  Eigen::MatrixXd efficiency(m, m);
  for (Eigen::Index i = 0; i < m; ++i) {
    const LineActivity& li = *found[static_cast<size_t>(i)];
    a(i) = li.activity_bq;
    counting(i, i) = std::pow(li.counts_sigma * li.factor, 2);
    emission(i, i) = std::pow(li.activity_bq * li.emission_relative, 2);
    for (Eigen::Index j = 0; j < m; ++j) {
      const LineActivity& lj = *found[static_cast<size_t>(j)];
      efficiency(i, j) =
          li.activity_bq * lj.activity_bq * curve.ln_covariance(li.energy_kev, lj.energy_kev);
    }
  }
  independent = counting + emission;
  const Eigen::MatrixXd v = independent + efficiency;
  const Eigen::LDLT<Eigen::MatrixXd> ldlt(v);
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(m);
  const Eigen::VectorXd vinv_ones = ldlt.solve(ones);
  const double total_weight = ones.dot(vinv_ones);
  if (!(total_weight > 0) || !std::isfinite(total_weight)) return;
  const Eigen::VectorXd w = vinv_ones / total_weight;
  const double mean = w.dot(a);
  const Eigen::VectorXd r = a - mean * ones;
  n.activity_bq = mean;
  n.degrees_of_freedom = static_cast<int>(m) - 1;
  if (n.degrees_of_freedom > 0) {
    n.chi2 = r.dot(ldlt.solve(r));
    n.chi2_tail = chi2_upper_tail(n.chi2, n.degrees_of_freedom);
    n.consistent = n.chi2_tail >= CONSISTENT_TAIL;
  }
  n.budget.counting = std::sqrt(std::fmax(0.0, w.dot(counting * w)));
  n.budget.emission = std::sqrt(std::fmax(0.0, w.dot(emission * w)));
  n.budget.efficiency = std::sqrt(std::fmax(0.0, w.dot(efficiency * w)));
  const double spread = 1.0 / total_weight;
  const double widen =
      n.degrees_of_freedom > 0 && n.chi2 > n.degrees_of_freedom ? n.chi2 / n.degrees_of_freedom : 1;
  n.budget.consistency = std::sqrt(spread * (widen - 1.0));
  n.activity_sigma_bq = std::sqrt(spread * widen);
}

// A nuclide's lines before its result is made.
struct Pending {
  NuclideActivity activity;
  const LibraryNuclide* nuclide = nullptr;
  DecayCorrection during;
};

void set_line_activity(LineActivity& l) {
  l.activity_bq = l.counts * l.factor;
  l.counting_relative = l.counts > 0 ? l.counts_sigma / l.counts : NOT_KNOWN;
  l.activity_sigma_bq = std::sqrt(std::pow(l.counts_sigma * l.factor, 2) +
                                  std::pow(l.activity_bq, 2) * (std::pow(l.efficiency_relative, 2) +
                                                                std::pow(l.emission_relative, 2)));
}

// Peaks that found lines of two or more nuclides share (Co-57 and Eu-152 at 122 keV in any
// detector, Ba-133 and Eu-152 near 350 keV in a scintillator). A nuclide with found lines of its
// own takes its result from those alone; one whose found lines are all shared gets the shared
// peaks' counts less what the nuclides with lines of their own are expected to give there (their
// inverse-variance mean over their own lines, through each line's factor), that expectation's
// variance added. Where no nuclide has lines of its own, the peaks stay shared, with a note.
void share_out_common_peaks(std::vector<Pending>& pending) {
  std::map<size_t, std::vector<std::pair<size_t, size_t>>> users;  // row -> (nuclide, line)
  for (size_t i = 0; i < pending.size(); ++i)
    for (size_t k = 0; k < pending[i].activity.lines.size(); ++k) {
      const LineActivity& l = pending[i].activity.lines[k];
      if (l.found)
        for (size_t r : l.rows) users[r].push_back({i, k});
    }
  const auto shared = [&](const LineActivity& l) {
    return std::any_of(l.rows.begin(), l.rows.end(), [&](size_t r) {
      const auto& u = users[r];
      return std::any_of(u.begin(), u.end(), [&](const auto& w) {
        return pending[w.first].activity.nuclide != l.nuclide;
      });
    });
  };
  // Each nuclide's activity from its unshared found lines (inverse-variance mean), if any.
  std::vector<std::optional<std::pair<double, double>>> own(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    double weight = 0.0, sum = 0.0;
    for (const LineActivity& l : pending[i].activity.lines)
      if (l.found && !shared(l) && l.activity_sigma_bq > 0 && std::isfinite(l.activity_bq)) {
        const double w = 1.0 / (l.activity_sigma_bq * l.activity_sigma_bq);
        weight += w;
        sum += w * l.activity_bq;
      }
    if (weight > 0) own[i] = std::pair{sum / weight, 1.0 / std::sqrt(weight)};
  }
  std::vector<std::vector<LineActivity*>> adjusted(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    NuclideActivity& n = pending[i].activity;
    for (LineActivity& l : n.lines) {
      if (!l.found || !shared(l)) continue;
      std::string others;
      std::vector<std::pair<size_t, size_t>> sharers;
      for (size_t r : l.rows)
        for (const auto& w : users[r])
          if (w.first != i && std::find(sharers.begin(), sharers.end(), w) == sharers.end())
            sharers.push_back(w);
      for (const auto& w : sharers)
        others += (others.empty() ? "" : ", ") + pending[w.first].activity.nuclide;
      char energy[32];
      std::snprintf(energy, sizeof energy, "%.1f keV", l.energy_kev);
      if (own[i]) {
        l.found = false;  // the result comes from the nuclide's own lines
        n.notes.push_back(std::string(energy) + ": the peak is shared with " + others +
                          "; left out of the result, which the other lines give");
        continue;
      }
      bool taken = false;
      for (const auto& w : sharers) {
        if (!own[w.first]) continue;
        const LineActivity& theirs = pending[w.first].activity.lines[w.second];
        const double expected = own[w.first]->first / theirs.factor;
        const double variance = std::pow(own[w.first]->second / theirs.factor, 2);
        l.counts -= expected;
        l.under_counts += expected;
        l.under_variance += variance;
        l.counts_sigma = std::sqrt(l.counts_sigma * l.counts_sigma + variance);
        taken = true;
      }
      n.notes.push_back(std::string(energy) + ": the peak is shared with " + others +
                        (taken ? "; their expected counts are taken off"
                               : "; no nuclide has lines of its own to tell the shares apart"));
      if (taken) adjusted[i].push_back(&l);
    }
  }
  for (auto& lines : adjusted)
    for (LineActivity* l : lines) set_line_activity(*l);
}

// Refuses a spectrum or options no activity can come from, before any work is done.
void check_activity_inputs(const PeakList& list, const MeasurementTimes& times,
                           const ActivityOptions& options) {
  if (list.calibration.empty())
    throw ActivityError("the spectrum has no energy calibration: activities need energies");
  if (!(times.live_time_s > 0) || !std::isfinite(times.live_time_s))
    throw ActivityError("the spectrum has no live time: activities need one");
  if (options.reference_date && !times.start)
    throw ActivityError(
        "the spectrum has no start time: an activity at another date needs one (give it)");
  check_limits_options(options.limits);
}

// The foreground and background spectra and their match; the match refers to both, so they live
// on the heap and keep their addresses when this is moved.
struct BackgroundSpectra {
  std::unique_ptr<MeasuredSpectrum> fg;
  std::unique_ptr<MeasuredSpectrum> bg;
  std::unique_ptr<BackgroundMatch> match;
};

// Matches the background spectrum to the measurement, if one is given.
BackgroundSpectra match_background(const PeakList& list, const io::SpectrumRecord& record,
                                   const MeasurementTimes& times,
                                   const io::SpectrumRecord* background) {
  BackgroundSpectra spectra;
  if (background == nullptr) return spectra;
  spectra.fg = std::make_unique<MeasuredSpectrum>(
      MeasuredSpectrum{record.counts, times.live_time_s, {list.calibration, {}}});
  spectra.bg = std::make_unique<MeasuredSpectrum>(MeasuredSpectrum{
      background->counts, background->live_time_s, {background->energy_calibration, {}}});
  try {
    spectra.match = std::make_unique<BackgroundMatch>(*spectra.fg, *spectra.bg);
  } catch (const BackgroundError& e) {
    throw ActivityError(std::string("the background cannot be matched: ") + e.what());
  }
  return spectra;
}

// The nuclides to report: the ones asked for (each must be in the library), else the identified.
std::vector<std::string> nuclides_to_report(const PeakList& list, const ActivityOptions& options,
                                            const LineLibrary& library) {
  for (const std::string& name : options.nuclides)
    if (library.find(name) == nullptr)
      throw ActivityError("the line library holds no nuclide '" + name + "'");
  return options.nuclides.empty() ? identified_nuclides(list) : options.nuclides;
}

// The spectrum's energy span and the detector's resolution, which group lines into peaks.
struct SpectrumScale {
  double e_lo = 0.0;
  double e_hi = 0.0;
  std::function<double(double)> fwhm;
};

// A peak that identification attributes to a nuclide with a line there is that nuclide's, not
// another's whose line lies near it too: Cs-137's 662 keV peak is no I-131 637 keV line. Peaks
// without such a hint count for every nuclide with a line there (an empty owner).
std::vector<std::string> peak_owners(const PeakList& list, const LineLibrary& library,
                                     const SpectrumScale& scale) {
  std::vector<std::string> owner(list.rows.size());
  for (size_t r = 0; r < list.rows.size(); ++r) {
    const std::string& hint = list.rows[r].nuclide;
    const LibraryNuclide* hinted = hint.empty() ? nullptr : library.find(hint);
    if (hinted == nullptr) continue;
    const PeakRow single[] = {list.rows[r]};
    const auto matched = match_rows(line_groups(*hinted, scale.fwhm, scale.e_lo, scale.e_hi),
                                    std::vector<PeakRow>(std::begin(single), std::end(single)));
    if (std::any_of(matched.begin(), matched.end(), [](const auto& m) { return !m.empty(); }))
      owner[r] = hinted->name;
  }
  return owner;
}

// The rows owned by nuclides other than this one, which its lines must not take.
std::vector<size_t> rows_of_others(const std::vector<std::string>& owner,
                                   const std::string& nuclide) {
  std::vector<size_t> rows;
  for (size_t r = 0; r < owner.size(); ++r)
    if (!owner[r].empty() && owner[r] != nuclide) rows.push_back(r);
  return rows;
}

// A measured line group's activity and its own characteristic limits.
LineActivity line_activity(const GroupMeasurement& m, const std::string& nuclide,
                           const EfficiencyCurve& curve, const MeasurementTimes& times,
                           const DecayCorrection& during, const SpectrumScale& scale,
                           const ActivityOptions& options) {
  const LineGroup& group = m.group;
  LineActivity l;
  l.nuclide = nuclide;
  l.energy_kev = group.energy_kev;
  l.line_energies_kev = group.line_energies_kev;
  l.emission_probability = group.emission_probability;
  l.emission_known = std::isfinite(group.emission_relative_sigma);
  l.emission_relative = l.emission_known ? group.emission_relative_sigma : 0.0;
  l.coincidence_summing = sums_in_coincidence(nuclide);
  l.efficiency = curve.efficiency(group.energy_kev);
  l.efficiency_relative = curve.relative_sigma(group.energy_kev);
  l.factor =
      1.0 / (times.live_time_s * l.efficiency * l.emission_probability * during.during_count);
  l.found = !m.rows.empty();
  l.window_area = m.rows.empty();
  l.rows = m.rows;
  // Where the detector separates lines from the continuum's shape (a semiconductor), a
  // window standing WINDOW_EVIDENCE standard deviations above its straight background is a
  // line the search missed, as the peak list's own sensitive scan takes such windows; a
  // scintillator's curved continuum gives such windows without any line.
  if (l.window_area && m.under_peaks.empty() &&
      scale.fwhm(group.energy_kev) < WINDOW_EVIDENCE_RESOLUTION * group.energy_kev &&
      m.area->counts >= WINDOW_EVIDENCE * m.area->sigma_counts)
    l.found = true;
  l.fitted_area = m.area->fitted;
  l.counts = m.area->counts;
  l.counts_sigma = m.area->sigma_counts;
  l.under_counts = m.area->under_counts;
  l.under_variance = m.area->under_variance;
  set_line_activity(l);
  const LineModel model{
      std::fmax(0.0, l.under_counts), l.under_variance, l.factor,
      std::sqrt(std::pow(l.efficiency_relative, 2) + std::pow(l.emission_relative, 2))};
  const CharacteristicLimits limits = line_limits(model, options.limits);
  l.decision_threshold_bq = limits.decision_threshold;
  l.detection_limit_bq = limits.detection_limit;
  return l;
}

// One nuclide's lines measured in the spectrum, with notes on the lines that could not be.
Pending measure_nuclide(const LibraryNuclide& nuclide, bool asked, const PeakList& list,
                        const io::SpectrumRecord& record, const EfficiencyCurve& curve,
                        const MeasurementTimes& times, double real_time,
                        const ActivityOptions& options, const SpectrumScale& scale,
                        const BackgroundMatch* match, const std::vector<std::string>& owner) {
  NuclideActivity n;
  n.nuclide = nuclide.name;
  n.asked = asked;
  // Lines are grouped as the calibration grouped them, over the whole spectrum; a group
  // counts where its energy lies in the curve's range.
  std::vector<LineGroup> groups = line_groups(nuclide, scale.fwhm, scale.e_lo, scale.e_hi);
  std::erase_if(groups, [&](const LineGroup& g) { return !curve.covers(g.energy_kev); });
  const DecayCorrection during =
      decay_correction(nuclide.half_life_s, nuclide.half_life_sigma_s, 0.0, real_time);
  if (groups.empty())
    n.notes.push_back("no line of " + n.nuclide +
                      " lies inside both the spectrum and the efficiency curve's range");
  if (!during.half_life_sigma_known)
    n.notes.push_back("the line library gives no half-life uncertainty for " + n.nuclide);

  for (const GroupMeasurement& m : measure_groups(groups, list, record, scale.fwhm, match, true,
                                                  rows_of_others(owner, nuclide.name))) {
    if (!m.area) {
      char text[48];
      std::snprintf(text, sizeof text, "%.1f keV", m.group.energy_kev);
      n.notes.push_back(std::string(text) + ": " + m.not_measured);
      continue;
    }
    n.lines.push_back(line_activity(m, n.nuclide, curve, times, during, scale, options));
  }
  return {std::move(n), &nuclide, during};
}

// The limits of the result: over the lines with a row when there are any, else over all.
void set_nuclide_limits(NuclideActivity& n, const ActivityOptions& options) {
  std::vector<LineModel> models;
  for (const LineActivity& l : n.lines)
    if (n.lines_used == 0 || (l.found && std::isfinite(l.activity_bq)))
      models.push_back(
          {std::fmax(0.0, l.under_counts), l.under_variance, l.factor,
           std::sqrt(std::pow(l.efficiency_relative, 2) + std::pow(l.emission_relative, 2))});
  if (!models.empty()) {
    const CharacteristicLimits limits = mean_limits(models, options.limits);
    n.decision_threshold_bq = limits.decision_threshold;
    n.detection_limit_bq = limits.detection_limit;
    n.detection_limit_exists = limits.detection_limit_exists;
  }
}

// A nuclide's result from its lines: the mean, the limits, the half-life's part of the budget
// and the values at the reference date; a nuclide not detected keeps only its limits.
NuclideActivity finish_nuclide(Pending& p, const EfficiencyCurve& curve,
                               const MeasurementTimes& times, const ActivityOptions& options) {
  NuclideActivity& n = p.activity;
  const LibraryNuclide* nuclide = p.nuclide;
  const DecayCorrection& during = p.during;
  weighted_mean(n, curve);
  set_nuclide_limits(n, options);
  n.detected =
      n.lines_used > 0 && std::isfinite(n.activity_bq) && n.activity_bq > n.decision_threshold_bq;
  if (options.reference_date) {
    const double elapsed = seconds_between(*options.reference_date, *times.start);
    const double to_start =
        decay_correction(nuclide->half_life_s, nuclide->half_life_sigma_s, elapsed, 0.0).to_start;
    n.decision_threshold_at_date_bq = n.decision_threshold_bq / to_start;
    n.detection_limit_at_date_bq = n.detection_limit_bq / to_start;
  }
  if (n.detected) {
    n.budget.half_life = n.activity_bq * during.relative_sigma;
    n.activity_sigma_bq = std::hypot(n.activity_sigma_bq, n.budget.half_life);
    if (options.reference_date) {
      const double elapsed = seconds_between(*options.reference_date, *times.start);
      const DecayCorrection back =
          decay_correction(nuclide->half_life_s, nuclide->half_life_sigma_s, elapsed, 0.0);
      // Activity at the date = activity at the start / to_start.
      n.activity_at_date_bq = n.activity_bq / back.to_start;
      const double relative = std::hypot(n.activity_sigma_bq / n.activity_bq, back.relative_sigma);
      n.activity_at_date_sigma_bq = n.activity_at_date_bq * relative;
    }
  } else {
    // Not detected: the limits are the result; no line's value is an activity either.
    n.activity_bq = NOT_KNOWN;
    n.activity_sigma_bq = NOT_KNOWN;
    n.budget = {};
    for (LineActivity& l : n.lines) {
      l.activity_bq = NOT_KNOWN;
      l.activity_sigma_bq = NOT_KNOWN;
    }
  }
  if (!n.consistent)
    n.notes.push_back("the lines disagree beyond their uncertainties (chi2 tail below 1 %)");
  return std::move(n);
}

}  // namespace

ActivityResult compute_activities(const PeakList& list, const io::SpectrumRecord& record,
                                  const EfficiencyCurve& curve, const MeasurementTimes& times,
                                  const ActivityOptions& options, const LineLibrary& library,
                                  const io::SpectrumRecord* background) {
  check_activity_inputs(list, times, options);
  const double real_time = std::isfinite(times.real_time_s) && times.real_time_s > 0
                               ? times.real_time_s
                               : times.live_time_s;

  ActivityResult result;
  result.times = times;
  result.reference_date = options.reference_date;
  result.limits = options.limits;

  const BackgroundSpectra spectra = match_background(list, record, times, background);
  const std::vector<std::string> names = nuclides_to_report(list, options, library);
  const bool asked = !options.nuclides.empty();

  const SpectrumScale scale{
      polynomial_value(list.calibration, 0.0),
      polynomial_value(list.calibration, static_cast<double>(list.input_channels - 1)),
      detector_fwhm_kev(list, record)};
  const std::vector<std::string> owner = peak_owners(list, library, scale);

  std::vector<Pending> pending;
  for (const std::string& name : names) {
    const LibraryNuclide* nuclide = library.find(name);
    if (nuclide == nullptr || !std::isfinite(nuclide->half_life_s)) continue;  // Pb-XR and such
    pending.push_back(measure_nuclide(*nuclide, asked, list, record, curve, times, real_time,
                                      options, scale, spectra.match.get(), owner));
  }

  share_out_common_peaks(pending);

  for (Pending& p : pending) result.nuclides.push_back(finish_nuclide(p, curve, times, options));
  return result;
}

}  // namespace morvex::analysis
