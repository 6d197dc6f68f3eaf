#include "morvexcalc_analysis/identification.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "morvexcalc_analysis/photopeak_width.hpp"

namespace morvex::analysis {

namespace {

// Lines this many FWHM from a matched peak are unresolved from it.
constexpr double BLEND_FWHM = 1.5;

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

// A line's expected counts and rate: the reference line's peak scaled by the intensities.
void expect_from(CandidateLine& l, const CandidateLine& reference,
                 const std::vector<IdentifiedPeak>& peaks) {
  const IdentifiedPeak& reference_peak = peaks[*reference.peak];
  const double scale = l.intensity_pct / reference.intensity_pct;
  l.expected_counts = reference_peak.net_counts * scale;
  l.expected_rate_cps = reference_peak.rate_cps * scale;
}

constexpr size_t NO_PEAK = static_cast<size_t>(-1);

double tolerance_of(const IdentifiedPeak& peak, const IdentifyOptions& options) {
  return std::max(options.tolerance_fwhm * peak.fwhm_kev, options.min_tolerance_kev);
}

// The spectrum's most significant peak: the yardstick of a faint coincidence.
double top_significance_of(const std::vector<IdentifiedPeak>& peaks) {
  double top = 0;
  for (const IdentifiedPeak& p : peaks)
    if (std::isfinite(p.significance)) top = std::max(top, p.significance);
  return top;
}

// Significant peaks that are not far broader than the detector's lines (a scintillator's
// backscatter hump, the pile of counts above its threshold): only photopeaks match lines.
std::vector<bool> photopeaks_of(const std::vector<IdentifiedPeak>& peaks,
                                const IdentifyOptions& options) {
  std::vector<bool> usable(peaks.size(), false);
  std::vector<double> widths;
  const auto width_of = [](const IdentifiedPeak& p) {
    return p.energy_kev > 0 && p.fwhm_kev > 0 ? photopeak_width(p.energy_kev, p.fwhm_kev)
                                              : std::nan("");
  };
  for (const IdentifiedPeak& p : peaks)
    if (p.significance >= options.min_significance && std::isfinite(width_of(p)))
      widths.push_back(width_of(p));
  const double broad_limit = photopeak_width_limit(widths);
  for (size_t i = 0; i < peaks.size(); ++i) {
    const IdentifiedPeak& p = peaks[i];
    usable[i] = p.significance >= options.min_significance && std::isfinite(p.energy_kev) &&
                !(width_of(p) > broad_limit);
  }
  return usable;
}

// Drops the peaks where a more significant photopeak's Compton backscatter lands
// (E / (1 + 2E / 511 keV), within the peak's own tolerance): a scintillator shows it as a peak.
std::vector<bool> without_backscatter(const std::vector<IdentifiedPeak>& peaks,
                                      const std::vector<bool>& photopeak,
                                      const IdentifyOptions& options) {
  std::vector<bool> usable = photopeak;
  for (size_t i = 0; i < peaks.size(); ++i) {
    if (!usable[i]) continue;
    const IdentifiedPeak& p = peaks[i];
    const double tolerance = tolerance_of(p, options);
    for (size_t j = 0; j < peaks.size(); ++j) {
      const IdentifiedPeak& parent = peaks[j];
      if (j == i || !photopeak[j] || !(parent.significance > p.significance) ||
          !(parent.energy_kev > 0))
        continue;
      const double backscatter = parent.energy_kev / (1.0 + 2.0 * parent.energy_kev / 511.0);
      if (std::fabs(backscatter - p.energy_kev) <= tolerance) {
        usable[i] = false;
        break;
      }
    }
  }
  return usable;
}

// What the usable peaks say as a whole: their summed significance (the share's denominator),
// and the energy below which (the lowest peak less twice its FWHM) a threshold may hide lines.
struct Visible {
  double total_significance = 0;
  double lowest_kev = std::numeric_limits<double>::infinity();
};

Visible visible_of(const std::vector<IdentifiedPeak>& peaks, const std::vector<bool>& usable) {
  Visible v;
  for (size_t i = 0; i < peaks.size(); ++i) {
    if (!usable[i]) continue;
    v.total_significance += peaks[i].significance;
    v.lowest_kev = std::min(v.lowest_kev, peaks[i].energy_kev - 2.0 * peaks[i].fwhm_kev);
  }
  return v;
}

// The usable peaks by energy, and the widest tolerance among them: a line's candidates lie
// within that distance, a window of the sorted peaks.
class PeakIndex {
 public:
  PeakIndex(const std::vector<IdentifiedPeak>& peaks, const std::vector<bool>& usable,
            const IdentifyOptions& options)
      : peaks_(peaks), options_(options) {
    for (size_t p = 0; p < peaks.size(); ++p) {
      if (!usable[p]) continue;
      by_energy_.push_back(p);
      widest_tolerance_ = std::max(widest_tolerance_, tolerance_of(peaks[p], options));
    }
    std::stable_sort(by_energy_.begin(), by_energy_.end(),
                     [&](size_t a, size_t b) { return peaks[a].energy_kev < peaks[b].energy_kev; });
    for (const size_t p : by_energy_) sorted_energies_.push_back(peaks[p].energy_kev);
  }

  // The nearest peak within its own tolerance; of equally near ones the first in the list. The
  // window is a little wider than the widest tolerance, so that no rounding of its ends leaves
  // out a peak that the test of the distance itself would take.
  // (A plain index with NO_PEAK for none: an optional returned per line costs a stalled load.)
  size_t nearest(double energy) const {
    size_t found = NO_PEAK;
    double best = 0;
    const double reach = widest_tolerance_ + 1e-9 * (std::fabs(energy) + widest_tolerance_);
    for (auto k = static_cast<size_t>(
             std::lower_bound(sorted_energies_.begin(), sorted_energies_.end(), energy - reach) -
             sorted_energies_.begin());
         k < sorted_energies_.size() && sorted_energies_[k] <= energy + reach; ++k) {
      const size_t p = by_energy_[k];
      const double distance = std::fabs(sorted_energies_[k] - energy);
      if (!(distance <= tolerance_of(peaks_[p], options_))) continue;
      if (found == NO_PEAK || distance < best || (distance == best && p < found)) {
        found = p;
        best = distance;
      }
    }
    return found;
  }

 private:
  const std::vector<IdentifiedPeak>& peaks_;
  const IdentifyOptions& options_;
  std::vector<size_t> by_energy_;
  std::vector<double> sorted_energies_;  // beside by_energy_, for the search
  double widest_tolerance_ = 0;
};

// A group's lines inside the spectrum's energy range, each with its nearest peak (or NO_PEAK),
// and their summed intensity (the weights' denominator).
struct GroupMatch {
  std::vector<const GroupLine*> lines;
  std::vector<size_t> nearest;
  double total = 0;
};

// Fills `match` for one group; false when the group has no line in range or matches no peak
// (most groups: their candidate is not built at all).
bool match_group(const Group& group, const std::vector<GroupLine>& library_lines,
                 const PeakIndex& index, const IdentifyOptions& options, GroupMatch& match) {
  match.lines.clear();
  match.total = 0;
  for (size_t k = group.first; k < group.first + group.count; ++k)
    if (const GroupLine& l = library_lines[k];
        l.energy_kev >= options.energy_min_kev && l.energy_kev <= options.energy_max_kev) {
      match.lines.push_back(&l);
      match.total += l.intensity_pct;
    }
  if (match.lines.empty() || !(match.total > 0)) return false;
  match.nearest.clear();
  bool any = false;
  for (const GroupLine* l : match.lines) {
    match.nearest.push_back(index.nearest(l->energy_kev));
    any = any || match.nearest.back() != NO_PEAK;
  }
  return any;
}

// The candidate's matched lines with their consistency, and each line's evidence (its expected
// and found counts and rates); returns the strongest matched line, the reference of the rest.
const CandidateLine* add_matched(Candidate& candidate, const GroupMatch& match,
                                 const std::vector<IdentifiedPeak>& peaks,
                                 double top_significance) {
  for (size_t i = 0; i < match.lines.size(); ++i) {
    if (match.nearest[i] == NO_PEAK) continue;
    const std::optional<size_t> p = match.nearest[i];
    const GroupLine& l = *match.lines[i];
    CandidateLine m = candidate_line(l, l.intensity_pct / match.total);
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
  for (CandidateLine& m : candidate.matched) {
    expect_from(m, *reference, peaks);
    m.found_counts = peaks[*m.peak].net_counts;
    m.found_rate_cps = peaks[*m.peak].rate_cps;
  }
  return reference;
}

// The lines that should be visible and are not (not X-rays, not blended with a matched peak,
// expected at 5 standard deviations within a factor 3 of the reference's energy): each takes
// its weight from the consistency.
void add_missing(Candidate& candidate, const GroupMatch& match, const CandidateLine& reference,
                 const std::vector<IdentifiedPeak>& peaks) {
  for (size_t i = 0; i < match.lines.size(); ++i) {
    if (match.nearest[i] != NO_PEAK) continue;
    const GroupLine& l = *match.lines[i];
    // A line within BLEND_FWHM widths of a peak the candidate matched is in that peak: the
    // detector does not part them, so it is not missing.
    const bool blended = std::any_of(
        candidate.matched.begin(), candidate.matched.end(), [&](const CandidateLine& m) {
          const IdentifiedPeak& peak = peaks[*m.peak];
          return std::fabs(peak.energy_kev - l.energy_kev) <= BLEND_FWHM * peak.fwhm_kev;
        });
    const double expected = reference.significance * l.intensity_pct / reference.intensity_pct;
    const double ratio = l.energy_kev / reference.energy_kev;
    if (!l.xray && !blended && expected >= 5.0 && ratio >= 1.0 / 3.0 && ratio <= 3.0) {
      CandidateLine missing = candidate_line(l, l.intensity_pct / match.total);
      expect_from(missing, reference, peaks);
      candidate.missing.push_back(std::move(missing));
      candidate.consistency -= l.intensity_pct / match.total;
    }
  }
}

// A hint needs the strongest gamma-ray line it could show matched, and no line that should be
// visible missing that is stronger than every line it matched.
bool is_plausible(const Candidate& candidate, const GroupMatch& match,
                  const CandidateLine& reference, double lowest_visible_kev) {
  size_t strongest = NO_PEAK;
  for (size_t i = 0; i < match.lines.size(); ++i)
    if (!match.lines[i]->xray && match.lines[i]->energy_kev >= lowest_visible_kev &&
        (strongest == NO_PEAK ||
         match.lines[i]->intensity_pct > match.lines[strongest]->intensity_pct))
      strongest = i;
  if (strongest != NO_PEAK && match.nearest[strongest] == NO_PEAK) return false;
  return std::none_of(
      candidate.missing.begin(), candidate.missing.end(),
      [&](const CandidateLine& l) { return l.intensity_pct > reference.intensity_pct; });
}

// The share of the spectrum's significance the candidate's peaks (each once) explain, and the
// score: consistency x sqrt(share).
void score(Candidate& candidate, const std::vector<IdentifiedPeak>& peaks,
           double total_significance) {
  std::vector<size_t> used;
  for (const CandidateLine& m : candidate.matched)
    if (std::find(used.begin(), used.end(), *m.peak) == used.end()) used.push_back(*m.peak);
  double explained = 0;
  for (size_t p : used) explained += peaks[p].significance;
  candidate.share = total_significance > 0 ? explained / total_significance : 0;
  candidate.score = candidate.consistency * std::sqrt(candidate.share);
}

// Nuclides before features, then by score, matched lines and summed significance.
void rank(std::vector<Candidate>& candidates) {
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
}

}  // namespace

std::vector<Candidate> identify(const LineLibrary& library,
                                const std::vector<IdentifiedPeak>& peaks,
                                const IdentifyOptions& options) {
  const double top_significance = top_significance_of(peaks);
  std::vector<Candidate> candidates;
  if (!(top_significance >= options.min_significance)) return candidates;
  const std::vector<bool> usable =
      without_backscatter(peaks, photopeaks_of(peaks, options), options);
  const Visible visible = visible_of(peaks, usable);
  const PeakIndex index(peaks, usable, options);

  std::vector<GroupLine> library_lines;
  const std::vector<Group> groups = groups_of(library, library_lines);
  GroupMatch match;
  for (const Group& group : groups) {
    if (!match_group(group, library_lines, index, options, match)) continue;
    Candidate candidate;
    candidate.nuclide = *group.name;
    candidate.series = group.series;
    candidate.feature = group.feature;
    const CandidateLine* reference = add_matched(candidate, match, peaks, top_significance);
    add_missing(candidate, match, *reference, peaks);
    if (!is_plausible(candidate, match, *reference, visible.lowest_kev)) continue;
    score(candidate, peaks, visible.total_significance);
    if (candidate.score > 0) candidates.push_back(std::move(candidate));
  }
  rank(candidates);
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
