#include "morvexcalc_analysis/identification.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvex::analysis {

namespace {

// How much broader than the spectrum's narrow peaks (lower quartile of FWHM / sqrt(E)) a peak may
// be and still be taken for a photopeak; widths are compared as FWHM / sqrt(E + NOISE_KEV), the
// constant term standing for the electronic noise that dominates a germanium line at low energy.
constexpr double BROAD_FACTOR = 3.0;
constexpr double NOISE_KEV = 100.0;
// Lines this many FWHM from a matched peak are unresolved from it.
constexpr double BLEND_FWHM = 1.5;

struct Group {
  std::string name;
  bool series = false;
  bool feature = false;  // not a nuclide: annihilation, fluorescence X-rays
  std::vector<CandidateLine> lines;
};

std::vector<Group> groups_of(const LineLibrary& library) {
  std::vector<Group> groups;
  for (const LibraryNuclide& n : library.nuclides) {
    Group* group = nullptr;
    if (!n.series.empty()) {
      for (Group& g : groups)
        if (g.series && g.name == n.series) group = &g;
      if (group == nullptr) groups.push_back({n.series, true, false, {}});
    } else {
      groups.push_back({n.name, false, !std::isfinite(n.half_life_s), {}});
    }
    if (group == nullptr) group = &groups.back();
    for (const LibraryLine& l : n.lines) {
      CandidateLine line;
      line.nuclide = n.name;
      line.energy_kev = l.energy_kev;
      line.intensity_pct = l.intensity_pct * n.series_fraction;
      line.annihilation = l.kind == LineKind::annihilation;
      line.xray = l.kind == LineKind::xray;
      group->lines.push_back(line);
    }
  }
  return groups;
}

}  // namespace

std::vector<Candidate> identify(const LineLibrary& library,
                                const std::vector<IdentifiedPeak>& peaks,
                                const IdentifyOptions& options) {
  double top_significance = 0;
  for (const IdentifiedPeak& p : peaks)
    if (std::isfinite(p.significance))
      top_significance = std::max(top_significance, p.significance);
  std::vector<Candidate> candidates;
  if (!(top_significance >= options.min_significance)) return candidates;
  // Peaks far broader than the detector's lines (a scintillator's backscatter hump, the pile of
  // counts above its threshold) are no photopeaks: widths are compared as FWHM / sqrt(E), against
  // the lower quartile of the spectrum's own peaks.
  std::vector<bool> usable(peaks.size(), false);
  std::vector<double> widths;
  const auto width_of = [](const IdentifiedPeak& p) {
    return p.energy_kev > 0 && p.fwhm_kev > 0 ? p.fwhm_kev / std::sqrt(p.energy_kev + NOISE_KEV)
                                              : std::nan("");
  };
  for (const IdentifiedPeak& p : peaks)
    if (p.significance >= options.min_significance && std::isfinite(width_of(p)))
      widths.push_back(width_of(p));
  double broad_limit = std::numeric_limits<double>::infinity();
  if (widths.size() >= 3) {
    std::sort(widths.begin(), widths.end());
    broad_limit = BROAD_FACTOR * widths[widths.size() / 4];
  }
  for (size_t i = 0; i < peaks.size(); ++i) {
    const IdentifiedPeak& p = peaks[i];
    usable[i] = p.significance >= options.min_significance && std::isfinite(p.energy_kev) &&
                !(width_of(p) > broad_limit);
  }
  // A peak where a more significant one's Compton backscatter lands (E / (1 + 2E / 511 keV),
  // the photons scattered back into the detector from what lies behind it) is that line's
  // scatter, within its own tolerance: a scintillator shows it as a peak.
  const std::vector<bool> photopeak = usable;
  for (size_t i = 0; i < peaks.size(); ++i) {
    if (!usable[i]) continue;
    const IdentifiedPeak& p = peaks[i];
    const double tolerance =
        std::max(options.tolerance_fwhm * p.fwhm_kev, options.min_tolerance_kev);
    for (size_t j = 0; j < peaks.size(); ++j) {
      const IdentifiedPeak& parent = peaks[j];
      if (j == i || !photopeak[j] || !(parent.significance > p.significance) ||
          !std::isfinite(parent.energy_kev) || !(parent.energy_kev > 0))
        continue;
      const double backscatter = parent.energy_kev / (1.0 + 2.0 * parent.energy_kev / 511.0);
      if (std::fabs(backscatter - p.energy_kev) <= tolerance) {
        usable[i] = false;
        break;
      }
    }
  }
  double total_significance = 0;
  // Below the lowest usable peak (less twice its FWHM) a detector's threshold may hide lines.
  double lowest_visible_kev = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < peaks.size(); ++i) {
    if (usable[i]) {
      const IdentifiedPeak& p = peaks[i];
      total_significance += p.significance;
      lowest_visible_kev = std::min(lowest_visible_kev, p.energy_kev - 2.0 * p.fwhm_kev);
    }
  }

  for (Group& group : groups_of(library)) {
    std::vector<CandidateLine> lines;
    double total = 0;
    for (const CandidateLine& l : group.lines)
      if (l.energy_kev >= options.energy_min_kev && l.energy_kev <= options.energy_max_kev) {
        lines.push_back(l);
        total += l.intensity_pct;
      }
    if (lines.empty() || !(total > 0)) continue;
    Candidate candidate;
    candidate.nuclide = group.name;
    candidate.series = group.series;
    candidate.feature = group.feature;
    for (CandidateLine& l : lines) {
      l.weight = l.intensity_pct / total;
      double best = 0;
      for (size_t p = 0; p < peaks.size(); ++p) {
        const IdentifiedPeak& peak = peaks[p];
        if (!usable[p]) continue;
        const double distance = std::fabs(peak.energy_kev - l.energy_kev);
        const double tolerance =
            std::max(options.tolerance_fwhm * peak.fwhm_kev, options.min_tolerance_kev);
        if (!(distance <= tolerance)) continue;
        if (!l.peak || distance < best) {
          l.peak = p;
          best = distance;
          l.peak_energy_kev = peak.energy_kev;
          l.significance = peak.significance;
        }
      }
      if (l.peak) {
        // How far off the line lies, in standard deviations of the peak's Gaussian shape.
        const double sigma = std::max(peaks[*l.peak].fwhm_kev / 2.3548, 1e-9);
        const double z = (l.peak_energy_kev - l.energy_kev) / sigma;
        candidate.matched.push_back(l);
        candidate.consistency +=
            l.weight * std::exp(-0.5 * z * z) *
            std::sqrt(std::min(1.0, l.significance / (0.1 * top_significance)));
      }
    }
    if (candidate.matched.empty()) continue;
    // 511 keV alone says a positron was annihilated, not which nuclide emitted it.
    if (std::all_of(candidate.matched.begin(), candidate.matched.end(),
                    [](const CandidateLine& m) { return m.annihilation; }))
      candidate.feature = true;
    const CandidateLine* reference = &candidate.matched.front();
    for (const CandidateLine& m : candidate.matched)
      if (m.intensity_pct > reference->intensity_pct) reference = &m;
    const IdentifiedPeak& reference_peak = peaks[*reference->peak];
    const auto expect = [&](CandidateLine& l) {
      const double scale = l.intensity_pct / reference->intensity_pct;
      l.expected_counts = reference_peak.net_counts * scale;
      l.expected_rate_cps = reference_peak.rate_cps * scale;
    };
    for (CandidateLine& m : candidate.matched) {
      expect(m);
      m.found_counts = peaks[*m.peak].net_counts;
      m.found_rate_cps = peaks[*m.peak].rate_cps;
    }
    for (CandidateLine& l : lines) {
      if (l.peak) continue;
      // A line within BLEND_FWHM widths of a peak the candidate matched is in that peak: the
      // detector does not part them, so it is not missing.
      const bool blended = std::any_of(
          candidate.matched.begin(), candidate.matched.end(), [&](const CandidateLine& m) {
            const IdentifiedPeak& peak = peaks[*m.peak];
            return std::fabs(peak.energy_kev - l.energy_kev) <= BLEND_FWHM * peak.fwhm_kev;
          });
      const double expected = reference->significance * l.intensity_pct / reference->intensity_pct;
      const double ratio = l.energy_kev / reference->energy_kev;
      if (!l.xray && !blended && expected >= 5.0 && ratio >= 1.0 / 3.0 && ratio <= 3.0) {
        expect(l);
        candidate.missing.push_back(l);
        candidate.consistency -= l.weight;
      }
    }
    // The strongest gamma-ray line it could show must be there, and no line that should be
    // visible missing that is stronger than every line it matched.
    const CandidateLine* strongest = nullptr;
    for (const CandidateLine& l : lines)
      if (!l.xray && l.energy_kev >= lowest_visible_kev &&
          (strongest == nullptr || l.intensity_pct > strongest->intensity_pct))
        strongest = &l;
    if (strongest != nullptr && !strongest->peak) continue;
    if (std::any_of(
            candidate.missing.begin(), candidate.missing.end(),
            [&](const CandidateLine& l) { return l.intensity_pct > reference->intensity_pct; }))
      continue;
    std::vector<size_t> used;
    for (const CandidateLine& m : candidate.matched)
      if (std::find(used.begin(), used.end(), *m.peak) == used.end()) used.push_back(*m.peak);
    double explained = 0;
    for (size_t p : used) explained += peaks[p].significance;
    candidate.share = total_significance > 0 ? explained / total_significance : 0;
    candidate.score = candidate.consistency * std::sqrt(candidate.share);
    if (candidate.score > 0) candidates.push_back(std::move(candidate));
  }
  const auto summed = [](const Candidate& c) {
    double s = 0;
    for (const CandidateLine& l : c.matched) s += l.significance;
    return s;
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Candidate& a, const Candidate& b) {
                     if (a.feature != b.feature) return b.feature;
                     if (a.score != b.score) return a.score > b.score;
                     if (a.matched.size() != b.matched.size())
                       return a.matched.size() > b.matched.size();
                     return summed(a) > summed(b);
                   });
  return candidates;
}

std::vector<std::string> nuclide_hints(const std::vector<Candidate>& candidates, size_t peaks) {
  std::vector<std::string> hints(peaks);
  for (const Candidate& c : candidates)
    for (const CandidateLine& l : c.matched)
      if (l.peak && *l.peak < peaks && hints[*l.peak].empty()) hints[*l.peak] = l.nuclide;
  return hints;
}

}  // namespace morvex::analysis
