#include <cmath>

#include "common/int32_arith.hpp"
#include "fit/least_squares.hpp"
#include "peaks/peak_finding.hpp"
#include "shape/peak_shape.hpp"

namespace morvex {
namespace {

double count_at(const ChannelStore& store, int64_t x) noexcept {
  return static_cast<double>(store.read(x));
}

double at_least_one_if_negative(double value) noexcept {
  return value < 0.0 ? 1.0 : value;
}

// Three-point Gaussian interpolation on p-1, p, p+1. A zero product of the neighbours, or a
// curvature logarithm of 0, leaves the centroid exactly at p. Exactly one negative neighbour
// makes it NaN, and the analysis carries on with that.
double interpolated_centroid(const ChannelStore& store, int64_t p) noexcept {
  const double below = count_at(store, p - 1);
  const double centre = count_at(store, p);
  const double above = count_at(store, p + 1);
  double delta = 0.0;
  if (above * below != 0.0) {
    delta = std::log(centre * centre / (above * below));
    if (delta != 0.0) delta = std::log(above / below) / delta * 0.5;
  }
  return static_cast<double>(p) + delta;
}

// A window falling toward the peak (left) or rising away from it (right) lies on a neighbour's
// flank: it is replaced by one level, the least count of the window's edge and the three
// channels inward of it. Ties anywhere leave the window as it is.
void level_left_flank(const ChannelStore& store, int64_t p, int64_t n, double (&y)[8]) noexcept {
  if (!(y[0] > y[1] && y[1] > y[2] && y[2] > y[3])) return;
  double level = y[3];
  for (int64_t d = 1; d <= 3; ++d) {
    const double inward = count_at(store, p - n + d);
    if (level > inward) level = inward;
  }
  for (int i = 0; i < 4; ++i) y[i] = level;
}

void level_right_flank(const ChannelStore& store, int64_t p, int64_t n, double (&y)[8]) noexcept {
  if (!(y[5] > y[4] && y[6] > y[5] && y[7] > y[6])) return;
  double level = y[4];
  for (int64_t d = 1; d <= 3; ++d) {
    const double inward = count_at(store, p + n - d);
    if (level > inward) level = inward;
  }
  for (int i = 4; i < 8; ++i) y[i] = level;
}

PeakEntry analyse(const ChannelStore& store, FitMatrix& fit, int64_t p) noexcept {
  PeakEntry entry{};
  const int32_t channel = wrap_to_int32(p);

  // Centroid: three-point Gaussian interpolation around p.
  entry.centroid = interpolated_centroid(store, p);

  // A first width on the gross counts fixes the background windows' distance from p.
  const WidthFit gross =
      comp_fwhm(entry.centroid, channel, at_least_one_if_negative(count_at(store, p - 1)),
                at_least_one_if_negative(count_at(store, p)),
                at_least_one_if_negative(count_at(store, p + 1)),
                at_least_one_if_negative(count_at(store, p + 2)));
  const int64_t n = trunc_to_int32((gross.fwhm * 3.0 + 2.9) / 2.0);

  // Eight background points, four on each side, x measured from p.
  const int64_t offsets[8] = {-n - 3, -n - 2, -n - 1, -n, n, n + 1, n + 2, n + 3};
  double xs[8];
  double ys[8];
  for (int i = 0; i < 8; ++i) {
    xs[i] = static_cast<double>(offsets[i]);
    ys[i] = count_at(store, p + offsets[i]);
  }
  level_left_flank(store, p, n, ys);
  level_right_flank(store, p, n, ys);

  // A straight background line through them, in the shared fit matrix.
  fitdim(fit, xs, ys, 1);
  const double a0 = fitans(fit, 0);
  const double a1 = fitans(fit, 1);

  // Net counts at p-1 .. p+2, each negative one raised to 1.
  const double net1 = at_least_one_if_negative(count_at(store, p - 1) - (a1 * -1.0 + a0));
  const double net2 = at_least_one_if_negative(count_at(store, p) - a0);
  const double net3 = at_least_one_if_negative(count_at(store, p + 1) - (a0 + a1));
  const double net4 = at_least_one_if_negative(count_at(store, p + 2) - (a1 * 2.0 + a0));

  // The width and the area on the net counts.
  const WidthFit net = comp_fwhm(entry.centroid, channel, net1, net2, net3, net4);
  const double w = net.fwhm;
  const double area = net.area;

  // Edges over -1.6 w .. +1.8 w and the background over -1.4 w .. +1.6 w: asymmetric, and
  // centred on p rather than on the centroid.
  const double pd = static_cast<double>(p);
  entry.left_edge = trunc_to_int32(pd - 1.6 * w);
  entry.right_edge = trunc_to_int32(pd + 1.8 * w);
  const int32_t lo = trunc_to_int32(0.0 - 1.4 * w);
  const int32_t hi = trunc_to_int32(1.6 * w);
  double background = 0.0;
  for (int32_t j = lo; j <= hi; ++j) background += static_cast<double>(j) * a1 + a0;
  entry.background = background;
  entry.net_sigma = 0.0;
  if (area > 0.0) {
    entry.net_sigma =
        std::sqrt(static_cast<double>(hi - lo + 1) * 0.5 * background + (area + background));
  }
  entry.net_area = area;
  entry.fwhm = w;
  return entry;
}

template <typename T>
void store_at(std::span<T> array, int32_t k, T value) noexcept {
  if (k >= 0 && static_cast<std::size_t>(k) < array.size())
    array[static_cast<std::size_t>(k)] = value;
}

void store_entry(const PeakTable& table, int32_t k, const PeakEntry& e) noexcept {
  store_at(table.centroids, k, e.centroid);
  store_at(table.net_areas, k, e.net_area);
  store_at(table.backgrounds, k, e.background);
  store_at(table.net_sigmas, k, e.net_sigma);
  store_at(table.fwhms, k, e.fwhm);
  store_at(table.left_edges, k, e.left_edge);
  store_at(table.right_edges, k, e.right_edge);
}

}  // namespace

// The candidate handshake: record, then arm once per scan, then analyse-and-record. The first
// call that finds a pending candidate only arms, so a scan's first stored peak comes from its
// third call at the earliest.
int32_t peak_find(const ChannelStore& store, PeakSearchState& state, FitMatrix& fit,
                  int64_t channel, const PeakTable& table) noexcept {
  if (state.candidate_pending == 0) {
    state.candidate_pending = 1;
    state.prev_response = state.response;
    state.prev_channel = wrap_to_int32(channel);
    return 0;
  }
  if (state.analysis_armed == 0) {
    state.analysis_armed = 1;
    return 0;
  }
  const PeakEntry entry = analyse(store, fit, state.prev_channel);
  store_entry(table, state.peak_count, entry);
  state.peak_count = wrap_add(state.peak_count, 1);
  state.prev_response = state.response;
  state.prev_channel = wrap_to_int32(channel);
  return 0;
}

}  // namespace morvex
