#include "morvexcalc_analysis/peak_fit.hpp"

#include <ceres/ceres.h>
#include <glog/logging.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <utility>

#include "line_shape.hpp"

namespace morvex::analysis::fit {

using detail::SIGMA_PER_FWHM;
using detail::SQRT_2PI;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The fit window of a line, in its FWHM: more room on the low side, where the tail is.
constexpr double LOW_WIDTHS = 5.0;
constexpr double HIGH_WIDTHS = 3.0;
// The part of a seed's own region that the window takes in at most, in its FWHM.
constexpr double REGION_REACH = 6.0;
// The relative width prior: no tighter than WIDTH_PRIOR_MIN; where the lines are too few to
// show their scatter about the curve, these.
constexpr double WIDTH_PRIOR_MIN = 0.003;
constexpr double WIDTH_PRIOR_ONE_LINE = 0.10;
constexpr double WIDTH_PRIOR_TWO_LINES = 0.03;
// Calibration lines: a good fit and a width measured to this relative sigma.
constexpr double CALIBRATION_CHI2_MAX = 3.0;
constexpr double CALIBRATION_FWHM_SIGMA_MAX = 0.05;
// A line further from the width curve than this, in its combined sigma, leaves the calibration.
constexpr double CALIBRATION_OUTLIER = 4.0;
// The intrinsic scatter of line widths about a smooth curve, added to each line's sigma.
constexpr double WIDTH_SCATTER = 0.02;
// Lines from which the width curve may be a quadratic in the channel.
constexpr int32_t QUADRATIC_LINES = 6;
// The relative uncertainty of the calibrated tail is taken as at least this (the tail changes
// with energy, and one shared tail stands for all lines).
constexpr double TAIL_PRIOR_FLOOR = 0.05;
// The change of the cost (half the deviance) in a step below which a fit is settled: the
// parameters move by about a hundredth of their sigmas in such a step.
constexpr double SETTLED_COST_CHANGE = 1e-4;
// A step that changes the cost by more than this never ends a fit: the parameters moved by
// 0.05 of their sigmas (sqrt(2 * 1e-3)) or more in it.
constexpr double STOP_COST_CHANGE = 1e-3;
// A fit ends when what is left of its way would change the cost by less than this: the
// parameters are within 0.025 of their sigmas of the optimum.
constexpr double LEFT_COST_CHANGE = 3e-4;
// A line alone in its region whose width scale stands further than this many prior sigmas
// from 1, or whose fit is poor, is fitted again with its own width, kept where its chi2 is
// lower by this squared.
constexpr double WIDTH_OUTLIER = 4.0;
// The bounds of a region's width scale about the curve (or its seeds' widths).
constexpr double WIDTH_SCALE_MIN = 0.5;
constexpr double WIDTH_SCALE_MAX = 2.0;
// A line's own width departs from the curve by at least this many of its own sigmas where its
// counts measure it; where they do not, the likelihood ratio has no width to speak for.
constexpr double WIDTH_MEASURED = 2.0;
// A shoulder stands at least this many FWHM from the lines of its region, and the fit with it
// has a reduced chi2 within this many of its standard deviations (sqrt(2 / dof)) of 1.
constexpr double SHOULDER_DISTANCE = 0.7;
constexpr double SHOULDER_CHI2_DEVIATIONS = 3.0;
// The shared tail's fit may take this many times a region's iterations.
constexpr int32_t SHARED_TAIL_ITERATIONS = 4;
// Bounds of the continuum's logarithm at the region's middle (counts per channel).
constexpr double CONTINUUM_LOG_MIN = -25.0;
constexpr double CONTINUUM_LOG_MAX = 50.0;
// Edge channels at each end of a region from which the continuum's first guess comes.
constexpr int64_t EDGE_CHANNELS = 3;

// Which parameters a region's fit has, and where they sit in its one parameter vector. The
// tail's two come last, so that a fit that shares one tail between regions can hold them apart.
struct Layout {
  int32_t degree = 1;  // of the continuum
  bool step_on = false;
  bool tail_free = false;
  int32_t peaks = 0;
  int32_t width() const { return degree + 1; }
  int32_t step() const { return degree + 2; }
  int32_t first_peak() const { return degree + 2 + (step_on ? 1 : 0); }
  int32_t area(int32_t j) const { return first_peak() + 2 * j; }
  int32_t centroid(int32_t j) const { return first_peak() + 2 * j + 1; }
  int32_t eta() const { return first_peak() + 2 * peaks; }
  int32_t slope() const { return eta() + 1; }
  int32_t size() const { return eta() + (tail_free ? 2 : 0); }
};

struct RegionProblem {
  std::vector<double> x;  // channels
  std::vector<double> n;  // counts
  double mid = 0.0;
  Layout layout;
  bool tail_on = false;  // the tail term is in the model (free or fixed)
  // The tail: its values where it is fixed; where it is free with priors (sigmas > 0), their
  // centres.
  double eta_value = 0.0;
  double slope_value = 1.0;
  double eta_prior_sigma = 0.0;
  double slope_prior_sigma = 0.0;
  std::vector<double> base_fwhm;  // per peak: FWHM = width scale times this
  double prior_sigma = 0.0;       // of the width scale about 1; 0: no prior
  int32_t residuals() const {
    return static_cast<int32_t>(x.size()) + (prior_sigma > 0.0 ? 1 : 0) + (tail_priors() ? 2 : 0);
  }
  bool tail_priors() const { return layout.tail_free && eta_prior_sigma > 0.0; }
};

void model_values(const RegionProblem& p, const double* theta, double* out) {
  const Layout& l = p.layout;
  const double eta = l.tail_free ? theta[l.eta()] : p.eta_value;
  const double slope = l.tail_free ? theta[l.slope()] : p.slope_value;
  const double step = l.step_on ? theta[l.step()] : 0.0;
  for (std::size_t i = 0; i < p.x.size(); ++i) {
    const double d = p.x[i] - p.mid;
    // The continuum is the exponential of a polynomial: positive everywhere, as a Poisson mean
    // must be (a straight continuum could run below zero where channels hold no counts, and
    // the likelihood would not stop it).
    double v = theta[0] + theta[1] * d;
    if (l.degree == 2) v += theta[2] * (d * d);
    out[i] = std::exp(v);
  }
  for (int32_t j = 0; j < l.peaks; ++j) {
    const double fwhm = theta[l.width()] * p.base_fwhm[static_cast<std::size_t>(j)];
    const detail::LineShape line(theta[l.area(j)], theta[l.centroid(j)], fwhm, p.tail_on, eta,
                                 slope, l.step_on, step);
    for (std::size_t i = 0; i < p.x.size(); ++i) out[i] += line.value(p.x[i]);
  }
}

// The Gaussian priors of the width scale (about 1) and of the tail (about the calibration).
template <typename T>
void prior_residuals(const RegionProblem& p, const T* theta, T* out) {
  if (p.prior_sigma > 0.0) *out++ = (theta[p.layout.width()] - 1.0) / p.prior_sigma;
  if (p.tail_priors()) {
    *out++ = (theta[p.layout.eta()] - p.eta_value) / p.eta_prior_sigma;
    *out++ = (theta[p.layout.slope()] - p.slope_value) / p.slope_prior_sigma;
  }
}

// The model of a region and its derivatives in the parameters: jac holds one row of
// layout.size() per channel (row-major).
void model_jacobian(const RegionProblem& p, const double* theta, double* out, double* jac) {
  const Layout& l = p.layout;
  const auto size = static_cast<std::size_t>(l.size());
  const double eta = l.tail_free ? theta[l.eta()] : p.eta_value;
  const double slope = l.tail_free ? theta[l.slope()] : p.slope_value;
  const double step = l.step_on ? theta[l.step()] : 0.0;
  std::fill(jac, jac + size * p.x.size(), 0.0);
  for (std::size_t i = 0; i < p.x.size(); ++i) {
    const double d = p.x[i] - p.mid;
    double v = theta[0] + theta[1] * d;
    if (l.degree == 2) v += theta[2] * (d * d);
    out[i] = std::exp(v);
    double* row = jac + i * size;
    row[0] = out[i];
    row[1] = out[i] * d;
    if (l.degree == 2) row[2] = out[i] * d * d;
  }
  auto col = [](int32_t c) { return static_cast<std::size_t>(c); };
  for (int32_t j = 0; j < l.peaks; ++j) {
    const double base = p.base_fwhm[static_cast<std::size_t>(j)];
    const double fwhm = theta[l.width()] * base;
    const detail::LineShape line(theta[l.area(j)], theta[l.centroid(j)], fwhm, p.tail_on, eta,
                                 slope, l.step_on, step);
    for (std::size_t i = 0; i < p.x.size(); ++i) {
      const detail::LineGradient g = line.at(p.x[i]);
      out[i] += g.value;
      double* row = jac + i * size;
      row[col(l.width())] += g.d_fwhm * base;
      row[col(l.area(j))] = g.d_area;
      row[col(l.centroid(j))] = g.d_centroid;
      if (l.step_on) row[col(l.step())] += g.d_step;
      if (l.tail_free) {
        row[col(l.eta())] += g.d_eta;
        row[col(l.slope())] += g.d_slope;
      }
    }
  }
}

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The residuals of a region's fit, with their derivatives written out: the deviance residuals,
// whose half sum of squares is the negative Poisson log-likelihood up to a constant, plus the
// priors'. shared_tail: the tail's two parameters (the layout's last) come in a second
// parameter block, which the regions of one fit share.
class RegionCost final : public ceres::CostFunction {
 public:
  RegionCost(const RegionProblem& p, bool shared_tail)
      : p_(p), own_(p.layout.size() - (shared_tail ? 2 : 0)) {
    mutable_parameter_block_sizes()->push_back(own_);
    if (shared_tail) mutable_parameter_block_sizes()->push_back(2);
    set_num_residuals(p.residuals());
    theta_.resize(static_cast<std::size_t>(p.layout.size()));
    model_.resize(p.x.size());
    jac_.resize(theta_.size() * p.x.size());
    weight_.resize(p.x.size());
  }

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    const bool shared = parameter_block_sizes().size() == 2;
    at(parameters[0], shared ? parameters[1] : nullptr);
    const bool derivatives =
        jacobians != nullptr && (jacobians[0] != nullptr || (shared && jacobians[1] != nullptr));
    const std::size_t n = p_.x.size();
    for (std::size_t i = 0; i < n; ++i) {
      const detail::DevianceGradient d = detail::deviance_residual_gradient(model_[i], p_.n[i]);
      residuals[i] = d.residual;
      weight_[i] = d.d_mean;
    }
    prior_residuals(p_, theta_.data(), residuals + n);
    if (derivatives) write_jacobians(jacobians, shared);
    return true;
  }

  // The model at the parameters (the solver's answer, most often the point it evaluated last):
  // the region's own, and the shared tail's where the tail is shared.
  const std::vector<double>& model(const double* own, const double* tail = nullptr) const {
    at(own, tail);
    return model_;
  }

  // The Jacobian whose normal matrix is the Fisher information of the Poisson model at the
  // parameters: the model's derivatives over the square root of its mean, and the priors'.
  void information_jacobians(const double* own, const double* tail,
                             std::vector<RowMatrix>& jacobians) const {
    at(own, tail);
    for (std::size_t i = 0; i < p_.x.size(); ++i) {
      weight_[i] = 1.0 / std::sqrt(std::max(model_[i], 1e-12));
    }
    jacobians.clear();
    std::vector<double*> out;
    for (int32_t size : parameter_block_sizes()) jacobians.emplace_back(num_residuals(), size);
    for (RowMatrix& j : jacobians) out.push_back(j.data());
    write_jacobians(out.data(), jacobians.size() == 2);
  }

 private:
  // The model and its derivatives at the parameters, into model_ and jac_. The solver asks for
  // the residuals at a trial step, then, where it takes the step, for them and their
  // derivatives at the same point: both are taken together once per point, each exponential
  // and erfc serving both.
  void at(const double* own, const double* tail) const {
    std::copy(own, own + own_, theta_.begin());
    if (tail != nullptr) std::copy(tail, tail + 2, theta_.begin() + own_);
    if (!(cached_ && theta_ == cached_theta_)) {
      model_jacobian(p_, theta_.data(), model_.data(), jac_.data());
      cached_theta_ = theta_;
      cached_ = true;
    }
  }

  // The channels' rows (the model's derivatives times the residuals' in the model) and the
  // priors' (one parameter each) into the solver's blocks.
  void write_jacobians(double** jacobians, bool shared) const {
    const auto rows = static_cast<std::size_t>(num_residuals());
    const std::size_t n = p_.x.size();
    const std::size_t size = theta_.size();
    const auto own = static_cast<std::size_t>(own_);
    double* first = jacobians[0];
    double* tail = shared ? jacobians[1] : nullptr;
    for (std::size_t r = 0; r < n; ++r) {
      const double* row = jac_.data() + r * size;
      if (first != nullptr) {
        for (std::size_t c = 0; c < own; ++c) first[r * own + c] = row[c] * weight_[r];
      }
      if (tail != nullptr) {
        for (std::size_t c = own; c < size; ++c) tail[r * 2 + c - own] = row[c] * weight_[r];
      }
    }
    if (first != nullptr) std::fill(first + n * own, first + rows * own, 0.0);
    if (tail != nullptr) std::fill(tail + n * 2, tail + rows * 2, 0.0);
    auto put = [&](std::size_t r, int32_t column, double v) {
      const auto c = static_cast<std::size_t>(column);
      if (c < own) {
        if (first != nullptr) first[r * own + c] = v;
      } else if (tail != nullptr) {
        tail[r * 2 + c - own] = v;
      }
    };
    std::size_t r = n;
    const Layout& l = p_.layout;
    if (p_.prior_sigma > 0.0) put(r++, l.width(), 1.0 / p_.prior_sigma);
    if (p_.tail_priors()) {
      put(r++, l.eta(), 1.0 / p_.eta_prior_sigma);
      put(r++, l.slope(), 1.0 / p_.slope_prior_sigma);
    }
  }

  const RegionProblem& p_;
  int32_t own_;
  // Scratch of one evaluation, and the point whose model it holds (a cost is evaluated by one
  // thread at a time).
  mutable std::vector<double> theta_;
  mutable std::vector<double> cached_theta_;
  mutable bool cached_ = false;
  mutable std::vector<double> model_;
  mutable std::vector<double> jac_;
  mutable std::vector<double> weight_;  // derivative of each channel's residual in its model
};

// Below this ratio of the smallest to the largest eigenvalue of the scaled information
// matrix, some combination of the parameters is not measured by the counts.
constexpr double MIN_RECIPROCAL_CONDITION = 1e-10;
constexpr double CHI2_SCALE_DEVIATIONS = 2.0;

struct Solution {
  bool ok = false;
  std::string note;
  std::vector<double> theta;
  std::vector<double> covariance;  // size x size, row-major, scaled
  double chi2 = NOT_FITTED;
  int32_t dof = 0;
  double chi2_reduced = NOT_FITTED;
  int32_t iterations = 0;
  double sigma(int32_t index) const {
    const auto s = static_cast<std::size_t>(std::sqrt(covariance.size()));
    const double v =
        covariance[static_cast<std::size_t>(index) * s + static_cast<std::size_t>(index)];
    return v >= 0.0 ? std::sqrt(v) : NOT_FITTED;
  }
};

// The inverse of an information matrix. Parameters `held` are left out of it (their rows and
// columns of info zero; their variance NaN). Returns why it cannot be had, empty when it can.
std::string invert_information(Eigen::MatrixXd info, const std::vector<int>& held,
                               Eigen::MatrixXd& cov) {
  const auto size = static_cast<int>(info.rows());
  // The information matrix scaled to unit diagonal, so that its condition measures how far the
  // parameters are from being indistinguishable, whatever their units.
  Eigen::VectorXd scale = Eigen::VectorXd::Ones(size);
  for (int i = 0; i < size; ++i) {
    if (info(i, i) > 0.0) scale(i) = 1.0 / std::sqrt(info(i, i));
  }
  for (int h : held) info(h, h) = 1.0;
  const Eigen::MatrixXd scaled = scale.asDiagonal() * info * scale.asDiagonal();
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(scaled, Eigen::EigenvaluesOnly);
  const Eigen::VectorXd& values = eigen.eigenvalues();  // rising
  if (eigen.info() != Eigen::Success ||
      !(values(0) > MIN_RECIPROCAL_CONDITION * values(size - 1))) {
    return "the parameters are not determined (singular covariance)";
  }
  // Positive definite and well conditioned: its Cholesky factor gives the inverse.
  const Eigen::LLT<Eigen::MatrixXd> llt(scaled);
  if (llt.info() != Eigen::Success)
    return "the parameters are not determined (singular covariance)";
  cov = scale.asDiagonal() * llt.solve(Eigen::MatrixXd::Identity(size, size)) * scale.asDiagonal();
  for (int h : held) cov(h, h) = NOT_FITTED;
  return {};
}

ceres::Solver::Options solver_options(const FitOptions& options) {
  ceres::Solver::Options so;
  // The normal equations: a few parameters over tens of channels, where a QR of the Jacobian
  // costs several times more for the same step.
  so.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
  so.max_num_iterations = options.max_iterations;
  so.logging_type = ceres::SILENT;
  so.minimizer_progress_to_stdout = false;
  so.num_threads = 1;
  so.function_tolerance = 1e-6;
  so.parameter_tolerance = 1e-10;
  // A step that raises the cost a little is taken where the model at large predicted it to
  // lower it: the Poisson likelihood's valleys are curved, and the solver reaches the bottom
  // in fewer steps than by shrinking its trust region on each. The answer is the lowest cost
  // seen all the same; a fit these steps do not settle is made again without them (solve), and
  // the shared tail's fit goes without them.
  so.use_nonmonotonic_steps = true;
  return so;
}

// Stops a fit once what is left of the way to the optimum changes its cost (half the deviance:
// the negative log-likelihood) by less than LEFT_COST_CHANGE. Successive changes that shrink
// by a ratio r leave about change * r / (1 - r) still to go; a step's change alone, in a valley
// where the solver creeps (r near 1), would stop it far from the bottom. The solver's own
// criterion is relative to the cost, which grows with the channels and the misfit; what measures
// how far the parameters are from the optimum is the change itself.
class SettledStop final : public ceres::IterationCallback {
 public:
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& it) override {
    if (it.iteration == 0 || !it.step_is_successful) return ceres::SOLVER_CONTINUE;
    const double change = std::abs(it.cost_change);
    const double ratio = previous_ > 0.0 ? change / previous_ : 1.0;
    previous_ = change;
    const bool small = change < STOP_COST_CHANGE;
    const double left = ratio < 1.0 ? change * ratio / (1.0 - ratio) : INF;
    return small && (change < SETTLED_COST_CHANGE || left < LEFT_COST_CHANGE)
               ? ceres::SOLVER_TERMINATE_SUCCESSFULLY
               : ceres::SOLVER_CONTINUE;
  }

 private:
  double previous_ = 0.0;
};

// A fit stopped by the iteration limit whose last steps no longer changed the likelihood (the
// solver creeping along a flat valley in the low counts) has found its optimum all the same.
bool settled(const ceres::Solver::Summary& summary) {
  int32_t quiet = 0;
  for (auto it = summary.iterations.rbegin(); it != summary.iterations.rend() && quiet < 3; ++it) {
    if (!(std::abs(it->cost_change) <= SETTLED_COST_CHANGE)) return false;
    ++quiet;
  }
  return quiet == 3;
}

// The sum of the squares of the priors' residuals: their part of a region's chi2.
double prior_chi2(const RegionProblem& p, const double* theta) {
  std::array<double, 3> priors{};
  prior_residuals(p, theta, priors.data());
  return priors[0] * priors[0] + priors[1] * priors[1] + priors[2] * priors[2];
}

// The Pearson chi2 of the counts about the model, plus the squares of the priors' residuals.
double pearson_chi2(const RegionProblem& p, const double* theta,
                    const std::vector<double>& fitted) {
  double chi2 = prior_chi2(p, theta);
  for (std::size_t i = 0; i < p.x.size(); ++i) {
    const double m = std::max(fitted[i], 1e-12);
    const double n = std::max(p.n[i], 0.0);
    chi2 += (n - m) * (n - m) / m;
  }
  return chi2;
}

Solution solve(const RegionProblem& p, std::vector<double> theta, const std::vector<double>& lower,
               const std::vector<double>& upper, const FitOptions& options) {
  Solution s;
  const int32_t size = p.layout.size();
  // The priors count as measurements: each keeps a parameter from being free.
  s.dof = p.residuals() - size;
  if (s.dof < 1) {
    s.note = "fewer channels than parameters";
    return s;
  }
  // The cost outlives the problem: its model at the answer serves the chi2 and the covariance.
  RegionCost cost(p, false);
  ceres::Problem::Options po;
  po.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(po);
  problem.AddResidualBlock(&cost, nullptr, theta.data());
  for (int32_t i = 0; i < size; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (lower[k] > -INF) problem.SetParameterLowerBound(theta.data(), i, lower[k]);
    if (upper[k] < INF) problem.SetParameterUpperBound(theta.data(), i, upper[k]);
  }
  ceres::Solver::Options so = solver_options(options);
  SettledStop stop;
  so.callbacks.push_back(&stop);
  ceres::Solver::Summary summary;
  const std::vector<double> start = theta;
  ceres::Solve(so, &problem, &summary);
  if (summary.termination_type == ceres::NO_CONVERGENCE && !settled(summary)) {
    // Steps that may raise the cost can wander in a valley they do not settle in: such a fit
    // is made again from its start with steps that always lower it.
    theta = start;
    so.use_nonmonotonic_steps = false;
    ceres::Solve(so, &problem, &summary);
  }
  s.iterations = static_cast<int32_t>(summary.iterations.size());
  if (!summary.IsSolutionUsable() ||
      (summary.termination_type == ceres::NO_CONVERGENCE && !settled(summary))) {
    s.note = summary.termination_type == ceres::NO_CONVERGENCE
                 ? "no convergence within the iteration limit"
                 : "the solver failed";
    // Where the solver stopped still shows where the model falls short (a line it lacks).
    if (summary.IsSolutionUsable()) s.theta = theta;
    return s;
  }

  const double chi2 = pearson_chi2(p, theta.data(), cost.model(theta.data()));
  if (!std::isfinite(chi2)) {
    s.note = "the model is not finite";
    return s;
  }

  // Covariance: the inverse Fisher information. Parameters that the data do not determine at
  // the optimum (the centroid of a line fitted to no counts, the slope of a tail of no counts)
  // are held constant in it.
  std::vector<int> held;
  const Layout& l = p.layout;
  for (int32_t j = 0; j < l.peaks; ++j) {
    if (theta[static_cast<std::size_t>(l.area(j))] <= 1e-9) held.push_back(l.centroid(j));
  }
  if (l.tail_free && !p.tail_priors() && theta[static_cast<std::size_t>(l.eta())] <= 1e-9) {
    held.push_back(l.slope());
  }
  std::vector<RowMatrix> j;
  cost.information_jacobians(theta.data(), nullptr, j);
  if (!j[0].allFinite()) {
    s.note = "the model's derivatives are not finite";
    return s;
  }
  for (int h : held) j[0].col(h).setZero();
  Eigen::MatrixXd cov;
  s.note = invert_information(j[0].transpose() * j[0], held, cov);
  if (!s.note.empty()) return s;
  s.covariance.assign(static_cast<std::size_t>(size) * static_cast<std::size_t>(size), 0.0);
  Eigen::Map<RowMatrix>(s.covariance.data(), size, size) = cov;
  s.chi2 = chi2;
  s.chi2_reduced = chi2 / s.dof;
  // A reduced chi2 above what a correct model gives by chance (two of its standard deviations,
  // sqrt(2 / dof)) says the model leaves part of the scatter unexplained: the uncertainties are
  // scaled up by it. Below that, scaling would only add the chi2's own noise to them.
  if (s.chi2_reduced > 1.0 + CHI2_SCALE_DEVIATIONS * std::sqrt(2.0 / s.dof)) {
    for (double& c : s.covariance) c *= s.chi2_reduced;
  }
  s.theta = std::move(theta);
  s.ok = true;
  return s;
}

// A region: the seeds whose windows overlap, fitted together.
struct Region {
  int64_t left = 0;
  int64_t right = 0;
  std::vector<int32_t> seeds;  // indices, by centroid
};

bool usable(const SeedPeak& s, std::size_t channels) {
  return std::isfinite(s.centroid_ch) && std::isfinite(s.fwhm_ch) && s.fwhm_ch > 0.0 &&
         s.centroid_ch >= 0.0 && s.centroid_ch <= static_cast<double>(channels) - 1.0 &&
         s.fwhm_ch < static_cast<double>(channels);
}

std::vector<Region> regions_of(std::span<const SeedPeak> seeds, std::size_t channels) {
  std::vector<int32_t> order;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (usable(seeds[i], channels)) order.push_back(static_cast<int32_t>(i));
  }
  std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return seeds[static_cast<std::size_t>(a)].centroid_ch <
           seeds[static_cast<std::size_t>(b)].centroid_ch;
  });
  const double last = static_cast<double>(channels) - 1.0;
  std::vector<Region> regions;
  for (int32_t i : order) {
    const SeedPeak& s = seeds[static_cast<std::size_t>(i)];
    const double reach_lo = s.centroid_ch - REGION_REACH * s.fwhm_ch;
    const double reach_hi = s.centroid_ch + REGION_REACH * s.fwhm_ch;
    double lo = std::min(s.centroid_ch - LOW_WIDTHS * s.fwhm_ch,
                         std::max(static_cast<double>(s.left_ch), reach_lo));
    double hi = std::max(s.centroid_ch + HIGH_WIDTHS * s.fwhm_ch,
                         std::min(static_cast<double>(s.right_ch), reach_hi));
    lo = std::clamp(std::floor(lo), 0.0, last);
    hi = std::clamp(std::ceil(hi), 0.0, last);
    const auto left = static_cast<int64_t>(lo);
    const auto right = static_cast<int64_t>(hi);
    if (!regions.empty() && left <= regions.back().right) {
      regions.back().right = std::max(regions.back().right, right);
      regions.back().seeds.push_back(i);
    } else {
      regions.push_back({left, right, {i}});
    }
  }
  return regions;
}

// What one region's fit is told about the line shape.
struct RegionSetup {
  bool calibrated = false;  // widths from the calibration, with the prior
  const ShapeCalibration* shape = nullptr;
  bool tail_free = false;  // calibration pass of a strong line
  bool allow_step = true;
  bool width_prior = true;  // with calibrated widths: keep the width near the curve
};

// The peaks of a region in a fit: seeds, and shoulders added by the fit.
struct RegionPeak {
  double centroid = 0.0;
  double base_fwhm = 0.0;
  double lo = 0.0;  // bounds of the centroid
  double hi = 0.0;
  double area_guess = 0.0;
};

struct RegionFit {
  Solution solution;
  RegionProblem problem;
  std::vector<RegionPeak> peaks;
  std::vector<double> lower;  // the bounds of the parameters
  std::vector<double> upper;
};

double edge_mean(std::span<const double> counts, int64_t from, int64_t to) {
  double sum = 0.0;
  int64_t k = 0;
  for (int64_t c = std::max<int64_t>(from, 0);
       c <= std::min<int64_t>(to, static_cast<int64_t>(counts.size()) - 1); ++c, ++k) {
    sum += counts[static_cast<std::size_t>(c)];
  }
  return k > 0 ? sum / static_cast<double>(k) : 0.0;
}

// The region's channels, its layout and its priors: what the fit sees before its first guess.
void set_up_problem(std::span<const double> counts, int64_t left, int64_t right,
                    const std::vector<RegionPeak>& peaks, const RegionSetup& setup,
                    RegionProblem& p) {
  for (int64_t c = left; c <= right; ++c) {
    p.x.push_back(static_cast<double>(c));
    p.n.push_back(counts[static_cast<std::size_t>(c)]);
  }
  p.mid = 0.5 * static_cast<double>(left + right);
  double widest = 0.0;
  for (const RegionPeak& pk : peaks) widest = std::max(widest, pk.base_fwhm);
  const double span = static_cast<double>(right - left + 1);
  Layout& l = p.layout;
  l.degree = span > WIDE_REGION_FWHM * widest ? 2 : 1;
  l.peaks = static_cast<int32_t>(peaks.size());
  const ShapeCalibration* shape = setup.shape;
  p.prior_sigma = 0.0;
  if (setup.calibrated && setup.width_prior && shape != nullptr && shape->lines > 0) {
    p.prior_sigma = shape->fwhm_prior;
  }
  for (const RegionPeak& pk : peaks) p.base_fwhm.push_back(pk.base_fwhm);
}

// A straight continuum through the region's edges, and the net counts above it.
struct ContinuumGuess {
  double b0 = 0.0;     // at the region's middle
  double slope = 0.0;  // per channel
  double net = 0.0;
};

// First guess of the continuum: the start of the fit and what decides its step and tail.
ContinuumGuess guess_continuum(std::span<const double> counts, int64_t left, int64_t right,
                               const RegionProblem& p) {
  ContinuumGuess g;
  const double lo_mean = edge_mean(counts, left, left + EDGE_CHANNELS - 1);
  const double hi_mean = edge_mean(counts, right - EDGE_CHANNELS + 1, right);
  const double x_lo = static_cast<double>(left) + 0.5 * static_cast<double>(EDGE_CHANNELS - 1);
  const double x_hi = static_cast<double>(right) - 0.5 * static_cast<double>(EDGE_CHANNELS - 1);
  g.slope = x_hi > x_lo ? (hi_mean - lo_mean) / (x_hi - x_lo) : 0.0;
  g.b0 = lo_mean + g.slope * (p.mid - x_lo);
  for (std::size_t i = 0; i < p.x.size(); ++i) {
    g.net += p.n[i] - (g.b0 + g.slope * (p.x[i] - p.mid));
  }
  return g;
}

// A line's first area: its own guess, or its height above the continuum times its width.
double area_guess(std::span<const double> counts, int64_t left, int64_t right,
                  const std::vector<RegionPeak>& peaks, const RegionPeak& pk,
                  const ContinuumGuess& g, double mid) {
  double guess = pk.area_guess;
  if (!(guess > 0.0)) {
    const auto c = std::clamp(static_cast<int64_t>(std::llround(pk.centroid)), left, right);
    const double above =
        counts[static_cast<std::size_t>(c)] - (g.b0 + g.slope * (static_cast<double>(c) - mid));
    // Lines closer than a FWHM share the counts at their tops.
    int32_t close = 0;
    for (const RegionPeak& other : peaks) {
      if (std::abs(other.centroid - pk.centroid) < pk.base_fwhm) ++close;
    }
    guess = std::max(1.0, above * pk.base_fwhm * SIGMA_PER_FWHM * SQRT_2PI / close);
  }
  return guess;
}

// A fit's starting point and its bounds, one of each per parameter.
struct StartingPoint {
  std::vector<double> theta, lower, upper;
};

// Where the region's fit starts and how far each parameter may go.
StartingPoint starting_point(std::span<const double> counts, int64_t left, int64_t right,
                             const std::vector<RegionPeak>& peaks, const RegionProblem& p,
                             const ContinuumGuess& g, bool calibrated_tail) {
  const Layout& l = p.layout;
  const int32_t size = l.size();
  StartingPoint s{std::vector<double>(static_cast<std::size_t>(size), 0.0),
                  std::vector<double>(static_cast<std::size_t>(size), -INF),
                  std::vector<double>(static_cast<std::size_t>(size), INF)};
  std::vector<double>& theta = s.theta;
  std::vector<double>& lower = s.lower;
  std::vector<double>& upper = s.upper;
  auto at = [](int32_t i) { return static_cast<std::size_t>(i); };
  // The continuum's logarithm: at least a tenth of a count per channel to start from.
  const double start = std::max(g.b0, 0.1);
  theta[0] = std::log(start);
  theta[1] = std::clamp(g.slope / start, -1.0, 1.0);
  lower[0] = CONTINUUM_LOG_MIN;
  upper[0] = CONTINUUM_LOG_MAX;
  theta[at(l.width())] = 1.0;
  lower[at(l.width())] = WIDTH_SCALE_MIN;
  upper[at(l.width())] = WIDTH_SCALE_MAX;
  if (l.step_on) {
    // Allowed below 0, so that a line with no step fits none without a bias from the bound, but
    // never so far that the step could take the model below half the continuum.
    double tallest = 0.0;
    for (const RegionPeak& pk : peaks) {
      const auto c = std::clamp(static_cast<int64_t>(std::llround(pk.centroid)), left, right);
      tallest = std::max(tallest, counts[static_cast<std::size_t>(c)] - g.b0);
    }
    theta[at(l.step())] = 0.0;
    lower[at(l.step())] =
        tallest > 0.0 ? -std::min(0.05, 0.5 * std::max(g.b0, 0.0) / tallest) : 0.0;
    upper[at(l.step())] = 0.2;
  }
  if (l.tail_free) {
    theta[at(l.eta())] = calibrated_tail ? p.eta_value : 0.05;
    lower[at(l.eta())] = 0.0;
    upper[at(l.eta())] = 0.6;
    theta[at(l.slope())] = calibrated_tail ? p.slope_value : 1.0;
    lower[at(l.slope())] = 0.2;
    upper[at(l.slope())] = 4.0;
  }
  for (int32_t j = 0; j < l.peaks; ++j) {
    const RegionPeak& pk = peaks[static_cast<std::size_t>(j)];
    theta[at(l.area(j))] = area_guess(counts, left, right, peaks, pk, g, p.mid);
    lower[at(l.area(j))] = 0.0;
    theta[at(l.centroid(j))] = std::clamp(pk.centroid, pk.lo, pk.hi);
    lower[at(l.centroid(j))] = pk.lo;
    upper[at(l.centroid(j))] = pk.hi;
  }
  return s;
}

RegionFit fit_region(std::span<const double> counts, int64_t left, int64_t right,
                     std::vector<RegionPeak> peaks, const RegionSetup& setup,
                     const FitOptions& options) {
  RegionFit rf;
  RegionProblem& p = rf.problem;
  set_up_problem(counts, left, right, peaks, setup, p);
  Layout& l = p.layout;
  const ShapeCalibration* shape = setup.shape;

  // First guesses: a straight continuum through the edges, each line's height above it.
  const ContinuumGuess g = guess_continuum(counts, left, right, p);
  l.step_on = setup.allow_step && g.net >= STEP_MIN_AREA;
  // The calibration pass measures a strong line's tail; the others fit it within the
  // calibration's uncertainty, so that it is carried into their areas'.
  const bool calibrated_tail = !setup.tail_free && shape != nullptr && shape->tail_lines > 0;
  l.tail_free = (setup.tail_free && g.net >= TAIL_MIN_AREA) || calibrated_tail;
  p.tail_on = l.tail_free;
  if (calibrated_tail) {
    p.eta_value = shape->tail_fraction;
    p.slope_value = shape->tail_slope;
    p.eta_prior_sigma = shape->tail_fraction_sigma;
    p.slope_prior_sigma = shape->tail_slope_sigma;
  }

  StartingPoint s = starting_point(counts, left, right, peaks, p, g, calibrated_tail);
  rf.solution = solve(p, std::move(s.theta), s.lower, s.upper, options);
  rf.lower = std::move(s.lower);
  rf.upper = std::move(s.upper);
  rf.peaks = std::move(peaks);
  return rf;
}

// One tail for the strong isolated lines, fitted to all of them at once (their continua,
// widths, steps and lines their own): the likelihood weighs each line as its counts do, where
// a mean of separate fits would be biased by the skew of each fit's slope.
struct SharedTailFit {
  bool ok = false;
  double eta = 0.0, eta_sigma = 0.0, slope = 1.0, slope_sigma = 0.0;
  std::vector<FittedPeak> peaks;  // one per region
  std::vector<double> chi2_reduced;
};

// The regions' problems with the tail on, and their parameters, which the shared fit moves.
struct SharedTailState {
  std::vector<RegionProblem> problems;
  std::vector<std::vector<double>> thetas;
  std::array<double, 2> tail{0.05, 1.0};
};

// Fits all the regions at once with one tail; false where the solver found no usable answer.
bool solve_shared_tail(const std::vector<const RegionFit*>& fits, const FitOptions& options,
                       SharedTailState& st) {
  // The costs point into these: no reallocation once they are taken.
  st.problems.reserve(fits.size());
  st.thetas.reserve(fits.size());
  ceres::Problem problem;
  for (const RegionFit* f : fits) {
    st.problems.push_back(f->problem);
    st.problems.back().layout.tail_free = true;
    st.problems.back().tail_on = true;
    st.thetas.push_back(f->solution.theta);
    const RegionProblem& p = st.problems.back();
    const int32_t own = f->problem.layout.size();
    problem.AddResidualBlock(new RegionCost(p, true), nullptr, st.thetas.back().data(),
                             st.tail.data());
    for (int32_t i = 0; i < own; ++i) {
      const auto k = static_cast<std::size_t>(i);
      if (f->lower[k] > -INF) {
        problem.SetParameterLowerBound(st.thetas.back().data(), i, f->lower[k]);
      }
      if (f->upper[k] < INF) {
        problem.SetParameterUpperBound(st.thetas.back().data(), i, f->upper[k]);
      }
    }
  }
  problem.SetParameterLowerBound(st.tail.data(), 0, 0.0);
  problem.SetParameterUpperBound(st.tail.data(), 0, 0.6);
  problem.SetParameterLowerBound(st.tail.data(), 1, 0.2);
  problem.SetParameterUpperBound(st.tail.data(), 1, 4.0);
  // Many regions at once: iterations enough for each of them.
  ceres::Solver::Options so = solver_options(options);
  so.max_num_iterations = options.max_iterations * SHARED_TAIL_ITERATIONS;
  // Each region's parameters touch its own channels only: eliminated region by region (the
  // Schur complement), the step is a system in the two tail parameters.
  so.linear_solver_type = ceres::DENSE_SCHUR;
  // The tail's slope lies in a long flat valley of the joint likelihood, where steps that may
  // raise the cost end the fit by the solver's own tolerance far from the bottom (a cost 1
  // above it on the example spectrum): here every step lowers the cost.
  so.use_nonmonotonic_steps = false;
  SettledStop stop;
  so.callbacks.push_back(&stop);
  ceres::Solver::Summary summary;
  ceres::Solve(so, &problem, &summary);
  return summary.IsSolutionUsable() &&
         !(summary.termination_type == ceres::NO_CONVERGENCE && !settled(summary));
}

// The variances of the shared fit: each region's parameters', and the tail's two.
struct SharedTailVariances {
  std::vector<Eigen::VectorXd> regions;
  Eigen::Vector2d tail;
  std::vector<std::vector<double>> models;  // each region's model at the answer
};

// The shared fit's variances and each region's parameters joined with the tail; false where
// the information is singular. The information matrix is an arrow: each region's block touches
// the tail's alone, so that the tail's covariance is the inverse of its Schur complement, and
// each region's its own inverse block widened by the tail's uncertainty through it.
bool shared_tail_covariance(SharedTailState& st, std::vector<std::vector<double>>& joined,
                            SharedTailVariances& var) {
  const std::size_t regions = st.problems.size();
  joined.assign(regions, {});
  std::vector<Eigen::MatrixXd> own_cov(regions);
  std::vector<Eigen::MatrixXd> lever(regions);  // own covariance times the cross information
  Eigen::Matrix2d schur = Eigen::Matrix2d::Zero();
  for (std::size_t r = 0; r < regions; ++r) {
    const RegionProblem& p = st.problems[r];
    joined[r] = st.thetas[r];
    joined[r].push_back(st.tail[0]);
    joined[r].push_back(st.tail[1]);
    const RegionCost fisher(p, true);
    std::vector<RowMatrix> j;
    fisher.information_jacobians(st.thetas[r].data(), st.tail.data(), j);
    var.models.push_back(fisher.model(st.thetas[r].data(), st.tail.data()));
    if (!j[0].allFinite() || !j[1].allFinite()) return false;
    if (!invert_information(j[0].transpose() * j[0], {}, own_cov[r]).empty()) return false;
    const Eigen::MatrixXd cross = j[0].transpose() * j[1];
    lever[r] = own_cov[r] * cross;
    schur += j[1].transpose() * j[1] - cross.transpose() * lever[r];
  }
  Eigen::MatrixXd tail_cov;
  if (!invert_information(schur, {}, tail_cov).empty()) return false;
  var.tail = tail_cov.diagonal();
  var.regions.resize(regions);
  for (std::size_t r = 0; r < regions; ++r) {
    var.regions[r] =
        own_cov[r].diagonal() + (lever[r] * tail_cov * lever[r].transpose()).diagonal();
  }
  return true;
}

SharedTailFit fit_shared_tail(const std::vector<const RegionFit*>& fits,
                              const FitOptions& options) {
  SharedTailFit out;
  SharedTailState st;
  if (!solve_shared_tail(fits, options, st)) return out;
  std::vector<std::vector<double>> joined;
  SharedTailVariances var;
  if (!shared_tail_covariance(st, joined, var)) return out;
  const std::array<double, 2>& tail = st.tail;
  out.eta = tail[0];
  out.eta_sigma = std::max(std::sqrt(std::max(var.tail(0), 0.0)), TAIL_PRIOR_FLOOR * tail[0]);
  out.slope = tail[1];
  out.slope_sigma = std::max(std::sqrt(std::max(var.tail(1), 0.0)), TAIL_PRIOR_FLOOR * tail[1]);
  for (std::size_t r = 0; r < st.problems.size(); ++r) {
    const RegionProblem& p = st.problems[r];
    const std::vector<double>& theta = st.thetas[r];
    const Layout& l = p.layout;
    const double base = p.base_fwhm.front();
    auto sigma = [&](int32_t i) { return std::sqrt(std::max(var.regions[r](i), 0.0)); };
    FittedPeak fp;
    fp.area_counts = theta[static_cast<std::size_t>(l.area(0))];
    fp.area_sigma_counts = sigma(l.area(0));
    fp.centroid_ch = theta[static_cast<std::size_t>(l.centroid(0))];
    fp.centroid_sigma_ch = sigma(l.centroid(0));
    fp.fwhm_ch = theta[static_cast<std::size_t>(l.width())] * base;
    fp.fwhm_sigma_ch = sigma(l.width()) * base;
    out.peaks.push_back(fp);
    const double dof = static_cast<double>(p.x.size()) - static_cast<double>(theta.size());
    out.chi2_reduced.push_back(pearson_chi2(p, joined[r].data(), var.models[r]) / dof);
  }
  out.ok = true;
  return out;
}

double summed_significance(std::span<const double> counts, int64_t left, int64_t right) {
  const double lo = edge_mean(counts, left, left + EDGE_CHANNELS - 1);
  const double hi = edge_mean(counts, right - EDGE_CHANNELS + 1, right);
  double gross = 0.0;
  for (int64_t c = left; c <= right; ++c) gross += counts[static_cast<std::size_t>(c)];
  const double net = gross - 0.5 * (lo + hi) * static_cast<double>(right - left + 1);
  return gross > 0.0 ? net / std::sqrt(gross) : 0.0;
}

struct CalibrationLine {
  double channel;
  double fwhm;
  double fwhm_sigma;
};

ShapeCalibration calibrate(std::vector<CalibrationLine> lines, double channels) {
  ShapeCalibration shape;
  // Widths: weighted least squares of FWHM^2 in the channel, dropping the worst outlier while
  // one stands out.
  while (!lines.empty()) {
    const auto count = static_cast<int32_t>(lines.size());
    const int32_t terms = count >= QUADRATIC_LINES ? 3 : (count >= 2 ? 2 : 1);
    auto solve_terms = [&](int32_t t) {
      Eigen::MatrixXd a(count, t);
      Eigen::VectorXd b(count);
      for (int32_t i = 0; i < count; ++i) {
        const CalibrationLine& ln = lines[static_cast<std::size_t>(i)];
        const double y = ln.fwhm * ln.fwhm;
        const double sy = std::hypot(2.0 * ln.fwhm * ln.fwhm_sigma, 2.0 * WIDTH_SCATTER * y);
        for (int32_t k = 0; k < t; ++k) a(i, k) = std::pow(ln.channel, k) / sy;
        b(i) = y / sy;
      }
      Eigen::VectorXd c = a.colPivHouseholderQr().solve(b);
      std::array<double, 3> out{};
      for (int32_t k = 0; k < t; ++k) out[static_cast<std::size_t>(k)] = c(k);
      return out;
    };
    shape.fwhm2 = solve_terms(terms);
    // A curve whose FWHM^2 is not positive over the spectrum is no width curve: one term less.
    auto positive = [&](const std::array<double, 3>& c) {
      for (double x = 0.0; x <= channels; x += channels / 64.0) {
        if (!(c[0] + c[1] * x + c[2] * x * x > 0.0)) return false;
      }
      return true;
    };
    for (int32_t t = terms - 1; t >= 1 && !positive(shape.fwhm2); --t) {
      shape.fwhm2 = solve_terms(t);
    }
    if (!positive(shape.fwhm2)) {
      shape.lines = 0;
      return shape;
    }
    shape.lines = count;
    double worst = 0.0;
    std::size_t worst_at = 0;
    double scatter = 0.0;
    double noise = 0.0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const double f = shape.fwhm_at(lines[i].channel);
      const double rel = lines[i].fwhm / f - 1.0;
      scatter += rel * rel;
      noise += std::pow(lines[i].fwhm_sigma / lines[i].fwhm, 2);
      const double r = std::abs(lines[i].fwhm - f) /
                       std::hypot(lines[i].fwhm_sigma, WIDTH_SCATTER * lines[i].fwhm);
      if (r > worst) {
        worst = r;
        worst_at = i;
      }
    }
    shape.fwhm_scatter = count > terms ? std::sqrt(scatter / (count - terms)) : 0.0;
    // How far a line's width may stand from the curve: the lines' scatter beyond their own
    // noise (the detector's lines are not all on one smooth curve), and the curve's own
    // uncertainty, about the scatter over the square root of the lines.
    if (count > terms) {
      const double intrinsic2 =
          std::max(0.0, scatter / (count - terms) - noise / static_cast<double>(count));
      shape.fwhm_prior =
          std::max(WIDTH_PRIOR_MIN,
                   std::sqrt(intrinsic2 + shape.fwhm_scatter * shape.fwhm_scatter * terms / count));
    } else {
      shape.fwhm_prior = count == 1 ? WIDTH_PRIOR_ONE_LINE : WIDTH_PRIOR_TWO_LINES;
    }
    if (worst <= CALIBRATION_OUTLIER || count <= 2) break;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(worst_at));
  }
  return shape;
}

// The most significant excess of the counts over the model in a window of one FWHM, away from
// the region's edges: its centre, its counts above the model and its significance.
struct Excess {
  double centre = 0.0;
  double counts = 0.0;
  double significance = 0.0;
};

Excess largest_excess(const RegionFit& rf, double fwhm) {
  const RegionProblem& p = rf.problem;
  std::vector<double> m(p.x.size());
  model_values(p, rf.solution.theta.data(), m.data());
  const auto n = static_cast<int64_t>(p.x.size());
  const int64_t w = std::max<int64_t>(2, std::llround(fwhm));
  Excess best;
  for (int64_t s = 2; s + w <= n - 2; ++s) {
    double excess = 0.0, mean = 0.0, moment = 0.0;
    for (int64_t i = s; i < s + w; ++i) {
      const auto k = static_cast<std::size_t>(i);
      excess += p.n[k] - m[k];
      mean += m[k];
      moment += (p.n[k] - m[k]) * p.x[k];
    }
    const double sig = mean > 0.0 ? excess / std::sqrt(mean) : 0.0;
    if (sig > best.significance && excess > 0.0) {
      best.significance = sig;
      best.counts = excess;
      best.centre = moment / excess;
      const double first = p.x[static_cast<std::size_t>(s)];
      best.centre = std::clamp(best.centre, first, first + static_cast<double>(w - 1));
    }
  }
  return best;
}

FittedPeak peak_of(const RegionFit& rf, int32_t j) {
  const Solution& s = rf.solution;
  const Layout& l = rf.problem.layout;
  FittedPeak fp;
  const double base = rf.problem.base_fwhm[static_cast<std::size_t>(j)];
  fp.area_counts = s.theta[static_cast<std::size_t>(l.area(j))];
  fp.area_sigma_counts = s.sigma(l.area(j));
  fp.centroid_ch = s.theta[static_cast<std::size_t>(l.centroid(j))];
  fp.centroid_sigma_ch = s.sigma(l.centroid(j));
  fp.fwhm_ch = s.theta[static_cast<std::size_t>(l.width())] * base;
  fp.fwhm_sigma_ch = s.sigma(l.width()) * base;
  return fp;
}

// The solver reports what it meets on its way (a line search's failed step) through glog, to
// standard error, unless told otherwise; what matters of a fit is in its answer. A host that
// set up glog itself keeps its own settings.
void quiet_solver_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!google::IsGoogleLoggingInitialized()) FLAGS_minloglevel = google::GLOG_FATAL;
  });
}

// Whether a region's counts are all finite and not negative, as a likelihood needs them.
bool counts_sound(std::span<const double> counts, const Region& r) {
  for (int64_t c = r.left; c <= r.right; ++c) {
    const double v = counts[static_cast<std::size_t>(c)];
    if (!std::isfinite(v) || v < 0.0) return false;
  }
  return true;
}

// A seed as a region's line: its centroid free within its seed's FWHM and the region.
RegionPeak seed_peak(std::span<const SeedPeak> seeds, int32_t i, double base_fwhm, int64_t left,
                     int64_t right) {
  const SeedPeak& s = seeds[static_cast<std::size_t>(i)];
  RegionPeak pk;
  pk.centroid = s.centroid_ch;
  pk.base_fwhm = base_fwhm;
  pk.lo = std::max(static_cast<double>(left), s.centroid_ch - s.fwhm_ch);
  pk.hi = std::min(static_cast<double>(right), s.centroid_ch + s.fwhm_ch);
  return pk;
}

// Pass 1: the isolated strong lines, each with its own width, calibrate the widths; those
// with counts enough for it, fitted together with one shared tail, the tail.
ShapeCalibration calibrate_shape(std::span<const double> counts, std::span<const SeedPeak> seeds,
                                 const std::vector<Region>& regions, const FitOptions& options) {
  std::vector<RegionFit> strong;
  for (const Region& r : regions) {
    if (r.seeds.size() != 1 || r.right - r.left + 1 > options.max_region_channels ||
        !counts_sound(counts, r) ||
        summed_significance(counts, r.left, r.right) < CALIBRATION_SIGNIFICANCE) {
      continue;
    }
    const int32_t i = r.seeds.front();
    std::vector<RegionPeak> peaks{
        seed_peak(seeds, i, seeds[static_cast<std::size_t>(i)].fwhm_ch, r.left, r.right)};
    RegionFit rf = fit_region(counts, r.left, r.right, std::move(peaks), RegionSetup{}, options);
    if (rf.solution.ok) strong.push_back(std::move(rf));
  }
  // All of them share the tail (their widths must come from fits with the tail where there is
  // one, or the lines too weak to measure it would widen to take it in), when one of them at
  // least has counts enough to show it.
  std::vector<const RegionFit*> tailed;
  bool tail_measurable = false;
  for (const RegionFit& rf : strong) {
    tailed.push_back(&rf);
    tail_measurable = tail_measurable || peak_of(rf, 0).area_counts >= TAIL_MIN_AREA;
  }
  SharedTailFit tail;
  if (tail_measurable) tail = fit_shared_tail(tailed, options);
  // A tail fraction within two standard deviations of none is no tail.
  const bool has_tail = tail.ok && tail.eta > 2.0 * tail.eta_sigma;
  std::vector<CalibrationLine> lines;
  for (const RegionFit& rf : strong) {
    FittedPeak fp = peak_of(rf, 0);
    double chi2_reduced = rf.solution.chi2_reduced;
    const auto in_tailed = std::find(tailed.begin(), tailed.end(), &rf);
    if (has_tail && in_tailed != tailed.end()) {
      const auto k = static_cast<std::size_t>(in_tailed - tailed.begin());
      fp = tail.peaks[k];
      chi2_reduced = tail.chi2_reduced[k];
    }
    if (chi2_reduced > CALIBRATION_CHI2_MAX) continue;
    if (!(fp.fwhm_sigma_ch < CALIBRATION_FWHM_SIGMA_MAX * fp.fwhm_ch)) continue;
    lines.push_back({fp.centroid_ch, fp.fwhm_ch, fp.fwhm_sigma_ch});
  }
  ShapeCalibration shape = calibrate(std::move(lines), static_cast<double>(counts.size()));
  if (has_tail) {
    shape.tail_fraction = tail.eta;
    shape.tail_fraction_sigma = tail.eta_sigma;
    shape.tail_slope = tail.slope;
    shape.tail_slope_sigma = tail.slope_sigma;
    shape.tail_lines = static_cast<int32_t>(tailed.size());
  }
  return shape;
}

// Why a region is not fitted at all (too many lines, too wide, unsound counts): its status and
// note set in fr, and true; false for a region a fit takes.
bool refuse_region(std::span<const double> counts, const Region& r, const FitOptions& options,
                   FittedRegion& fr) {
  if (static_cast<int64_t>(r.seeds.size()) > options.max_peaks_per_region) {
    fr.status = RegionStatus::too_many_peaks;
    fr.note = "more lines in the region than a fit takes (" + std::to_string(r.seeds.size()) +
              " > " + std::to_string(options.max_peaks_per_region) + ")";
    return true;
  }
  if (r.right - r.left + 1 > options.max_region_channels) {
    fr.status = RegionStatus::too_wide;
    fr.note = "the region is wider than a fit takes (" + std::to_string(r.right - r.left + 1) +
              " > " + std::to_string(options.max_region_channels) + " channels)";
    return true;
  }
  if (!counts_sound(counts, r)) {
    fr.status = RegionStatus::failed;
    fr.note = "counts that are negative or not finite";
    return true;
  }
  return false;
}

// How a pass-2 region's widths are set: from the calibration, or the mean of its seeds'.
struct RegionWidths {
  bool calibrated = false;
  const ShapeCalibration* shape = nullptr;
  double mean_seed_fwhm = 0.0;
  // The base FWHM at a channel.
  double at(double channel) const { return calibrated ? shape->fwhm_at(channel) : mean_seed_fwhm; }
};

// The fit of rf with one shoulder more at the largest excess, when that line explains it;
// false (rf untouched) where there is none to add.
bool add_shoulder(std::span<const double> counts, const Region& r, const RegionSetup& setup,
                  const RegionWidths& widths, const FitOptions& options, RegionFit& rf) {
  const double width = widths.at(0.5 * static_cast<double>(r.left + r.right));
  const Excess e = largest_excess(rf, width);
  if (e.significance < SHOULDER_SIGNIFICANCE) return false;
  // An excess on a line's own top is its shape the model misses, not a line beside it.
  const bool on_a_line = std::any_of(rf.peaks.begin(), rf.peaks.end(), [&](const RegionPeak& pk) {
    return std::abs(pk.centroid - e.centre) < SHOULDER_DISTANCE * width;
  });
  if (on_a_line) return false;
  std::vector<RegionPeak> more = rf.peaks;
  RegionPeak pk;
  pk.centroid = e.centre;
  pk.base_fwhm = widths.at(e.centre);
  pk.lo = std::max(static_cast<double>(r.left), e.centre - 0.5 * width);
  pk.hi = std::min(static_cast<double>(r.right), e.centre + 0.5 * width);
  pk.area_guess = e.counts;
  more.push_back(pk);
  RegionFit with = fit_region(counts, r.left, r.right, std::move(more), setup, options);
  if (!with.solution.ok) return false;
  const FittedPeak added = peak_of(with, static_cast<int32_t>(with.peaks.size()) - 1);
  if (!(added.area_counts >= SHOULDER_SIGNIFICANCE * added.area_sigma_counts)) return false;
  // A line explains the excess when the fit with it is as good as chance allows, and it
  // stands apart from the others where it settled. Where it does not (a line shape the
  // model does not follow, as a scintillator's), the excess is no line of its own.
  const Solution& ws = with.solution;
  if (ws.chi2_reduced > 1.0 + SHOULDER_CHI2_DEVIATIONS * std::sqrt(2.0 / ws.dof)) return false;
  bool apart = true;
  for (int32_t j = 0; j + 1 < static_cast<int32_t>(with.peaks.size()); ++j) {
    const FittedPeak other = peak_of(with, j);
    apart = apart && std::abs(other.centroid_ch - added.centroid_ch) >=
                         SHOULDER_DISTANCE * std::max(other.fwhm_ch, added.fwhm_ch);
  }
  if (!apart) return false;
  rf = std::move(with);
  return true;
}

// A line alone in its region (no shoulder beside it explained its counts) whose counts pull
// its width far from the curve may be wider than the detector's lines (the Doppler-broadened
// annihilation line, a line of a nucleus that recoils). It keeps the width its counts give it
// where that explains the counts alone far better (their chi2, the priors' terms left out,
// lower by WIDTH_OUTLIER squared: a likelihood-ratio test of one parameter) and the counts
// measure that width (WIDTH_MEASURED). Comparing chi2 with the prior's term in it would free
// every pulled line, since dropping the prior alone lowers that sum by the pull squared; a
// weak line's counts leave its width undetermined (a line on a bump of continuum, a multiplet
// the region's one line cannot follow), and it keeps the detector's.
void free_wide_line(std::span<const double> counts, const Region& r,
                    const std::vector<RegionPeak>& peaks, const RegionSetup& setup,
                    const FitOptions& options, RegionFit& rf) {
  if (!(setup.calibrated && rf.peaks.size() == 1 && rf.solution.ok)) return;
  const Solution& with_prior = rf.solution;
  const int32_t w = rf.problem.layout.width();
  const double prior_sigma = rf.problem.prior_sigma;
  const double k = with_prior.theta[static_cast<std::size_t>(w)];
  const bool pulled = std::abs(k - 1.0) > WIDTH_OUTLIER * prior_sigma;
  const bool misfit =
      with_prior.chi2_reduced > 1.0 + CHI2_SCALE_DEVIATIONS * std::sqrt(2.0 / with_prior.dof);
  if (!pulled && !misfit) return;
  RegionSetup own = setup;
  own.width_prior = false;
  RegionFit free = fit_region(counts, r.left, r.right, peaks, own, options);
  if (!free.solution.ok) return;
  const double k_free = free.solution.theta[static_cast<std::size_t>(w)];
  const double sigma_free = free.solution.sigma(w);
  if (!(std::abs(k_free - 1.0) >= WIDTH_MEASURED * sigma_free)) return;
  const auto counts_chi2 = [](const RegionFit& f) {
    return f.solution.chi2 - prior_chi2(f.problem, f.solution.theta.data());
  };
  if (counts_chi2(free) < counts_chi2(rf) - WIDTH_OUTLIER * WIDTH_OUTLIER) {
    rf = std::move(free);
  }
}

// A fitted region's continuum, step, tail and lines into fr and out.peaks; the shoulders
// become peaks of their own, after the seeds'.
void record_fit(const RegionFit& rf, const Region& r, int32_t region_index, bool calibrated,
                FittedRegion& fr, PeakFit& out) {
  const Solution& s = rf.solution;
  const Layout& l = rf.problem.layout;
  fr.status = RegionStatus::fitted;
  fr.chi2 = s.chi2;
  fr.dof = s.dof;
  fr.chi2_reduced = s.chi2_reduced;
  fr.iterations = s.iterations;
  fr.mid_ch = rf.problem.mid;
  for (int32_t k = 0; k <= l.degree; ++k) {
    fr.continuum[static_cast<std::size_t>(k)] = s.theta[static_cast<std::size_t>(k)];
  }
  fr.step_fraction = l.step_on ? s.theta[static_cast<std::size_t>(l.step())] : 0.0;
  fr.tail_fraction = l.tail_free ? s.theta[static_cast<std::size_t>(l.eta())] : 0.0;
  fr.tail_slope = l.tail_free ? s.theta[static_cast<std::size_t>(l.slope())] : 1.0;
  fr.width_from_calibration = calibrated;
  for (std::size_t j = 0; j < r.seeds.size(); ++j) {
    FittedPeak fp = peak_of(rf, static_cast<int32_t>(j));
    fp.region = region_index;
    fp.seed = r.seeds[j];
    out.peaks[static_cast<std::size_t>(r.seeds[j])] = fp;
  }
  for (std::size_t j = r.seeds.size(); j < rf.peaks.size(); ++j) {
    FittedPeak fp = peak_of(rf, static_cast<int32_t>(j));
    fp.region = region_index;
    fp.seed = -1;
    fr.peaks.push_back(static_cast<int32_t>(out.peaks.size()));
    out.peaks.push_back(fp);
  }
}

// Pass 2 of one region: the widths from the calibration (or free where there is none), then
// its shoulders and a wide lone line; its FittedRegion appended to out.regions.
void fit_one_region(std::span<const double> counts, std::span<const SeedPeak> seeds,
                    const Region& r, const FitOptions& options, PeakFit& out) {
  FittedRegion fr;
  fr.left_ch = r.left;
  fr.right_ch = r.right;
  const auto region_index = static_cast<int32_t>(out.regions.size());
  for (int32_t i : r.seeds) {
    out.peaks[static_cast<std::size_t>(i)].region = region_index;
    fr.peaks.push_back(i);
  }
  if (refuse_region(counts, r, options, fr)) {
    out.regions.push_back(std::move(fr));
    return;
  }
  RegionWidths widths;
  widths.calibrated = out.shape.lines > 0;
  widths.shape = &out.shape;
  for (int32_t i : r.seeds) widths.mean_seed_fwhm += seeds[static_cast<std::size_t>(i)].fwhm_ch;
  widths.mean_seed_fwhm /= static_cast<double>(r.seeds.size());
  std::vector<RegionPeak> peaks;
  for (int32_t i : r.seeds) {
    const double c = seeds[static_cast<std::size_t>(i)].centroid_ch;
    peaks.push_back(seed_peak(seeds, i, widths.at(c), r.left, r.right));
  }
  RegionSetup setup;
  setup.calibrated = widths.calibrated;
  setup.shape = &out.shape;
  RegionFit rf = fit_region(counts, r.left, r.right, peaks, setup, options);
  if (!rf.solution.ok && rf.solution.theta.empty()) {
    fr.status = RegionStatus::failed;
    fr.note = rf.solution.note;
    out.regions.push_back(std::move(fr));
    return;
  }
  // Shoulders: lines the fit alone sees, one at a time while the model leaves one out (also
  // where the fit without them did not converge: a missing line is what keeps it from it).
  for (int32_t k = 0; options.find_shoulders && k < options.max_shoulders_per_region &&
                      static_cast<int32_t>(rf.peaks.size()) < options.max_peaks_per_region;
       ++k) {
    if (!add_shoulder(counts, r, setup, widths, options, rf)) break;
  }
  free_wide_line(counts, r, peaks, setup, options, rf);
  if (!rf.solution.ok) {
    fr.status = RegionStatus::failed;
    fr.note = rf.solution.note;
  } else {
    record_fit(rf, r, region_index, widths.calibrated, fr, out);
  }
  out.regions.push_back(std::move(fr));
}

}  // namespace

double ShapeCalibration::fwhm_at(double channel) const noexcept {
  const double f2 = fwhm2[0] + fwhm2[1] * channel + fwhm2[2] * channel * channel;
  return f2 > 0.0 ? std::sqrt(f2) : NOT_FITTED;
}

std::string_view region_status_name(RegionStatus status) noexcept {
  switch (status) {
    case RegionStatus::fitted: return "fitted";
    case RegionStatus::failed: return "failed";
    case RegionStatus::too_many_peaks: return "too_many_peaks";
    case RegionStatus::too_wide: return "too_wide";
  }
  return "failed";
}

PeakFit fit_peaks(std::span<const double> counts, std::span<const SeedPeak> seeds,
                  const FitOptions& options) {
  quiet_solver_log();
  PeakFit out;
  out.peaks.resize(seeds.size());
  for (std::size_t i = 0; i < seeds.size(); ++i) out.peaks[i].seed = static_cast<int32_t>(i);
  const std::vector<Region> regions = regions_of(seeds, counts.size());
  out.shape = calibrate_shape(counts, seeds, regions, options);
  for (const Region& r : regions) fit_one_region(counts, seeds, r, options, out);
  return out;
}

double region_continuum(const FittedRegion& region, double x) noexcept {
  const double d = x - region.mid_ch;
  return std::exp(region.continuum[0] + region.continuum[1] * d + region.continuum[2] * d * d);
}

namespace {

// Calls f with the shape of each of a fitted region's lines, as its fit left them.
template <typename F>
void for_each_line(const PeakFit& fit, const FittedRegion& region, F&& f) {
  const bool tail_on = region.tail_fraction > 0.0;
  const bool step_on = region.step_fraction != 0.0;
  for (int32_t j : region.peaks) {
    const FittedPeak& p = fit.peaks[static_cast<std::size_t>(j)];
    if (!std::isfinite(p.area_counts)) continue;
    f(detail::LineShape(p.area_counts, p.centroid_ch, p.fwhm_ch, tail_on, region.tail_fraction,
                        region.tail_slope, step_on, region.step_fraction));
  }
}

}  // namespace

double region_background(const PeakFit& fit, const FittedRegion& region, double x) noexcept {
  double v = region_continuum(region, x);
  for_each_line(fit, region, [&](const detail::LineShape& line) { v += line.step_value(x); });
  return v;
}

double region_model(const PeakFit& fit, const FittedRegion& region, double x) noexcept {
  double v = region_continuum(region, x);
  for_each_line(fit, region, [&](const detail::LineShape& line) { v += line.value(x); });
  return v;
}

void region_curves(const PeakFit& fit, const FittedRegion& region, std::span<double> model,
                   std::span<double> background) noexcept {
  const auto channels = static_cast<std::size_t>(region.right_ch - region.left_ch + 1);
  const std::size_t n = std::min({channels, model.size(), background.size()});
  for (std::size_t i = 0; i < n; ++i) {
    model[i] = background[i] =
        region_continuum(region, static_cast<double>(region.left_ch) + static_cast<double>(i));
  }
  // Line by line, each shape set up once for all the channels.
  for_each_line(fit, region, [&](const detail::LineShape& line) {
    for (std::size_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(region.left_ch) + static_cast<double>(i);
      model[i] += line.value(x);
      background[i] += line.step_value(x);
    }
  });
}

}  // namespace morvex::analysis::fit
