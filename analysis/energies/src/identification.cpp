#include "morvexcalc_analysis/identification.hpp"

#include <algorithm>
#include <cmath>

namespace morvex::analysis {

namespace {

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
        if (!(peak.significance >= options.min_significance)) continue;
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
        candidate.matched.push_back(l);
        candidate.score +=
            l.weight * std::sqrt(std::min(1.0, l.significance / (0.1 * top_significance)));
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
    for (const CandidateLine& l : lines) {
      if (l.peak) continue;
      const double expected = reference->significance * l.intensity_pct / reference->intensity_pct;
      const double ratio = l.energy_kev / reference->energy_kev;
      if (expected >= 5.0 && ratio >= 1.0 / 3.0 && ratio <= 3.0) {
        candidate.missing.push_back(l);
        candidate.score -= l.weight;
      }
    }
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
