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

// A library line as a group holds it: the nuclide's name by reference, so that building the
// groups copies no text; a line becomes a CandidateLine only when it is matched or missing.
struct GroupLine {
  const std::string* nuclide;
  double energy_kev;
  double intensity_pct;  // scaled by the series fraction
  bool annihilation;
  bool xray;
};

// A group's lines are lines[first .. first + count) of the flat array groups_of() fills, in
// the library's order: its nuclides' lines one nuclide after the other.
struct Group {
  const std::string* name;
  bool series = false;
  bool feature = false;  // not a nuclide: annihilation, fluorescence X-rays
  size_t first = 0;
  size_t count = 0;
};

// Two passes, for two allocations whatever the library's size: each nuclide's group first
// (a series gathers its members at the place of its first), then the lines in group order.
std::vector<Group> groups_of(const LineLibrary& library, std::vector<GroupLine>& lines) {
  std::vector<Group> groups;
  std::vector<size_t> group_of(library.nuclides.size());
  for (size_t i = 0; i < library.nuclides.size(); ++i) {
    const LibraryNuclide& n = library.nuclides[i];
    size_t g = groups.size();
    if (!n.series.empty()) {
      for (size_t k = 0; k < groups.size(); ++k)
        if (groups[k].series && *groups[k].name == n.series) g = k;
      if (g == groups.size()) groups.push_back({&n.series, true, false});
    } else {
      groups.push_back({&n.name, false, !std::isfinite(n.half_life_s)});
    }
    group_of[i] = g;
    groups[g].count += n.lines.size();
  }
  size_t next = 0;
  for (Group& g : groups) {
    g.first = next;
    next += g.count;
    g.count = 0;
  }
  lines.resize(next);
  for (size_t i = 0; i < library.nuclides.size(); ++i) {
    const LibraryNuclide& n = library.nuclides[i];
    Group& g = groups[group_of[i]];
    for (const LibraryLine& l : n.lines)
      lines[g.first + g.count++] = {&n.name, l.energy_kev, l.intensity_pct * n.series_fraction,
                                    l.kind == LineKind::annihilation, l.kind == LineKind::xray};
  }
  return groups;
}

CandidateLine candidate_line(const GroupLine& l, double weight) {
  CandidateLine line;
  line.nuclide = *l.nuclide;
  line.energy_kev = l.energy_kev;
  line.intensity_pct = l.intensity_pct;
  line.annihilation = l.annihilation;
  line.xray = l.xray;
  line.weight = weight;
  return line;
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
  double total_significance = 0;
  for (size_t i = 0; i < peaks.size(); ++i) {
    const IdentifiedPeak& p = peaks[i];
    usable[i] = p.significance >= options.min_significance && std::isfinite(p.energy_kev) &&
                !(width_of(p) > broad_limit);
    if (usable[i]) total_significance += p.significance;
  }

  // The usable peaks by energy, and the widest tolerance among them: a line's candidates lie
  // within that distance, a window of the sorted peaks.
  std::vector<size_t> by_energy;
  double widest_tolerance = 0;
  const auto tolerance_of = [&](const IdentifiedPeak& peak) {
    return std::max(options.tolerance_fwhm * peak.fwhm_kev, options.min_tolerance_kev);
  };
  for (size_t p = 0; p < peaks.size(); ++p) {
    if (!usable[p]) continue;
    by_energy.push_back(p);
    widest_tolerance = std::max(widest_tolerance, tolerance_of(peaks[p]));
  }
  std::stable_sort(by_energy.begin(), by_energy.end(),
                   [&](size_t a, size_t b) { return peaks[a].energy_kev < peaks[b].energy_kev; });
  std::vector<double> sorted_energies;  // beside by_energy, for the search
  for (const size_t p : by_energy) sorted_energies.push_back(peaks[p].energy_kev);
  // The nearest peak within its own tolerance; of equally near ones the first in the list. The
  // window is a little wider than the widest tolerance, so that no rounding of its ends leaves
  // out a peak that the test of the distance itself would take.
  // (A plain index with NO_PEAK for none: an optional returned per line costs a stalled load.)
  constexpr size_t NO_PEAK = static_cast<size_t>(-1);
  const auto nearest_peak = [&](double energy) {
    size_t found = NO_PEAK;
    double best = 0;
    const double reach = widest_tolerance + 1e-9 * (std::fabs(energy) + widest_tolerance);
    for (auto k = static_cast<size_t>(
             std::lower_bound(sorted_energies.begin(), sorted_energies.end(), energy - reach) -
             sorted_energies.begin());
         k < sorted_energies.size() && sorted_energies[k] <= energy + reach; ++k) {
      const size_t p = by_energy[k];
      const double distance = std::fabs(sorted_energies[k] - energy);
      if (!(distance <= tolerance_of(peaks[p]))) continue;
      if (found == NO_PEAK || distance < best || (distance == best && p < found)) {
        found = p;
        best = distance;
      }
    }
    return found;
  };

  std::vector<GroupLine> library_lines;
  const std::vector<Group> groups = groups_of(library, library_lines);
  std::vector<const GroupLine*> lines;
  std::vector<size_t> nearest;  // each line's peak, or NO_PEAK
  for (const Group& group : groups) {
    lines.clear();
    double total = 0;
    for (size_t k = group.first; k < group.first + group.count; ++k)
      if (const GroupLine& l = library_lines[k];
          l.energy_kev >= options.energy_min_kev && l.energy_kev <= options.energy_max_kev) {
        lines.push_back(&l);
        total += l.intensity_pct;
      }
    if (lines.empty() || !(total > 0)) continue;
    // Most groups match nothing: their candidate is not built at all.
    nearest.clear();
    bool any = false;
    for (const GroupLine* l : lines) {
      nearest.push_back(nearest_peak(l->energy_kev));
      any = any || nearest.back() != NO_PEAK;
    }
    if (!any) continue;
    Candidate candidate;
    candidate.nuclide = *group.name;
    candidate.series = group.series;
    candidate.feature = group.feature;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (nearest[i] == NO_PEAK) continue;
      const std::optional<size_t> p = nearest[i];
      const GroupLine& l = *lines[i];
      CandidateLine m = candidate_line(l, l.intensity_pct / total);
      m.peak = p;
      m.peak_energy_kev = peaks[*p].energy_kev;
      m.significance = peaks[*p].significance;
      // How far off the line lies, in standard deviations of the peak's Gaussian shape.
      const double sigma = std::max(peaks[*p].fwhm_kev / 2.3548, 1e-9);
      const double z = (m.peak_energy_kev - m.energy_kev) / sigma;
      candidate.consistency += m.weight * std::exp(-0.5 * z * z) *
                               std::sqrt(std::min(1.0, m.significance / (0.1 * top_significance)));
      candidate.matched.push_back(std::move(m));
    }
    // 511 keV alone says a positron was annihilated, not which nuclide emitted it.
    if (std::all_of(candidate.matched.begin(), candidate.matched.end(),
                    [](const CandidateLine& m) { return m.annihilation; }))
      candidate.feature = true;
    const CandidateLine* reference = &candidate.matched.front();
    for (const CandidateLine& m : candidate.matched)
      if (m.intensity_pct > reference->intensity_pct) reference = &m;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (nearest[i] != NO_PEAK) continue;
      const GroupLine& l = *lines[i];
      const double expected = reference->significance * l.intensity_pct / reference->intensity_pct;
      const double ratio = l.energy_kev / reference->energy_kev;
      if (!l.xray && expected >= 5.0 && ratio >= 1.0 / 3.0 && ratio <= 3.0) {
        candidate.missing.push_back(candidate_line(l, l.intensity_pct / total));
        candidate.consistency -= l.intensity_pct / total;
      }
    }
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
