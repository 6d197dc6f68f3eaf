#include "morvexcalc_analysis/calibration_match.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>

#include "morvexcalc_analysis/photopeak_width.hpp"

namespace morvex::analysis {

namespace {

constexpr double MIN_FWHM_KEV = 0.1;
// Known lines at most: the matching's work grows with their square.
constexpr size_t MAX_LINES = 1000;
// The energy a spectrum's channels span at the least: below it a proposal is no calibration.
constexpr double MIN_FULL_SCALE_KEV = 10.0;

// Calibration::energy() and gain(), written out for a straight line (the same operations, so
// the same bits): the matching evaluates them millions of times.
inline double energy_at(const Calibration& c, double channel) {
  return c.coefficients.size() == 2 ? c.coefficients[1] * channel + c.coefficients[0]
                                    : c.energy(channel);
}
inline double gain_at(const Calibration& c, double channel) {
  return c.coefficients.size() == 2 ? c.coefficients[1] : c.gain(channel);
}

// Where an energy falls under a calibration, as Calibration::channel() finds it; a straight line
// (every proposal is one) is solved directly rather than by bisection, the bulk of the matching's
// time otherwise. The test of the range is Calibration::channel()'s own.
inline std::optional<double> line_channel(const Calibration& c, double energy_kev, double lo,
                                          double hi) {
  if (c.coefficients.size() != 2 || !(c.coefficients[1] > 0.0) || !std::isfinite(energy_kev))
    return c.channel(energy_kev, lo, hi);
  if (!(lo < hi) || !(energy_at(c, lo) - energy_kev <= 0.0 && energy_at(c, hi) - energy_kev >= 0.0))
    return std::nullopt;
  return std::clamp((energy_kev - c.coefficients[0]) / c.coefficients[1], lo, hi);
}

// A line with its weight: sqrt(intensity / strongest of its group), 1 for bare energies.
struct WeightedLine {
  ReferenceLine line;
  double relative = 1;
  double weight = 1;
};

std::vector<WeightedLine> weigh(const std::vector<ReferenceLine>& lines) {
  std::map<std::string, double> strongest;
  for (const ReferenceLine& l : lines)
    strongest[l.group] = std::max(strongest[l.group], l.intensity_pct);
  std::vector<WeightedLine> out;
  for (const ReferenceLine& l : lines) {
    WeightedLine w{l, 1.0, 1.0};
    const double top = strongest[l.group];
    if (top > 0.0) w.relative = l.intensity_pct / top;
    w.weight = std::sqrt(w.relative);
    out.push_back(w);
  }
  // Strongest first: they choose their peaks before weaker lines can take them.
  std::stable_sort(out.begin(), out.end(), [](const WeightedLine& a, const WeightedLine& b) {
    return a.relative > b.relative;
  });
  return out;
}

struct Assignment {
  size_t line = 0;  // index into the weighted lines: the blend's strongest
  size_t peak = 0;
  double energy_kev = 0;  // the blend's energy
};

struct Matching {
  double score = 0;
  double rms_kev = 0;
  std::vector<Assignment> assignments;
  std::vector<bool> used_line;  // matched, or absorbed into a blend
  bool abandoned = false;       // given up: it could not score enough to matter
};

// Matches the lines to the peaks under a calibration, by the rule in the header.
class Matcher {
 public:
  Matcher(const std::vector<CalibrationPeak>& peaks, const std::vector<WeightedLine>& lines,
          const CalibrationOptions& options)
      : peaks_(peaks), lines_(lines), options_(options), order_(peaks.size()) {
    std::iota(order_.begin(), order_.end(), size_t{0});
    std::sort(order_.begin(), order_.end(),
              [&](size_t a, size_t b) { return peaks_[a].channel < peaks_[b].channel; });
    for (size_t p : order_) channels_.push_back(peaks_[p].channel);
    by_energy_.resize(lines_.size());
    std::iota(by_energy_.begin(), by_energy_.end(), size_t{0});
    std::stable_sort(by_energy_.begin(), by_energy_.end(), [&](size_t a, size_t b) {
      return lines_[a].line.energy_kev < lines_[b].line.energy_kev;
    });
    for (size_t l : by_energy_) energies_.push_back(lines_[l].line.energy_kev);
    weight_after_.assign(lines_.size(), 0.0);
    for (size_t li = lines_.size(); li-- > 1;)
      weight_after_[li - 1] = weight_after_[li] + lines_[li].weight;
    for (const CalibrationPeak& p : peaks_) {
      widest_ = std::max(widest_, p.fwhm_ch);
      widest_sigma_ = std::max(widest_sigma_, p.channel_sigma);
    }
  }

  // max_distance_kev caps the tolerance (after a first fit, the scatter of its residuals). A
  // matching whose score can no longer reach abandon_below is given up (abandoned set).
  Matching match(const Calibration& c,
                 double max_distance_kev = std::numeric_limits<double>::infinity(),
                 double abandon_below = -std::numeric_limits<double>::infinity()) const {
    Matching m;
    m.used_line.assign(lines_.size(), false);
    // Scratch space kept between calls (a Matcher serves one thread): the matching runs for
    // thousands of proposals, and allocating these each time was a good part of its cost.
    std::vector<bool>& claimed = claimed_;
    claimed.assign(peaks_.size(), false);
    // Under this calibration, peaks far broader than the spectrum's narrow ones are no
    // photopeaks (a scintillator's backscatter hump): they take no line.
    // Compared as squared widths: no square root per peak and proposal.
    std::vector<double>& breadth = breadth_;
    breadth.assign(peaks_.size(), 0.0);
    std::vector<double>& sorted = sorted_;
    sorted.clear();
    for (size_t p = 0; p < peaks_.size(); ++p) {
      const double e = energy_at(c, peaks_[p].channel);
      if (!(e > 0 && peaks_[p].fwhm_ch > 0)) continue;
      const double fwhm = peak_fwhm_kev(c, peaks_[p]);
      breadth[p] = photopeak_width_squared(e, fwhm);
      if (breadth[p] > 0) sorted.push_back(breadth[p]);
    }
    const double broad_limit = photopeak_width_limit(sorted, true);
    double squares = 0;
    for (size_t li = 0; li < lines_.size(); ++li) {
      // Each line still to come adds its weight at most.
      if (m.score + weight_after_[li] + lines_[li].weight < abandon_below) {
        m.abandoned = true;
        return m;
      }
      if (m.used_line[li]) continue;
      const double e = lines_[li].line.energy_kev;
      const auto ch = line_channel(c, e, -0.5, options_.channels + 0.5);
      size_t best = peaks_.size();
      double best_distance = 0;
      if (ch) {
        // Peaks in channel order: look outward from where the line falls.
        const auto at = order_.begin() + static_cast<std::ptrdiff_t>(first_not_below(*ch));
        const double limit = reach(c, *ch);
        const auto consider = [&](size_t p) {
          const double distance = std::fabs(energy_at(c, peaks_[p].channel) - e);
          if (distance > limit) return false;
          if (!claimed[p] && distance <= std::min(tolerance(c, peaks_[p]), max_distance_kev) &&
              plausible_width(c, peaks_[p]) && !(breadth[p] > broad_limit) &&
              (best == peaks_.size() || distance < best_distance)) {
            best = p;
            best_distance = distance;
          }
          return true;
        };
        for (auto it = at; it != order_.end() && consider(*it); ++it) {
        }
        for (auto it = at; it != order_.begin() && consider(*(it - 1)); --it) {
        }
      }
      if (best == peaks_.size()) {
        // A strong line of a source said to be there that finds no peak counts against the
        // proposal: half its weight inside the spectrum (the peak search may have missed it),
        // all of it when the proposal pushes the line out of the spectrum.
        if (lines_[li].relative >= 0.5) m.score -= (ch ? 0.5 : 1.0) * lines_[li].weight;
        continue;
      }
      claimed[best] = true;
      const double blend = blend_energy(c, li, best, m.used_line);
      m.used_line[li] = true;
      m.assignments.push_back({li, best, blend});
      m.score += lines_[li].weight;
      const double r = energy_at(c, peaks_[best].channel) - blend;
      squares += r * r;
    }
    if (!m.assignments.empty())
      m.rms_kev = std::sqrt(squares / static_cast<double>(m.assignments.size()));
    return m;
  }

  const std::vector<WeightedLine>& lines() const { return lines_; }

 private:
  // The blend line li makes on peak `best`: every unused line within the peak's width of it (a
  // detector cannot part them), marked used; returns their intensity-weighted energy.
  double blend_energy(const Calibration& c, size_t li, size_t best,
                      std::vector<bool>& used_line) const {
    const double e = lines_[li].line.energy_kev;
    const double reach_kev = peak_fwhm_kev(c, peaks_[best]);
    double sum_i = 0;
    double sum_ie = 0;
    // The lines near e by energy (a margin wider, the exact test below), in the order of the
    // list so that the sums add up as they always have.
    const double margin = reach_kev * (1.0 + 1e-9) + 1e-9;
    const auto from = std::lower_bound(energies_.begin(), energies_.end(), e - margin);
    const auto to = std::upper_bound(from, energies_.end(), e + margin);
    std::vector<size_t>& near = near_;
    near.assign(by_energy_.begin() + (from - energies_.begin()),
                by_energy_.begin() + (to - energies_.begin()));
    std::sort(near.begin(), near.end());
    for (size_t lj : near) {
      if (used_line[lj] || std::fabs(lines_[lj].line.energy_kev - e) > reach_kev) continue;
      // A line that lies nearer another peak is that peak's, not part of this blend.
      if (lj != li && nearer_other_peak(c, lines_[lj].line.energy_kev, best)) continue;
      used_line[lj] = true;
      const double weight = std::max(lines_[lj].line.intensity_pct, 1e-12);
      sum_i += weight;
      sum_ie += weight * lines_[lj].line.energy_kev;
    }
    return sum_i > 0 ? sum_ie / sum_i : e;
  }

  // Whether a peak other than `peak` lies nearer the energy than `peak` does, under c.
  bool nearer_other_peak(const Calibration& c, double energy_kev, size_t peak) const {
    const double own = std::fabs(energy_at(c, peaks_[peak].channel) - energy_kev);
    const auto ch = line_channel(c, energy_kev, -0.5, options_.channels + 0.5);
    if (!ch) return false;
    const size_t at = first_not_below(*ch);
    for (size_t k = at > 0 ? at - 1 : 0; k <= at && k < order_.size(); ++k)
      if (order_[k] != peak && std::fabs(energy_at(c, channels_[k]) - energy_kev) < own)
        return true;
    return false;
  }

  // std::lower_bound over the sorted channels without branches: where a line falls is
  // unpredictable, and the mispredicted branches of an ordinary search were most of the
  // matching's time.
  size_t first_not_below(double channel) const {
    size_t n = channels_.size();
    if (n == 0) return 0;
    size_t lo = 0;
    while (n > 1) {
      const size_t half = n / 2;
      lo = channels_[lo + half - 1] < channel ? lo + half : lo;
      n -= half;
    }
    return lo + (channels_[lo] < channel ? 1 : 0);
  }

 private:
  double peak_fwhm_kev(const Calibration& c, const CalibrationPeak& p) const {
    return std::fabs(gain_at(c, p.channel)) * p.fwhm_ch;
  }
  // No gamma-ray detector resolves lines narrower than about 0.1 keV: a calibration that makes a
  // peak narrower than that squeezes the spectrum into a sliver of energy.
  bool plausible_width(const Calibration& c, const CalibrationPeak& p) const {
    return !(p.fwhm_ch > 0) || peak_fwhm_kev(c, p) >= MIN_FWHM_KEV;
  }
  double tolerance(const Calibration& c, const CalibrationPeak& p) const {
    return std::max({options_.tolerance_fwhm * peak_fwhm_kev(c, p), options_.min_tolerance_kev,
                     3.0 * std::fabs(gain_at(c, p.channel)) * p.channel_sigma});
  }
  // How far in keV a scan from a line's channel must look: no tolerance reaches farther.
  double reach(const Calibration& c, double channel) const {
    const double gain = std::fabs(gain_at(c, channel));
    return 2.0 * std::max({options_.min_tolerance_kev, options_.tolerance_fwhm * gain * widest_,
                           3.0 * gain * widest_sigma_});
  }

  const std::vector<CalibrationPeak>& peaks_;
  const std::vector<WeightedLine>& lines_;
  const CalibrationOptions& options_;
  std::vector<size_t> order_;
  std::vector<double> channels_;  // the peaks' channels in that order, for the search
  mutable std::vector<bool> claimed_;
  mutable std::vector<double> breadth_;
  mutable std::vector<double> sorted_;
  mutable std::vector<size_t> near_;
  std::vector<size_t> by_energy_;     // the lines by rising energy
  std::vector<double> energies_;      // their energies in that order
  std::vector<double> weight_after_;  // the summed weights of the lines after each one
  double widest_ = 0;
  double widest_sigma_ = 0;
};

// The matching as a set of (line, peak) pairs, for telling matchings apart.
std::vector<std::pair<size_t, size_t>> assignment_key(const Matching& m) {
  std::vector<std::pair<size_t, size_t>> k;
  for (const Assignment& a : m.assignments) k.emplace_back(a.line, a.peak);
  std::sort(k.begin(), k.end());
  return k;
}

std::vector<size_t> strongest_indices(size_t count, size_t keep,
                                      const std::function<bool(size_t, size_t)>& stronger) {
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), stronger);
  if (order.size() > keep) order.resize(keep);
  return order;
}

}  // namespace

double mean_gain(const Calibration& calibration, double from_ch, double to_ch) {
  if (from_ch == to_ch) return calibration.gain(from_ch);
  return (calibration.energy(to_ch) - calibration.energy(from_ch)) / (to_ch - from_ch);
}

std::vector<ReferenceLine> strong_lines(const std::vector<ReferenceLine>& lines,
                                        double min_fraction) {
  std::vector<ReferenceLine> out;
  for (const WeightedLine& w : weigh(lines))
    if (w.relative >= min_fraction) out.push_back(w.line);
  std::sort(out.begin(), out.end(), [](const ReferenceLine& a, const ReferenceLine& b) {
    return a.energy_kev < b.energy_kev;
  });
  return out;
}

namespace {

// A proposal's refinement (point 3 of the rule): the fit and the matching it settles on.
struct Refined {
  Calibration calibration;
  PolynomialFit fit;
  int degree = 1;
  Matching matching;
};

Refined refine(morvex::Library& lib, const Matcher& matcher,
               const std::vector<CalibrationPeak>& peaks, const CalibrationOptions& options,
               const Calibration& start, Matching matching) {
  Refined out;
  Calibration current = start;
  for (int round = 0; round < 10; ++round) {
    int degree = options.degree;
    if (degree == 2 && matching.assignments.size() < 3) degree = 1;
    std::vector<double> x;
    std::vector<double> y;
    std::vector<double> sigma;
    bool sigmas_known = true;
    for (const Assignment& a : matching.assignments) {
      const CalibrationPeak& p = peaks[a.peak];
      x.push_back(p.channel);
      y.push_back(a.energy_kev);
      sigma.push_back(std::fabs(current.gain(p.channel)) * p.channel_sigma);
      sigmas_known = sigmas_known && sigma.back() > 0.0;
    }
    out.fit =
        fit_polynomial(lib, x, y, degree,
                       sigmas_known ? std::span<const double>(sigma) : std::span<const double>());
    out.degree = degree;
    Calibration next{out.fit.coefficients, out.fit.standard_errors};
    // Lines that sit far off the fit the others make are taken for coincidences: the tolerance
    // shrinks to four times the residuals' robust scatter (1.4826 x their median deviation).
    std::vector<double> deviations;
    for (double r : out.fit.residuals) deviations.push_back(std::fabs(r));
    std::nth_element(deviations.begin(),
                     deviations.begin() + static_cast<std::ptrdiff_t>(deviations.size() / 2),
                     deviations.end());
    const double scatter = 1.4826 * deviations[deviations.size() / 2];
    const double cap = out.fit.degrees_of_freedom >= 2
                           ? std::max(4.0 * scatter, 2.0 * options.min_tolerance_kev)
                           : std::numeric_limits<double>::infinity();
    Matching again = matcher.match(next, cap);
    current = next;
    const bool stable = assignment_key(again) == assignment_key(matching);
    if (again.assignments.size() < 2) break;
    if (stable) break;
    matching = std::move(again);
  }
  out.calibration = current;
  out.matching = std::move(matching);
  return out;
}

std::string number_text(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

// Point 4b of the rule: the strong gamma lines of the named sources that the calibration puts
// inside the spectrum where neither a matched peak nor the counts show them.
std::vector<const WeightedLine*> unseen_strong_lines(const Matcher& matcher,
                                                     const CalibrationResult& result,
                                                     const std::vector<bool>& used_line,
                                                     const CalibrationOptions& options,
                                                     std::span<const double> counts, bool free_fit,
                                                     const std::vector<CalibrationPeak>& peaks) {
  std::vector<double> widths;
  for (const MatchedLine& m : result.matched)
    if (m.fwhm_kev > 0 && m.energy_kev > 0) widths.push_back(m.fwhm_kev / std::sqrt(m.energy_kev));
  double k = 0;
  if (!widths.empty()) {
    std::sort(widths.begin(), widths.end());
    k = widths[widths.size() / 2];
  }
  double lowest_kev = std::numeric_limits<double>::infinity();
  for (const MatchedLine& m : result.matched) lowest_kev = std::min(lowest_kev, m.energy_kev);
  const double channels = counts.empty() ? options.channels : static_cast<double>(counts.size());
  const auto last_channel = static_cast<int64_t>(channels) - 1;
  std::vector<const WeightedLine*> unseen;
  const auto& lines = matcher.lines();
  for (size_t li = 0; li < lines.size(); ++li) {
    const WeightedLine& w = lines[li];
    if (used_line[li] || w.line.nuclide.empty() || w.line.kind != LineKind::gamma ||
        w.relative < MIN_STRONG_LINE_FRACTION ||
        (w.line.energy_kev < lowest_kev && w.line.energy_kev < LOW_ENERGY_KEV))
      continue;
    const Calibration& c = result.calibration;
    const auto at = line_channel(c, w.line.energy_kev, -0.5, channels - 0.5);
    // A peak of the list within the matching's tolerance shows the line, though the fit's tighter
    // tolerance left it unmatched.
    const bool peak_near = std::any_of(peaks.begin(), peaks.end(), [&](const CalibrationPeak& p) {
      const double fwhm_kev = std::fabs(c.gain(p.channel)) * p.fwhm_ch;
      return std::fabs(c.energy(p.channel) - w.line.energy_kev) <=
             std::max(options.tolerance_fwhm * fwhm_kev, options.min_tolerance_kev);
    });
    if (peak_near) continue;
    if (!at) {
      // A fit through as many lines as it has coefficients tests nothing: such a solution must
      // also keep the strong lines above its lowest one inside the spectrum.
      if (!free_fit && c.energy(channels - 0.5) < w.line.energy_kev) unseen.push_back(&w);
      continue;
    }
    if (counts.empty()) {
      unseen.push_back(&w);
      continue;
    }
    const double gain = std::fabs(c.gain(*at));
    const double fwhm = gain > 0 ? k * std::sqrt(w.line.energy_kev) / gain : 0.0;
    const double half = std::max(1.0, std::isfinite(fwhm) ? fwhm : 1.0);
    // The line's window and a continuum window as wide on each side, cut at the spectrum's ends
    // (one side alone sets the continuum where the other falls outside).
    const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(*at - half)));
    const int64_t last = std::min(last_channel, static_cast<int64_t>(std::floor(*at + half)));
    if (last < first) continue;
    const int64_t width = last - first + 1;
    const auto sum = [&](int64_t from, int64_t to) {
      double total = 0;
      for (int64_t ch = std::max<int64_t>(from, 0); ch <= std::min(to, last_channel); ++ch)
        total += counts[static_cast<size_t>(ch)];
      return total;
    };
    const int64_t below = std::min(width, first);
    const int64_t above = std::min(width, last_channel - last);
    const double gross = sum(first, last);
    double continuum = 0;
    double continuum_variance = 0;
    const auto w_line = static_cast<double>(width);
    if (below > 0 && above > 0) {
      const double l = sum(first - below, first - 1);
      const double r = sum(last + 1, last + above);
      const double lb = w_line / (2.0 * static_cast<double>(below));
      const double ra = w_line / (2.0 * static_cast<double>(above));
      continuum = lb * l + ra * r;
      continuum_variance = lb * lb * l + ra * ra * r;
    } else if (below > 0 || above > 0) {
      const double side = below > 0 ? sum(first - below, first - 1) : sum(last + 1, last + above);
      const double scale = w_line / static_cast<double>(below > 0 ? below : above);
      continuum = scale * side;
      continuum_variance = scale * scale * side;
    }
    const double net = gross - continuum;
    const double sigma = std::sqrt(std::max(gross + continuum_variance, 1.0));
    if (!(net >= MIN_SHOWN_SIGMA * sigma)) unseen.push_back(&w);
  }
  return unseen;
}

// Point 4c of the rule: two matched lines of one nuclide within a factor 2 in energy (where a
// detector's efficiency differs little) whose peaks contradict their intensities: the weaker line's
// peak more than MAX_INTENSITY_EXCESS times larger than the stronger one's and the intensities
// predict. Returns (weaker, stronger).
std::optional<std::pair<ReferenceLine, ReferenceLine>> inverted_pair(
    const std::vector<MatchedLine>& matched, const std::vector<CalibrationPeak>& peaks) {
  for (const MatchedLine& weak : matched)
    for (const MatchedLine& strong : matched) {
      const ReferenceLine& w = weak.line;
      const ReferenceLine& s = strong.line;
      if (w.nuclide.empty() || w.nuclide != s.nuclide || !(w.intensity_pct < s.intensity_pct) ||
          !(w.intensity_pct > 0))
        continue;
      const double ratio = w.energy_kev / s.energy_kev;
      if (ratio < 0.5 || ratio > 2.0) continue;
      const double weak_area = peaks[weak.peak].area;
      const double strong_area = peaks[strong.peak].area;
      if (!(strong_area > 0) || !(weak_area > 0)) continue;
      if (weak_area / strong_area > MAX_INTENSITY_EXCESS * w.intensity_pct / s.intensity_pct)
        return std::make_pair(w, s);
    }
  return std::nullopt;
}

}  // namespace

std::string refusal_text(const std::vector<RejectedCalibration>& candidates) {
  std::string text;
  for (size_t i = 0; i < candidates.size() && i < 3; ++i) {
    const RejectedCalibration& r = candidates[i];
    const auto& c = r.calibration.coefficients;
    text += (i ? "; " : "") + std::string("gain ") + number_text(c.size() > 1 ? c[1] : 0.0, 4) +
            " keV/ch, offset " + number_text(c.empty() ? 0.0 : c[0], 4) + " keV, " +
            std::to_string(r.matched) + " lines: " + r.reason;
  }
  return text;
}

namespace {

// Rejects options and inputs no matching can use, before any work is done.
void check_inputs(const std::vector<CalibrationPeak>& peaks,
                  const std::vector<ReferenceLine>& lines, const CalibrationOptions& options) {
  if (options.degree < 1 || options.degree > 2)
    throw CalibrationError("the calibration degree must be 1 or 2");
  if (lines.size() < 2) throw CalibrationError("a calibration needs at least two known lines");
  if (lines.size() > MAX_LINES)
    throw CalibrationError("a calibration takes at most " + std::to_string(MAX_LINES) +
                           " known lines, not " + std::to_string(lines.size()));
  if (peaks.size() < 2)
    throw CalibrationError("the spectrum gave " + std::to_string(peaks.size()) +
                           " peak(s); a calibration needs at least two");
}

// A two-point proposal and the score of its first matching.
struct Proposal {
  double score = 0;
  double rms_kev = 0;
  Calibration calibration;
};

// The best score of each distinct matching seen so far: only the best MAX_TRIED of them can be
// tried, so a proposal that cannot reach the last of those may be given up part way.
class BestScores {
 public:
  void note(std::vector<std::pair<size_t, size_t>> key, double score) {
    auto [it, inserted] = best_of_key_.emplace(std::move(key), score);
    if (!inserted) {
      if (!(score > it->second)) return;
      scores_.erase(scores_.find(it->second));
      it->second = score;
    }
    scores_.insert(score);
  }
  // The score below which a proposal would sort after all of them; the margin covers the
  // rounding of the running sums.
  double abandon_below() const {
    if (scores_.size() < MAX_TRIED) return -std::numeric_limits<double>::infinity();
    const double t = *std::prev(scores_.end(), static_cast<std::ptrdiff_t>(MAX_TRIED));
    return t - 1e-9 * (1.0 + std::fabs(t));
  }

 private:
  std::map<std::vector<std::pair<size_t, size_t>>, double> best_of_key_;
  std::multiset<double> scores_;
};

// Every straight line through two strong peaks and two strong lines that matches at least two
// lines, best first (ties: the lower rms, then the first proposed), so the refinement tries the
// likeliest first.
std::vector<Proposal> propose(const Matcher& matcher, const std::vector<CalibrationPeak>& peaks,
                              const std::vector<ReferenceLine>& lines,
                              const CalibrationOptions& options) {
  const std::vector<WeightedLine>& weighted = matcher.lines();
  double highest = 0;
  for (const ReferenceLine& l : lines) highest = std::max(highest, l.energy_kev);
  const double offset_limit = std::max(30.0, 0.05 * highest);

  const auto top_peaks = strongest_indices(
      peaks.size(), options.strongest_peaks,
      [&](size_t a, size_t b) { return peaks[a].significance > peaks[b].significance; });
  std::vector<size_t> top_lines(weighted.size());
  std::iota(top_lines.begin(), top_lines.end(), size_t{0});
  if (top_lines.size() > options.strongest_lines) top_lines.resize(options.strongest_lines);

  std::vector<Proposal> proposals;
  BestScores best;
  for (size_t i = 0; i < top_peaks.size(); ++i)
    for (size_t j = 0; j < top_peaks.size(); ++j) {
      const CalibrationPeak& lo = peaks[top_peaks[i]];
      const CalibrationPeak& hi = peaks[top_peaks[j]];
      if (!(lo.channel < hi.channel)) continue;
      for (size_t a = 0; a < top_lines.size(); ++a)
        for (size_t b = 0; b < top_lines.size(); ++b) {
          const double ea = weighted[top_lines[a]].line.energy_kev;
          const double eb = weighted[top_lines[b]].line.energy_kev;
          if (!(ea < eb)) continue;
          const double gain = (eb - ea) / (hi.channel - lo.channel);
          const double offset = ea - gain * lo.channel;
          if (!(gain > 0.0) || std::fabs(offset) > offset_limit ||
              gain * options.channels < MIN_FULL_SCALE_KEV)
            continue;
          Calibration c{{offset, gain}, {}};
          const Matching m =
              matcher.match(c, std::numeric_limits<double>::infinity(), best.abandon_below());
          if (m.abandoned || m.assignments.size() < 2) continue;
          proposals.push_back({m.score, m.rms_kev, std::move(c)});
          best.note(assignment_key(m), m.score);
        }
    }
  std::stable_sort(proposals.begin(), proposals.end(), [](const Proposal& a, const Proposal& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.rms_kev < b.rms_kev;
  });
  return proposals;
}

// A refined proposal written out as a result, with its largest residual in FWHM, which the
// checks need and the result does not keep.
struct Candidate {
  CalibrationResult result;
  double worst_fwhm = 0;
};

// Turns a refinement into the result the caller sees: the matched lines with their residuals,
// the gains, the unmatched lines.
Candidate candidate_from(const Refined& refined, const std::vector<WeightedLine>& weighted,
                         const std::vector<CalibrationPeak>& peaks,
                         const CalibrationOptions& options) {
  Candidate out;
  CalibrationResult& result = out.result;
  result.fit = refined.fit;
  result.degree = refined.degree;
  if (options.degree == 2 && result.degree == 1)
    result.notes.push_back("degree 2 needs three matched lines; fitted a straight line");
  result.calibration = refined.calibration;
  result.score = refined.matching.score;
  const Calibration& current = result.calibration;
  double squares = 0;
  size_t judged = 0;
  for (const Assignment& a : refined.matching.assignments) {
    MatchedLine m;
    m.line = weighted[a.line].line;
    m.energy_kev = a.energy_kev;
    m.peak = a.peak;
    m.channel = peaks[a.peak].channel;
    m.fitted_kev = current.energy(m.channel);
    m.residual_kev = m.fitted_kev - m.energy_kev;
    m.fwhm_kev = std::fabs(current.gain(m.channel)) * peaks[a.peak].fwhm_ch;
    if (m.fwhm_kev > 0 && std::isfinite(m.fwhm_kev)) {
      const double r = std::fabs(m.residual_kev) / m.fwhm_kev;
      squares += r * r;
      out.worst_fwhm = std::max(out.worst_fwhm, r);
      ++judged;
    }
    result.matched.push_back(m);
  }
  std::sort(result.matched.begin(), result.matched.end(),
            [](const MatchedLine& a, const MatchedLine& b) { return a.energy_kev < b.energy_kev; });
  const auto [low, high] = std::minmax_element(
      result.matched.begin(), result.matched.end(),
      [](const MatchedLine& a, const MatchedLine& b) { return a.channel < b.channel; });
  result.gain_from_ch = low->channel;
  result.gain_to_ch = high->channel;
  result.gain_kev_per_ch = mean_gain(current, result.gain_from_ch, result.gain_to_ch);
  double sum_ec = 0;
  double sum_cc = 0;
  for (const MatchedLine& m : result.matched) {
    sum_ec += m.energy_kev * m.channel;
    sum_cc += m.channel * m.channel;
  }
  result.gain_through_origin_kev_per_ch = sum_cc > 0 ? sum_ec / sum_cc : std::nan("");
  result.rms_residual_fwhm = judged > 0 ? std::sqrt(squares / static_cast<double>(judged)) : 0;
  for (size_t li = 0; li < weighted.size(); ++li)
    if (!refined.matching.used_line[li]) result.unmatched.push_back(weighted[li].line);
  std::sort(
      result.unmatched.begin(), result.unmatched.end(),
      [](const ReferenceLine& a, const ReferenceLine& b) { return a.energy_kev < b.energy_kev; });
  return out;
}

// Point 4 of the rule: why a candidate is refused (inverted intensities, large residuals, strong
// lines the spectrum does not show), or empty when it passes.
std::string refusal_reason(const Candidate& candidate, const Matcher& matcher,
                           const std::vector<bool>& used_line,
                           const std::vector<CalibrationPeak>& peaks,
                           const CalibrationOptions& options, std::span<const double> counts) {
  const CalibrationResult& result = candidate.result;
  if (const auto inverted = inverted_pair(result.matched, peaks))
    return inverted->first.nuclide + " " + number_text(inverted->first.energy_kev, 5) +
           " keV has a peak far stronger than its " + number_text(inverted->second.energy_kev, 5) +
           " keV line allows";
  if (result.rms_residual_fwhm > MAX_RMS_RESIDUAL_FWHM || candidate.worst_fwhm > MAX_RESIDUAL_FWHM)
    return "residuals of " + number_text(result.rms_residual_fwhm, 2) + " FWHM (rms), " +
           number_text(candidate.worst_fwhm, 2) + " FWHM (largest)";
  const auto unseen = unseen_strong_lines(matcher, result, used_line, options, counts,
                                          result.fit.degrees_of_freedom > 0, peaks);
  if (unseen.empty()) return {};
  const ReferenceLine& l = unseen.front()->line;
  const auto at = line_channel(result.calibration, l.energy_kev, -0.5, options.channels - 0.5);
  std::string reason =
      "puts " + l.nuclide + " " + number_text(l.energy_kev, 5) + " keV " +
      (at ? "at channel " + number_text(*at, 4) + ", where the spectrum shows no line"
          : std::string("beyond the spectrum's end"));
  if (unseen.size() > 1) reason += " (and " + std::to_string(unseen.size() - 1) + " more)";
  return reason;
}

}  // namespace

CalibrationResult match_calibration(morvex::Library& lib, const std::vector<CalibrationPeak>& peaks,
                                    const std::vector<ReferenceLine>& lines,
                                    const CalibrationOptions& options,
                                    std::span<const double> counts) {
  check_inputs(peaks, lines, options);
  const std::vector<WeightedLine> weighted = weigh(lines);
  const Matcher matcher(peaks, weighted, options);
  const std::vector<Proposal> proposals = propose(matcher, peaks, lines, options);
  if (proposals.empty())
    throw CalibrationError("no gain puts two of the " + std::to_string(lines.size()) +
                           " known lines on peaks of the spectrum (" +
                           std::to_string(peaks.size()) + " peaks)");

  std::vector<RejectedCalibration> rejected;
  std::set<std::vector<std::pair<size_t, size_t>>> tried;
  for (const Proposal& proposal : proposals) {
    if (tried.size() >= MAX_TRIED) break;
    Matching start = matcher.match(proposal.calibration);
    if (!tried.insert(assignment_key(start)).second) continue;
    const Refined refined =
        refine(lib, matcher, peaks, options, proposal.calibration, std::move(start));
    Candidate candidate = candidate_from(refined, weighted, peaks, options);
    const std::string reason =
        refusal_reason(candidate, matcher, refined.matching.used_line, peaks, options, counts);
    CalibrationResult& result = candidate.result;
    if (reason.empty()) {
      result.rejected = std::move(rejected);
      return result;
    }
    rejected.push_back({result.calibration, result.matched.size(), result.score,
                        result.rms_residual_fwhm, reason});
  }
  throw CalibrationRefused(
      "no calibration passes the checks; best candidates: " + refusal_text(rejected), rejected);
}

}  // namespace morvex::analysis
