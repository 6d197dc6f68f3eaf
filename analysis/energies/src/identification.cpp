#include "morvexcalc_analysis/identification.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "morvexcalc_analysis/photopeak_width.hpp"

namespace morvex::analysis {

namespace {

// Lines this many FWHM from a matched peak are unresolved from it.
constexpr double BLEND_FWHM = 1.5;
// A wider explanation ranks first when its score is at least this part of the narrower one's,
// and its lines on the narrower one's peaks are expected at this part of their significance.
constexpr double DOMINANT_SCORE = 0.5;
constexpr double EXPLAINED_PART = 0.5;
// A peak this many times larger than a weak line of the candidate predicts is not that line's.
constexpr double OVERSIZED_PEAK = 10.0;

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
  // `extra` widens every peak's tolerance (the calibration's likely error at this energy).
  size_t nearest(double energy, double extra = 0) const {
    size_t found = NO_PEAK;
    double best = 0;
    const double widest = widest_tolerance_ + extra;
    const double reach = widest + 1e-9 * (std::fabs(energy) + widest);
    for (auto k = static_cast<size_t>(
             std::lower_bound(sorted_energies_.begin(), sorted_energies_.end(), energy - reach) -
             sorted_energies_.begin());
         k < sorted_energies_.size() && sorted_energies_[k] <= energy + reach; ++k) {
      const size_t p = by_energy_[k];
      const double distance = std::fabs(sorted_energies_[k] - energy);
      if (!(distance <= tolerance_of(peaks_[p], options_) + extra)) continue;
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

// A group's lines inside the spectrum's energy range, each with its nearest peak (or NO_PEAK)
// at the candidate's gain.
struct GroupMatch {
  std::vector<const GroupLine*> lines;
  std::vector<size_t> nearest;
  double gain = 1;
};

// Fills `match.lines` for one group; false when the group has no line in range.
bool lines_in_range(const Group& group, const std::vector<GroupLine>& library_lines,
                    const IdentifyOptions& options, GroupMatch& match) {
  match.lines.clear();
  double total = 0;
  for (size_t k = group.first; k < group.first + group.count; ++k)
    if (const GroupLine& l = library_lines[k];
        l.energy_kev >= options.energy_min_kev && l.energy_kev <= options.energy_max_kev) {
      match.lines.push_back(&l);
      total += l.intensity_pct;
    }
  return !match.lines.empty() && total > 0;
}

// Each line's nearest peak at the gain `gain` (a peak at gain x the line's energy), within the
// peaks' tolerance widened by `extra` x the energy; false when no line matches.
bool match_at(const PeakIndex& index, double gain, double extra, GroupMatch& match) {
  match.gain = gain;
  match.nearest.clear();
  bool any = false;
  for (const GroupLine* l : match.lines) {
    const double at = gain * l->energy_kev;
    match.nearest.push_back(index.nearest(at, extra * at));
    any = any || match.nearest.back() != NO_PEAK;
  }
  return any;
}

// The gains worth trying for a group: 1, and each gain that puts one of its lines on a peak
// within the calibration's likely error (`gain_error`, relative).
std::vector<double> gains_to_try(const PeakIndex& index, const std::vector<IdentifiedPeak>& peaks,
                                 double gain_error, GroupMatch& match) {
  std::vector<double> gains = {1.0};
  if (!(gain_error > 0) || !match_at(index, 1.0, gain_error, match)) return gains;
  for (size_t i = 0; i < match.lines.size(); ++i) {
    if (match.nearest[i] == NO_PEAK) continue;
    const double g = std::clamp(peaks[match.nearest[i]].energy_kev / match.lines[i]->energy_kev,
                                1.0 - gain_error, 1.0 + gain_error);
    if (std::none_of(gains.begin(), gains.end(),
                     [&](double known) { return std::fabs(known - g) < 1e-4; }))
      gains.push_back(g);
  }
  return gains;
}

// The strongest of the matched lines: the reference the others' expected counts scale from.
const CandidateLine* strongest_of(const std::vector<CandidateLine>& matched) {
  const CandidateLine* reference = &matched.front();
  for (const CandidateLine& m : matched)
    if (m.intensity_pct > reference->intensity_pct) reference = &m;
  return reference;
}

// Whether the peak of `m` holds far more than the candidate's lines on it are expected to give
// (OVERSIZED_PEAK times, within a factor 3 in energy of the reference, where the efficiency is
// comparable): the peak is another line's, and a weak line of the candidate only lies on it.
// X-rays are no yardstick either way: absorbers take them away.
bool on_oversized_peak(const CandidateLine& m, const std::vector<CandidateLine>& matched,
                       const CandidateLine& reference, const std::vector<IdentifiedPeak>& peaks) {
  const double ratio = m.energy_kev / reference.energy_kev;
  if (m.xray || reference.xray || *m.peak == *reference.peak || ratio < 1.0 / 3.0 || ratio > 3.0)
    return false;
  double expected = 0;
  for (const CandidateLine& other : matched)
    if (*other.peak == *m.peak) expected += other.expected_counts;
  return peaks[*m.peak].net_counts > OVERSIZED_PEAK * expected;
}

// The candidate's matched lines with their consistency (each line's intensity times its
// closeness and weight of evidence), and each line's evidence (its expected and found counts
// and rates); returns the strongest matched line, the reference of the rest.
const CandidateLine* add_matched(Candidate& candidate, const GroupMatch& match,
                                 const std::vector<IdentifiedPeak>& peaks,
                                 double top_significance) {
  std::vector<CandidateLine> found;
  std::vector<double> quality;
  for (size_t i = 0; i < match.lines.size(); ++i) {
    if (match.nearest[i] == NO_PEAK) continue;
    const size_t p = match.nearest[i];
    CandidateLine m = candidate_line(*match.lines[i], 0);
    m.peak = p;
    m.peak_energy_kev = peaks[p].energy_kev;
    m.significance = peaks[p].significance;
    m.found_counts = peaks[p].net_counts;
    m.found_rate_cps = peaks[p].rate_cps;
    // How far off the line lies, in standard deviations of the peak's Gaussian shape.
    const double sigma = std::max(peaks[p].fwhm_kev / 2.3548, 1e-9);
    const double z = (m.peak_energy_kev - match.gain * m.energy_kev) / sigma;
    quality.push_back(std::exp(-0.5 * z * z) *
                      std::sqrt(std::min(1.0, m.significance / (0.1 * top_significance))));
    found.push_back(std::move(m));
  }
  const CandidateLine* reference = strongest_of(found);
  for (CandidateLine& m : found) expect_from(m, *reference, peaks);
  for (size_t i = 0; i < found.size(); ++i) {
    if (on_oversized_peak(found[i], found, *reference, peaks)) continue;
    candidate.consistency += found[i].intensity_pct * quality[i];
    candidate.matched.push_back(found[i]);
  }
  // 511 keV alone says a positron was annihilated, not which nuclide emitted it.
  if (std::all_of(candidate.matched.begin(), candidate.matched.end(),
                  [](const CandidateLine& m) { return m.annihilation; }))
    candidate.feature = true;
  return strongest_of(candidate.matched);
}

// The lines that should be visible and are not (not X-rays, not blended with a matched peak,
// expected at 5 standard deviations within a factor 3 of the reference's energy): each takes
// its intensity from the consistency. Returns the summed intensity of the other unseen gamma-ray
// lines in range that are stronger than every matched line: a candidate seen only by its weak
// lines is judged against its strong ones too (Pr-144's 696.5 keV on a Cs-137 peak against
// Ce-144's 133.5 keV, wherever the threshold lies).
double add_missing(Candidate& candidate, const GroupMatch& match, const CandidateLine& reference,
                   const std::vector<IdentifiedPeak>& peaks) {
  double unseen_stronger = 0;
  for (size_t i = 0; i < match.lines.size(); ++i) {
    if (match.nearest[i] != NO_PEAK) continue;
    const GroupLine& l = *match.lines[i];
    // A line within BLEND_FWHM widths of a peak the candidate matched is in that peak: the
    // detector does not part them, so it is not missing.
    const bool blended = std::any_of(
        candidate.matched.begin(), candidate.matched.end(), [&](const CandidateLine& m) {
          const IdentifiedPeak& peak = peaks[*m.peak];
          return std::fabs(peak.energy_kev - match.gain * l.energy_kev) <=
                 BLEND_FWHM * peak.fwhm_kev;
        });
    if (l.xray || blended) continue;
    const double expected = reference.significance * l.intensity_pct / reference.intensity_pct;
    const double ratio = l.energy_kev / reference.energy_kev;
    if (expected >= 5.0 && ratio >= 1.0 / 3.0 && ratio <= 3.0) {
      CandidateLine missing = candidate_line(l, 0);
      expect_from(missing, reference, peaks);
      candidate.missing.push_back(std::move(missing));
      candidate.consistency -= l.intensity_pct;
    } else if (l.intensity_pct > reference.intensity_pct) {
      unseen_stronger += l.intensity_pct;
    }
  }
  return unseen_stronger;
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

// The weights and the consistency over the lines that decide (matched, missing though they
// should be visible, and `unseen_stronger`, the unseen lines stronger than every matched one): a
// weaker line too faint or too far in energy from the matched ones to be seen either way is no
// evidence, for the candidate or against it.
void normalise(Candidate& candidate, double unseen_stronger) {
  double total = unseen_stronger;
  for (const CandidateLine& l : candidate.matched) total += l.intensity_pct;
  for (const CandidateLine& l : candidate.missing) total += l.intensity_pct;
  if (!(total > 0)) return;
  for (CandidateLine& l : candidate.matched) l.weight = l.intensity_pct / total;
  for (CandidateLine& l : candidate.missing) l.weight = l.intensity_pct / total;
  candidate.consistency /= total;
}

// How likely the calibration is off by the candidate's gain: a Gaussian in ln(gain) of the
// calibration's likely error. A candidate that needs the gain no other line of the spectrum
// needs pays for it; candidates that agree on one gain pay alike.
double gain_prior(double gain, double gain_error) {
  if (!(gain_error > 0)) return 1.0;
  const double u = std::log(gain) / gain_error;
  return std::exp(-0.5 * u * u);
}

// The distinct peaks the candidate matched, by index.
std::vector<size_t> peaks_matched(const Candidate& candidate) {
  std::vector<size_t> used;
  for (const CandidateLine& m : candidate.matched)
    if (std::find(used.begin(), used.end(), *m.peak) == used.end()) used.push_back(*m.peak);
  std::sort(used.begin(), used.end());
  return used;
}

// The share of the spectrum's significance the candidate's peaks (each once) explain, and the
// score: consistency x the gain's likelihood x sqrt(share).
void score(Candidate& candidate, const std::vector<IdentifiedPeak>& peaks,
           double total_significance, double gain_error) {
  double explained = 0;
  for (size_t p : peaks_matched(candidate)) explained += peaks[p].significance;
  candidate.share = total_significance > 0 ? explained / total_significance : 0;
  candidate.score =
      candidate.consistency * gain_prior(candidate.gain, gain_error) * std::sqrt(candidate.share);
}

// The calibration's likely relative error: a fraction of the detector's relative resolution
// (the median FWHM / E of the usable peaks), at most MAX_GAIN_ERROR. A scintillator's own
// calibration drifts by a few percent with temperature and age, a germanium detector's by a
// fraction of its narrow lines.
double gain_error_of(const std::vector<IdentifiedPeak>& peaks, const std::vector<bool>& usable,
                     const IdentifyOptions& options) {
  std::vector<double> relative;
  for (size_t i = 0; i < peaks.size(); ++i)
    if (usable[i] && peaks[i].energy_kev > 0 && peaks[i].fwhm_kev > 0)
      relative.push_back(peaks[i].fwhm_kev / peaks[i].energy_kev);
  if (relative.empty()) return 0;
  const auto middle = relative.begin() + static_cast<std::ptrdiff_t>(relative.size() / 2);
  std::nth_element(relative.begin(), middle, relative.end());
  return std::min(options.max_gain_error, options.gain_error_per_resolution * *middle);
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

// Whether `wide` explains every peak `narrow` matched, and more: each of them with a line
// expected at least EXPLAINED_PART of the peak's significance (from its strongest matched line
// and the intensities), so that a faint line of `wide` on a strong peak explains nothing.
bool explains_more(const Candidate& wide, const Candidate& narrow,
                   const std::vector<IdentifiedPeak>& peaks) {
  const std::vector<size_t> outer = peaks_matched(wide);
  const std::vector<size_t> inner = peaks_matched(narrow);
  if (outer.size() <= inner.size() ||
      !std::includes(outer.begin(), outer.end(), inner.begin(), inner.end()))
    return false;
  const CandidateLine* reference = strongest_of(wide.matched);
  return std::all_of(inner.begin(), inner.end(), [&](size_t p) {
    return std::any_of(wide.matched.begin(), wide.matched.end(), [&](const CandidateLine& m) {
      const double expected = reference->significance * m.intensity_pct / reference->intensity_pct;
      return *m.peak == p && expected >= EXPLAINED_PART * peaks[p].significance;
    });
  });
}

// A peak explained by a better explanation is not evidence of its own: a candidate that explains
// every peak another one matched, and more, ranks before it when its score is at least
// DOMINANT_SCORE of the other's (Eu-152 before Co-57 on 122 and 344 keV; Ba-133 before I-131
// on 303 and 356 keV in a scintillator).
void prefer_wider_explanations(std::vector<Candidate>& candidates,
                               const std::vector<IdentifiedPeak>& peaks) {
  for (size_t i = 0; i < candidates.size(); ++i) {
    for (size_t j = i + 1; j < candidates.size(); ++j) {
      const Candidate& better = candidates[j];
      if (better.feature != candidates[i].feature ||
          !(better.score >= DOMINANT_SCORE * candidates[i].score) ||
          !explains_more(better, candidates[i], peaks))
        continue;
      std::rotate(candidates.begin() + static_cast<std::ptrdiff_t>(i),
                  candidates.begin() + static_cast<std::ptrdiff_t>(j),
                  candidates.begin() + static_cast<std::ptrdiff_t>(j) + 1);
      j = i;  // the candidate now at i is judged against those after it
    }
  }
}

// The candidate a group makes at one gain; nullopt when it matches nothing or is implausible.
std::optional<Candidate> candidate_at(const Group& group, GroupMatch& match, const PeakIndex& index,
                                      const std::vector<IdentifiedPeak>& peaks, double gain,
                                      double top_significance, double lowest_visible_kev) {
  if (!match_at(index, gain, 0, match)) return std::nullopt;
  Candidate candidate;
  candidate.nuclide = *group.name;
  candidate.series = group.series;
  candidate.feature = group.feature;
  candidate.gain = gain;
  const CandidateLine* reference = add_matched(candidate, match, peaks, top_significance);
  const double unseen_stronger = add_missing(candidate, match, *reference, peaks);
  if (!is_plausible(candidate, match, *reference, lowest_visible_kev)) return std::nullopt;
  normalise(candidate, unseen_stronger);
  return candidate;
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
  const double gain_error = gain_error_of(peaks, usable, options);

  std::vector<GroupLine> library_lines;
  const std::vector<Group> groups = groups_of(library, library_lines);
  GroupMatch match;
  for (const Group& group : groups) {
    if (!lines_in_range(group, library_lines, options, match)) continue;
    // The candidate at the gain its lines agree on best: one gain for all of them, as a
    // calibration that is off moves every line alike.
    std::optional<Candidate> best;
    for (const double gain : gains_to_try(index, peaks, gain_error, match)) {
      std::optional<Candidate> c =
          candidate_at(group, match, index, peaks, gain, top_significance, visible.lowest_kev);
      if (!c) continue;
      score(*c, peaks, visible.total_significance, gain_error);
      if (!best || c->score > best->score) best = std::move(c);
    }
    if (best && best->score > 0) candidates.push_back(std::move(*best));
  }
  rank(candidates);
  prefer_wider_explanations(candidates, peaks);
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
