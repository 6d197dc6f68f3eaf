/*
 * Turns measured calibration sources into efficiency points and fits ln(efficiency) as a
 * polynomial in ln(E / E0). efficiency_points checks a source, has its line groups measured and
 * keeps the parts of each point's uncertainty separate, because log_points later needs to know
 * which parts are shared between points. fit_once then sets the energy range, builds the
 * covariance, fits a range of degrees and stores the one with the best criterion. fit_efficiency
 * repeats that whole fit while single outliers can be shown to spoil it. Faults in a source or in
 * the fit's input throw EfficiencyError, while a line that cannot be measured leaves a note and is
 * skipped.
 */
#include "morvexcalc_analysis/efficiency.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "morvexcalc_analysis/decay.hpp"
#include "morvexcalc_analysis/polynomial_fit.hpp"

namespace morvex::analysis {

namespace {

// An exponent of 0 gives 1 even for x = 0, which the constant column of the design needs at the
// reference energy, where ln(E / E0) is 0.
double power_of(double x, int i) noexcept {
  double p = 1.0;
  for (int k = 0; k < i; ++k) p *= x;
  return p;
}

std::string kev_text(double e) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f keV", e);
  return text;
}

// One fitted degree. The covariance is the unscaled one, taken from the points' stated
// uncertainties; store_fit applies the scatter.
struct Solution {
  Eigen::VectorXd coefficients;
  Eigen::MatrixXd covariance;
  double chi2 = 0.0;
};

// Generalised least squares through the whitened system: with V = L L', minimises
// |L^-1 (y - A a)|^2 by Householder QR, and (R' R)^-1 is the covariance.
Solution solve(const Eigen::MatrixXd& design, const Eigen::VectorXd& y,
               const Eigen::LLT<Eigen::MatrixXd>& cholesky) {
  // Whitening gives the scaled residuals unit covariance, so chi2 is simply their squared length.
  // For independent points it divides a row by its sigma: a residual of 0.04 with sigma 0.02
  // becomes 2 and adds 4 to chi2.
  const Eigen::MatrixXd a = cholesky.matrixL().solve(design);
  const Eigen::VectorXd b = cholesky.matrixL().solve(y);
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
  Solution s;
  s.coefficients = qr.solve(b);
  s.chi2 = (a * s.coefficients - b).squaredNorm();
  s.covariance =
      (a.transpose() * a).ldlt().solve(Eigen::MatrixXd::Identity(design.cols(), design.cols()));
  return s;
}

}  // namespace

// The match is exact, so a name must be spelt as in the table, with the element, a hyphen and the
// mass number. The result only marks a point; whether it leaves the fit is decided by
// exclude_summing.
bool sums_in_coincidence(std::string_view nuclide) {
  // Every nuclide here feeds its daughter's levels through cascades of two or more photons.
  static constexpr std::array<std::string_view, 18> cascades = {
      "Co-60",  "Eu-152", "Eu-154", "Ba-133", "Y-88",  "Cs-134", "Na-22", "Co-56",   "Co-58",
      "Sb-125", "Bi-214", "Tl-208", "Ac-228", "Se-75", "Ir-192", "I-131", "Ag-110m", "Bi-207"};
  return std::find(cascades.begin(), cascades.end(), nuclide) != cascades.end();
}

// Problems that spoil the whole source throw before anything is measured. Problems of a single
// group add a note and move on, so the result may hold fewer points than the nuclide has groups,
// or none at all.
std::vector<EfficiencyPoint> efficiency_points(const CalibrationSource& source,
                                               const PeakList& list,
                                               const io::SpectrumRecord& record,
                                               const LineLibrary& library,
                                               std::vector<std::string>& notes,
                                               const BackgroundMatch* background) {
  const LibraryNuclide* nuclide = library.find(source.nuclide);
  if (nuclide == nullptr)
    throw EfficiencyError(source.name + ": the line library holds no nuclide '" + source.nuclide +
                          "'");
  if (list.calibration.empty())
    throw EfficiencyError(source.name + ": the spectrum has no energy calibration");
  if (!(source.activity_bq > 0) || !std::isfinite(source.activity_bq))
    throw EfficiencyError(source.name + ": the certified activity must be a positive number");
  if (!(source.live_time_s > 0) || !std::isfinite(source.live_time_s))
    throw EfficiencyError(source.name + ": the measurement has no live time");
  // The energies of the first and last channel bound the search, so lines outside the spectrum
  // form no group and leave no note.
  const double e_lo = polynomial_value(list.calibration, 0.0);
  const double e_hi =
      polynomial_value(list.calibration, static_cast<double>(list.input_channels - 1));
  const auto fwhm = detector_fwhm_kev(list, record);
  const std::vector<LineGroup> groups = line_groups(*nuclide, fwhm, e_lo, e_hi);

  // The certified activity holds at the reference time, so it is carried to the start of the count
  // and then averaged over the count. The real time is used here, as the source decays during dead
  // time too.
  const DecayCorrection decay =
      decay_correction(nuclide->half_life_s, nuclide->half_life_sigma_s,
                       seconds_between(source.reference, source.start), source.real_time_s);
  if (!decay.half_life_sigma_known)
    notes.push_back(source.name + ": the line library gives no half-life uncertainty for " +
                    nuclide->name + "; the decay part of the budget is left out");
  // A missing certificate uncertainty counts as 0 and is noted, because a NaN here would make
  // every sigma of the source NaN and points_in_fit would refuse them.
  const double certificate =
      std::isfinite(source.activity_relative_sigma) ? source.activity_relative_sigma : 0.0;
  if (!std::isfinite(source.activity_relative_sigma))
    notes.push_back(source.name + ": no certificate uncertainty given; taken as 0");

  std::vector<EfficiencyPoint> points;
  for (const GroupMeasurement& m : measure_groups(groups, list, record, fwhm, background)) {
    const LineGroup& group = m.group;
    if (!m.area) {
      notes.push_back(source.name + ": " + nuclide->name + " " + kev_text(group.energy_kev) + ": " +
                      m.not_measured);
      continue;
    }
    EfficiencyPoint p;
    // Without matched rows the area came from summing a window rather than from a found peak, and
    // it must then pass a significance test of its own.
    p.window_area = m.rows.empty();
    p.counts = m.area->counts;
    p.counts_sigma = m.area->sigma_counts;
    p.fitted_area = m.area->fitted;
    // A window holds some net counts even where there is no line, so noise has to be kept out of
    // the curve. The negated comparison also drops an area whose counts or sigma are NaN.
    if (p.window_area && !(p.counts >= MIN_WINDOW_SIGNIFICANCE * p.counts_sigma)) {
      notes.push_back(source.name + ": " + nuclide->name + " " + kev_text(group.energy_kev) +
                      ": no peak found, and its window holds no significant counts");
      continue;
    }
    p.source = source.name;
    p.nuclide = nuclide->name;
    p.energy_kev = group.energy_kev;
    p.line_energies_kev = group.line_energies_kev;
    p.emission_probability = group.emission_probability;
    // Row areas skip the significance test, so this check keeps zero and negative counts away from
    // the division below and from the logarithm in the fit.
    if (!(p.counts > 0) || !std::isfinite(p.counts_sigma)) {
      notes.push_back(source.name + ": " + nuclide->name + " " + kev_text(group.energy_kev) +
                      ": no counts above the background");
      continue;
    }
    p.decay_factor = decay.to_start * decay.during_count;
    p.activity_at_start_bq = source.activity_bq * decay.to_start;
    // Counts divided by the photons emitted during the live time. For example, 8500 counts in 1000
    // s from 1000 Bq with an emission probability of 0.85 and no decay give 8500 / 850000 = 0.01.
    p.efficiency = p.counts / (source.live_time_s * p.emission_probability * source.activity_bq *
                               p.decay_factor);
    p.counting_relative = p.counts_sigma / p.counts;
    p.emission_relative =
        std::isfinite(group.emission_relative_sigma) ? group.emission_relative_sigma : 0.0;
    if (!std::isfinite(group.emission_relative_sigma))
      notes.push_back(source.name + ": " + nuclide->name + " " + kev_text(group.energy_kev) +
                      ": the line library gives no emission uncertainty; left out of the budget");
    // The same value goes to all points of the source. log_points multiplies it pairwise to
    // correlate them, so it must not be folded into the counting part.
    p.certificate_relative = certificate;
    p.decay_relative = decay.relative_sigma;
    // The four parts are independent within one point and add in quadrature: 3 % and 4 % alone
    // would give 5 %.
    const double relative = std::sqrt(
        p.counting_relative * p.counting_relative + p.emission_relative * p.emission_relative +
        p.certificate_relative * p.certificate_relative + p.decay_relative * p.decay_relative);
    p.sigma = p.efficiency * relative;
    p.coincidence_summing = sums_in_coincidence(nuclide->name);
    points.push_back(std::move(p));
  }
  return points;
}

// Both ends are included, and they come from the fitted points alone. efficiency() does not check
// the range itself, so a caller who wants no extrapolation asks here first.
bool EfficiencyCurve::covers(double energy_kev) const noexcept {
  return energy_kev >= energy_min_kev && energy_kev <= energy_max_kev;
}

// Evaluates the polynomial by Horner's rule from the highest coefficient down. With coefficients
// -4 and -0.9 at twice the reference energy, ln eps is -4 - 0.9 * 0.693 = -4.624 and the
// efficiency 0.0098.
double EfficiencyCurve::efficiency(double energy_kev) const noexcept {
  const double x = std::log(energy_kev / reference_energy_kev);
  double ln_eps = 0.0;
  for (size_t i = coefficients.size(); i-- > 0;) ln_eps = ln_eps * x + coefficients[i];
  return std::exp(ln_eps);
}

// Two efficiencies read from one curve share its coefficients and are therefore correlated. This
// is the product of both power vectors with the coefficient covariance, and as it concerns ln eps
// it is a relative covariance. The scatter scale is already in it and must not be applied again.
double EfficiencyCurve::ln_covariance(double energy_a_kev, double energy_b_kev) const noexcept {
  const double xa = std::log(energy_a_kev / reference_energy_kev);
  const double xb = std::log(energy_b_kev / reference_energy_kev);
  double sum = 0.0;
  for (size_t i = 0; i < coefficients.size(); ++i)
    for (size_t j = 0; j < coefficients.size(); ++j)
      sum +=
          power_of(xa, static_cast<int>(i)) * covariance[i][j] * power_of(xb, static_cast<int>(j));
  return sum;
}

// The variance of ln eps is the squared relative uncertainty to first order. Rounding can push a
// tiny variance below 0, hence the floor before the root.
double EfficiencyCurve::relative_sigma(double energy_kev) const noexcept {
  return std::sqrt(std::fmax(0.0, ln_covariance(energy_kev, energy_kev)));
}

namespace {

// Checks every point and marks the ones the fit uses; returns their indices, so a bad point fails
// the whole fit rather than dropping out unnoticed.
std::vector<size_t> points_in_fit(std::vector<EfficiencyPoint>& points,
                                  const EfficiencyFitOptions& options) {
  std::vector<size_t> used;
  for (size_t i = 0; i < points.size(); ++i) {
    EfficiencyPoint& p = points[i];
    // Points left out of the fit are checked as well, since fit_once later takes the logarithm of
    // their efficiency and divides by their relative sigma for the residual.
    if (!(p.efficiency > 0) || !std::isfinite(p.efficiency) || !(p.sigma > 0) ||
        !std::isfinite(p.sigma) || !(p.energy_kev > 0) || !std::isfinite(p.energy_kev))
      throw EfficiencyError("an efficiency point at " + kev_text(p.energy_kev) +
                            " is not a positive number with a positive uncertainty");
    // The flag is set afresh on each fit, while outlier is an input that fit_efficiency sets on
    // its trial copy.
    p.in_fit = !(options.exclude_summing && p.coincidence_summing) && !p.outlier;
    if (p.in_fit) used.push_back(i);
  }
  if (used.empty()) throw EfficiencyError("no efficiency point to fit a curve to");
  return used;
}

// The curve's energy range and its reference energy (the geometric mean of the fitted points),
// which keeps the powers of ln(E / E0) well scaled.
void set_energy_range(EfficiencyCurve& curve, const std::vector<EfficiencyPoint>& points,
                      const std::vector<size_t>& used) {
  double log_sum = 0.0;
  // The infinite starting values give way to the first point. Excluded points do not widen the
  // range, so covers() speaks for fitted energies alone.
  curve.energy_min_kev = std::numeric_limits<double>::infinity();
  curve.energy_max_kev = -std::numeric_limits<double>::infinity();
  for (size_t i : used) {
    log_sum += std::log(points[i].energy_kev);
    curve.energy_min_kev = std::fmin(curve.energy_min_kev, points[i].energy_kev);
    curve.energy_max_kev = std::fmax(curve.energy_max_kev, points[i].energy_kev);
  }
  // Points at 100 and 1000 keV give 316 keV, so the logarithms run from -1.15 to 1.15 instead of
  // from 4.6 to 6.9.
  curve.reference_energy_kev = std::exp(log_sum / static_cast<double>(used.size()));
}

// The fitted points in log space: ln eps, ln(E / E0) and the covariance of ln eps.
struct LogPoints {
  Eigen::VectorXd y;
  Eigen::VectorXd x;
  Eigen::MatrixXd v;
};

// ln eps and its covariance: independent counting and emission parts, the certificate shared
// by a source's points and the half-life by a nuclide's.
LogPoints log_points(const std::vector<EfficiencyPoint>& points, const std::vector<size_t>& used,
                     double reference_energy_kev) {
  const auto n = static_cast<Eigen::Index>(used.size());
  LogPoints lp{Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::MatrixXd::Zero(n, n)};
  for (Eigen::Index a = 0; a < n; ++a) {
    const EfficiencyPoint& p = points[used[static_cast<size_t>(a)]];
    lp.y(a) = std::log(p.efficiency);
    lp.x(a) = std::log(p.energy_kev / reference_energy_kev);
    for (Eigen::Index b = 0; b < n; ++b) {
      const EfficiencyPoint& q = points[used[static_cast<size_t>(b)]];
      double c = 0.0;
      if (a == b)
        c += p.counting_relative * p.counting_relative + p.emission_relative * p.emission_relative;
      // Shared parts fill the off-diagonal terms. Two points of one source with 1 % counting and 2
      // % certificate uncertainty get 0.0005 on the diagonal and 0.0004 between them, so a wrong
      // certificate shifts them together instead of averaging out.
      if (p.source == q.source) c += p.certificate_relative * q.certificate_relative;
      // The half-life is tied to the nuclide and not to the source, so two sources of the same
      // nuclide are correlated here too.
      if (p.nuclide == q.nuclide) c += p.decay_relative * q.decay_relative;
      lp.v(a, b) = c;
    }
  }
  return lp;
}

// The degrees to try, lowest and highest: distinct energies bound the degree as much as the
// number of points does.
std::pair<int, int> degree_range(const std::vector<EfficiencyPoint>& points,
                                 const std::vector<size_t>& used,
                                 const EfficiencyFitOptions& options) {
  std::vector<double> energies;
  for (size_t i : used) energies.push_back(points[i].energy_kev);
  // unique drops neighbouring duplicates alone, so the energies are sorted first. The same line
  // measured with two sources counts as one energy.
  std::sort(energies.begin(), energies.end());
  const auto distinct =
      static_cast<int>(std::unique(energies.begin(), energies.end()) - energies.begin());
  const int n = static_cast<int>(used.size());
  // A line at least where two energies allow it; further terms only while two degrees of
  // freedom remain for the criterion to judge them by.
  const int lowest = std::min(options.max_degree, distinct >= 2 ? 1 : 0);
  // Six points at six energies with max_degree 4 allow min(4, 5, 3) = 3, a cubic with two degrees
  // of freedom left. With three points the last term is 0 and the range shrinks to the straight
  // line.
  const int highest = std::max(lowest, std::min({options.max_degree, distinct - 1, n - 3}));
  return {lowest, highest};
}

// The polynomial of each degree in the range, fitted by generalised least squares.
std::vector<Solution> fit_degrees(const LogPoints& lp, const Eigen::LLT<Eigen::MatrixXd>& cholesky,
                                  int lowest, int highest) {
  const Eigen::Index n = lp.x.size();
  std::vector<Solution> fits;
  // The degrees are fitted in rising order without gaps, so entry f belongs to degree lowest + f;
  // best_degree_of and fit_once both count on that.
  for (int d = lowest; d <= highest; ++d) {
    const int k = d + 1;
    Eigen::MatrixXd design(n, k);
    for (Eigen::Index a = 0; a < n; ++a)
      for (int i = 0; i < k; ++i) design(a, i) = power_of(lp.x(a), i);
    fits.push_back(solve(design, lp.y, cholesky));
  }
  return fits;
}

// Records each degree's small-sample corrected AIC in the curve and returns the degree with the
// lowest, the first on a tie, so an extra term must earn its place.
int best_degree_of(EfficiencyCurve& curve, const std::vector<Solution>& fits, int lowest,
                   Eigen::Index n) {
  // The slots are indexed by degree, and a degree that was not tried keeps NaN.
  curve.criterion.assign(static_cast<size_t>(MAX_EFFICIENCY_DEGREE + 1),
                         std::numeric_limits<double>::quiet_NaN());
  int best_degree = -1;
  double best_criterion = std::numeric_limits<double>::infinity();
  for (size_t f = 0; f < fits.size(); ++f) {
    const int d = lowest + static_cast<int>(f);
    const int k = d + 1;
    const double nk = static_cast<double>(n - k - 1);
    const double chi2 = fits[f].chi2;
    // For 8 points a line pays 4 + 12 / 5 = 6.4 and a parabola 6 + 24 / 4 = 12, so the parabola
    // must lower chi2 by more than 5.6. The uncorrected form is met only when a single degree is
    // tried, so the two forms are not compared with each other.
    const double criterion = nk > 0 ? chi2 + 2.0 * k + 2.0 * k * (k + 1) / nk : chi2 + 2.0 * k;
    curve.criterion[static_cast<size_t>(d)] = criterion;
    // The first degree is taken whatever its criterion, so the returned degree has an entry in
    // fits.
    if (best_degree < 0 || criterion < best_criterion) {
      best_degree = d;
      best_criterion = criterion;
    }
  }
  return best_degree;
}

// Stores the chosen fit in the curve, its covariance scaled up by the scatter per degree of
// freedom where the points scatter more than their uncertainties say.
void store_fit(EfficiencyCurve& curve, const Solution& best, int best_degree, Eigen::Index n) {
  curve.degree = best_degree;
  curve.chi2 = best.chi2;
  curve.degrees_of_freedom = static_cast<int>(n) - (best_degree + 1);
  // Uncertainties grow with the scatter but are not shrunk by good agreement. A chi2 of 12 over 4
  // degrees of freedom gives a scale of 3 and sigmas 1.73 times larger, while a chi2 of 3 changes
  // nothing.
  if (curve.degrees_of_freedom > 0 && curve.chi2 > curve.degrees_of_freedom)
    curve.scale = curve.chi2 / curve.degrees_of_freedom;
  const auto k = static_cast<size_t>(best_degree + 1);
  curve.coefficients.resize(k);
  curve.covariance.assign(k, std::vector<double>(k, 0.0));
  for (size_t i = 0; i < k; ++i) {
    curve.coefficients[i] = best.coefficients(static_cast<Eigen::Index>(i));
    for (size_t j = 0; j < k; ++j)
      curve.covariance[i][j] =
          curve.scale * best.covariance(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  }
}

// Runs one complete fit on its own copy of the points, which ends up in the curve. The order
// matters: the range supplies the reference energy for the logarithms, and the coefficients must
// be stored before the residuals can be read from the curve.
EfficiencyCurve fit_once(std::vector<EfficiencyPoint> points, const EfficiencyFitOptions& options) {
  if (options.max_degree < 0 || options.max_degree > MAX_EFFICIENCY_DEGREE)
    throw EfficiencyError("the degree of the efficiency curve must lie in 0.." +
                          std::to_string(MAX_EFFICIENCY_DEGREE));
  const std::vector<size_t> used = points_in_fit(points, options);
  const auto n = static_cast<Eigen::Index>(used.size());

  EfficiencyCurve curve;
  set_energy_range(curve, points, used);
  const LogPoints lp = log_points(points, used, curve.reference_energy_kev);
  // The covariance does not depend on the degree, so one factorisation serves all fits. It fails
  // when points are tied so closely by their shared parts that the matrix is singular.
  const Eigen::LLT<Eigen::MatrixXd> cholesky(lp.v);
  if (cholesky.info() != Eigen::Success)
    throw EfficiencyError("the efficiency points' covariance is not positive definite");

  const auto [lowest, highest] = degree_range(points, used, options);
  const std::vector<Solution> fits = fit_degrees(lp, cholesky, lowest, highest);
  const int best_degree = best_degree_of(curve, fits, lowest, n);
  store_fit(curve, fits[static_cast<size_t>(best_degree - lowest)], best_degree, n);
  // Residuals are given to excluded points too, in units of their own total sigma. A point 5 %
  // above the curve with a sigma of 2 % gets ln(1.05) / 0.02 = 2.4.
  for (EfficiencyPoint& p : points) {
    const double relative = p.sigma / p.efficiency;
    p.residual = (std::log(p.efficiency) - std::log(curve.efficiency(p.energy_kev))) / relative;
  }
  curve.points = std::move(points);
  return curve;
}

}  // namespace

EfficiencyCurve fit_efficiency(std::vector<EfficiencyPoint> points,
                               const EfficiencyFitOptions& options) {
  EfficiencyCurve curve = fit_once(std::move(points), options);
  if (!options.reject_outliers) return curve;
  size_t in_fit = 0;
  for (const EfficiencyPoint& p : curve.points) in_fit += p.in_fit ? 1 : 0;
  // At most a quarter of the fitted points may go, rounded down, and the loop stops once three are
  // left: 10 points can lose 2, and 3 points none.
  const size_t most = in_fit / 4;
  for (size_t removed = 0; removed < most && in_fit - removed > 3; ++removed) {
    EfficiencyPoint* worst = nullptr;
    for (EfficiencyPoint& p : curve.points)
      if (p.in_fit && std::isfinite(p.residual) &&
          (worst == nullptr || std::fabs(p.residual) > std::fabs(worst->residual)))
        worst = &p;
    if (worst == nullptr || !(std::fabs(worst->residual) > OUTLIER_SIGMAS)) break;
    // A point is an outlier when the others agree without it: the scatter per degree of freedom
    // must at least halve. Points that scatter all alike (a detector whose peak areas are off
    // line by line) keep the curve that follows them.
    std::vector<EfficiencyPoint> trial = curve.points;
    // The pointer refers to the current curve's points, so it is turned into an index to mark the
    // same point in the copy. The current curve stays intact in case the trial is refused.
    trial[static_cast<size_t>(worst - curve.points.data())].outlier = true;
    // The refit chooses its degree and energy range anew, so dropping an end point also narrows
    // what the curve covers.
    EfficiencyCurve refit = fit_once(std::move(trial), options);
    const auto per_dof = [](const EfficiencyCurve& c) {
      return c.degrees_of_freedom > 0 ? c.chi2 / c.degrees_of_freedom
                                      : std::numeric_limits<double>::infinity();
    };
    // With 12 over 4 degrees of freedom, or 3.0, the refit must reach 1.5 or less. The first
    // refusal ends the search, and the refused point stays in the fit.
    if (!(per_dof(refit) <= 0.5 * per_dof(curve))) break;
    curve = std::move(refit);
  }
  return curve;
}

}  // namespace morvex::analysis
