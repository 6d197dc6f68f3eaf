#include "reference/literal_rules.hpp"

#include <cmath>

namespace morvex::reference {
namespace {

// Signed 32-bit arithmetic with two's-complement wrap-around on overflow.
int32_t add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// Integer division truncating toward zero; the divisors here are never -1.
int32_t div(int32_t a, int32_t b) {
  return a / b;
}
// A double becomes an integer by truncation toward zero; out of range it is INT32_MIN.
int32_t truncate(double value) {
  if (value > -2147483649.0 && value < 2147483648.0) return static_cast<int32_t>(value);
  return INT32_MIN;
}

const float SMOOTH_WEIGHTS[6][8] = {
    {17.0f, 12.0f, -3.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {7.0f, 6.0f, 3.0f, -2.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {59.0f, 54.0f, 39.0f, 14.0f, -21.0f, 0.0f, 0.0f, 0.0f},
    {0.403f, 0.244f, 0.0545f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.283f, 0.221f, 0.106f, 0.031f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.204f, 0.18f, 0.124f, 0.0665f, 0.028f, 0.0f, 0.0f, 0.0f},
};
const float SMOOTH_NORMS[8] = {35.0f, 21.0f, 231.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f};

const int32_t FILTER_COEFFICIENTS[6][7] = {
    {-10, -1, 5, 1, 0, 0, 0}, {-10, -3, 4, 3, 1, 0, 0},    {-8, -5, -1, 4, 3, 2, 1},
    {-4, -3, 0, 5, 0, 0, 0},  {-20, -17, -8, 7, 28, 0, 0}, {-14, -13, -10, -5, 2, 11, 22},
};
const int32_t FILTER_VARIANCE_WEIGHTS[6][7] = {
    {100, 1, 25, 1, 0, 0, 0}, {100, 9, 16, 9, 1, 0, 0},      {64, 25, 1, 16, 9, 4, 1},
    {16, 9, 0, 25, 0, 0, 0},  {400, 289, 64, 49, 784, 0, 0}, {196, 169, 100, 25, 4, 121, 484},
};
const int32_t COEF_COUNTS[6] = {4, 5, 7, 4, 5, 7};

}  // namespace

int32_t LiteralLibrary::gch(int32_t ch) const {
  if (ch < 0 || ch >= CHANNELS) return 0;
  return spc[ch];
}

int32_t LiteralLibrary::sendspc(int32_t ch, int32_t value) {
  if (ch >= 0 && ch < CHANNELS) spc[ch] = value;
  return 0;
}

int32_t LiteralLibrary::smooth(int32_t type, int32_t width, int32_t last) {
  // A width below 2 is refused before anything is read or written.
  if (width < 2) return -1;
  // Both ends are copied unchanged. The reads of spc are direct; channels outside the spectrum
  // read 0 here as well.
  for (int32_t i = 0; i <= width; ++i) {
    calcspc[i] = gch(i);
    calcspc[last - i] = gch(last - i);
  }
  // Types 0 and 1 with width 5, 7 or 9 select the window; type 2 sets three terms.
  if (type == 0 || type == 1) {
    const int32_t base = type == 0 ? 0 : 3;
    if (width == 5) {
      terms = 3;
      row = base + 0;
    } else if (width == 7) {
      terms = 4;
      row = base + 1;
    } else if (width == 9) {
      terms = 5;
      row = base + 2;
    }
  } else if (type == 2) {
    terms = 3;
  }
  // The fixed kernel: 1, 1, 3, 2, 2 over n-2 .. n+2, divided by 9, rounded by adding 0.5.
  if (type == 2) {
    for (int32_t n = width + 1; n <= last - width - 1; ++n) {
      int32_t acc = mul(3, gch(n));
      for (int32_t i = 1; i <= 2; ++i) acc = add(add(acc, mul(2, gch(n + i))), gch(n - i));
      calcspc[n] = truncate(static_cast<double>(acc) / 9.0 + 0.5);
    }
    return 0;
  }
  // The weighted window held: truncated after every distance, then divided and truncated.
  const float* w = SMOOTH_WEIGHTS[row];
  for (int32_t n = width + 1; n <= last - width - 1; ++n) {
    int32_t acc = 0;
    if (terms >= 1) acc = truncate(static_cast<double>(gch(n)) * static_cast<double>(w[0]));
    for (int32_t i = 1; i <= terms - 1; ++i) {
      const double upper = static_cast<double>(gch(n + i)) * static_cast<double>(w[i]);
      const double lower = static_cast<double>(gch(n - i)) * static_cast<double>(w[i]);
      acc = truncate((static_cast<double>(acc) + upper) + lower);
    }
    calcspc[n] = truncate(static_cast<double>(acc) / static_cast<double>(SMOOTH_NORMS[row]));
  }
  return 0;
}

int32_t LiteralLibrary::comp(int32_t channel, double factor) {
  const int32_t t = filter_type;
  const int32_t n = coef_count;
  int32_t k0 = 0;
  int32_t q0 = 0;
  if (t >= 0 && t < 6) {
    k0 = FILTER_COEFFICIENTS[t][0];
    q0 = FILTER_VARIANCE_WEIGHTS[t][0];
  }
  // The centre channel's product.
  response = mul(gch(channel), k0);
  variance = static_cast<double>(mul(gch(channel), q0));
  // The neighbours' products, pair by pair outward, upper one first.
  if (t >= 0 && t < 6) {
    for (int32_t j = 1; j <= n - 1 && j < 7; ++j) {
      const int32_t* k = FILTER_COEFFICIENTS[t];
      const int32_t* q = FILTER_VARIANCE_WEIGHTS[t];
      response = add(response, mul(gch(channel + j), k[j]));
      response = add(response, mul(gch(channel - j), k[j]));
      variance = static_cast<double>(mul(gch(channel + j), q[j])) + variance;
      variance = static_cast<double>(mul(gch(channel - j), q[j])) + variance;
    }
  }
  // The threshold.
  threshold = 0.0 - std::sqrt(variance) * factor;
  return 0;
}

int32_t LiteralLibrary::peak(const double* params, const PeakArrays& table) {
  // The parameter block, each value truncated toward zero but the factor.
  filter_type = truncate(params[0]);
  const int32_t first = truncate(params[1]);
  const int32_t last = truncate(params[2]);
  const int32_t max = truncate(params[3]);
  const double factor = params[4];
  // A type without a row of the tables answers the last count. Negative types have no row
  // either; the library refuses them too.
  if (filter_type >= 6 || filter_type < 0) return peak_count;
  // The coefficient count of the type.
  coef_count = COEF_COUNTS[filter_type];
  // A fresh scan.
  peak_count = 0;
  prev_channel = 0;
  prev_response = 0;
  candidate_pending = 0;
  analysis_armed = 0;
  // The channels in turn: each significant one is a candidate, a rising run advances by two.
  int32_t i = first;
  bool stopping = false;
  for (;;) {
    comp(i, factor);
    if (i > last || peak_count >= max) break;
    if (static_cast<double>(response) < threshold) {
      if (prev_channel + 1 != i) {
        peak_find(i, table);
      } else if (response <= prev_response) {
        candidate_pending = 0;
        peak_find(i, table);
      } else {
        candidate_pending = 1;
        peak_find(i, table);
        i = i + 1;
        if (i > last || peak_count >= max) stopping = true;
        candidate_pending = 0;
      }
    }
    i = i + 1;
    if (stopping) break;
  }
  // One final step at the channel the loop stopped at.
  peak_find(i, table);
  return peak_count;
}

int32_t LiteralLibrary::peak_find(int32_t channel, const PeakArrays& table) {
  // Entry.
  if (candidate_pending == 0) {
    candidate_pending = 1;
    prev_response = response;
    prev_channel = channel;
    return 0;
  }
  if (analysis_armed == 0) {
    analysis_armed = 1;
    return 0;
  }
  const int32_t p = prev_channel;
  const int32_t k = peak_count;
  const auto y = [this](int32_t x) { return static_cast<double>(gch(x)); };

  // Centroid: three-point Gaussian interpolation around p.
  const double ym = y(p - 1);
  const double y0 = y(p);
  const double yp = y(p + 1);
  double delta = 0.0;
  if (yp * ym != 0.0) {
    delta = std::log(y0 * y0 / (yp * ym));
    if (delta != 0.0) delta = std::log(yp / ym) / delta * 0.5;
  }
  const double centroid = static_cast<double>(p) + delta;
  table.centroids[k] = centroid;

  // A first width on the gross counts (negative ones raised to 1) fixes the windows' distance.
  double g[4] = {y(p - 1), y(p), y(p + 1), y(p + 2)};
  for (double& v : g) {
    if (v < 0.0) v = 1.0;
  }
  const double w1 = comp_fwhm(centroid, p, g[0], g[1], g[2], g[3]).fwhm;
  const int32_t n = truncate((w1 * 3.0 + 2.9) / 2.0);

  // Eight background points, four each side; a window falling toward the peak or rising away
  // from it is levelled to the lowest of the three channels inward from it.
  const int32_t offsets[8] = {-n - 3, -n - 2, -n - 1, -n, n, n + 1, n + 2, n + 3};
  double xs[8];
  double ys[8];
  for (int i = 0; i < 8; ++i) {
    xs[i] = static_cast<double>(offsets[i]);
    ys[i] = y(p + offsets[i]);
  }
  if (ys[0] > ys[1] && ys[1] > ys[2] && ys[2] > ys[3]) {
    double m = ys[3];
    for (int32_t d = 1; d <= 3; ++d) {
      if (m > y(p - n + d)) m = y(p - n + d);
    }
    ys[0] = ys[1] = ys[2] = ys[3] = m;
  }
  if (ys[5] > ys[4] && ys[6] > ys[5] && ys[7] > ys[6]) {
    double m = ys[4];
    for (int32_t d = 1; d <= 3; ++d) {
      if (m > y(p + n - d)) m = y(p + n - d);
    }
    ys[4] = ys[5] = ys[6] = ys[7] = m;
  }

  // A straight background line through them.
  fitdim(xs, ys, 8, 1);
  const double a0 = fitans(0);
  const double a1 = fitans(1);

  // Net counts at p-1 .. p+2, each negative one raised to 1.
  double net[4] = {y(p - 1) - (a1 * (-1.0) + a0), y(p) - a0, y(p + 1) - (a0 + a1),
                   y(p + 2) - (a1 * 2.0 + a0)};
  for (double& v : net) {
    if (v < 0.0) v = 1.0;
  }

  // The width and the area on the net counts.
  const WidthFitResult second = comp_fwhm(centroid, p, net[0], net[1], net[2], net[3]);
  const double w = second.fwhm;
  const double area = second.area;

  // Edges and the background sum, asymmetric and centred on p; the net area's deviation.
  table.left_edges[k] = truncate(static_cast<double>(p) - 1.6 * w);
  table.right_edges[k] = truncate(static_cast<double>(p) + 1.8 * w);
  const int32_t lo = truncate(0 - 1.4 * w);
  const int32_t hi = truncate(1.6 * w);
  double background = 0.0;
  for (int32_t j = lo; j <= hi; ++j) background += static_cast<double>(j) * a1 + a0;
  table.backgrounds[k] = background;
  table.net_sigmas[k] = 0.0;
  if (area > 0.0) {
    table.net_sigmas[k] =
        std::sqrt(static_cast<double>(hi - lo + 1) * 0.5 * background + (area + background));
  }
  table.net_areas[k] = area;
  table.fwhms[k] = w;

  peak_count = peak_count + 1;
  prev_response = response;
  prev_channel = channel;
  return 0;
}

int32_t LiteralLibrary::naipeak(int32_t window, int32_t min_run, int32_t start, int32_t stop,
                                int32_t* peaks) {
  // The whole calculated spectrum is cleared.
  for (int32_t& c : calcspc) c = 0;
  const int32_t h = window / 2;
  bool rising = false;
  int32_t run = 0;
  int32_t n = 0;
  // The derivative of every examined channel, and a peak at the end of each long rising run.
  for (int32_t x = start; x < stop; ++x) {
    float d = 0.0f;
    for (int32_t k = 1; k <= h; ++k) {
      const int32_t term = mul(k, sub(gch(x + k), gch(x - k)));
      d = static_cast<float>(static_cast<double>(d) + static_cast<double>(term));
    }
    calcspc[x] = truncate(static_cast<double>(d));
    if (d > 0.0f) {
      run = run + 1;
      rising = true;
    } else if (rising) {
      if (run > min_run) {
        float maximum = 0.0f;
        int32_t position = 0;
        for (int32_t yy = x - 10; yy <= x + 9; ++yy) {
          if (static_cast<double>(gch(yy)) > static_cast<double>(maximum)) {
            maximum = static_cast<float>(gch(yy));
            position = yy;
          }
        }
        peaks[n] = position;
        n = n + 1;
      }
      run = 0;
      rising = false;
    }
  }
  return n;
}

RegionResult LiteralLibrary::aroi(int32_t window, int32_t channel, int32_t last) const {
  RegionResult out{};
  const auto s5 = [this](int32_t i) {
    return add(add(add(add(gch(i - 2), gch(i - 1)), gch(i)), gch(i + 1)), gch(i + 2));
  };
  // The peak: the largest five-channel sum near the channel.
  int32_t best = channel;
  int32_t best_sum = s5(channel);
  int32_t lo = channel - window;
  if (lo < 0) lo = 20;
  int32_t hi = channel + window;
  if (hi > last) hi = last - 20;
  for (int32_t i = lo; i < hi; ++i) {
    if (s5(i) > best_sum) {
      best_sum = s5(i);
      best = i;
    }
  }
  const int32_t P = best;
  out.peak_channel = P;

  // The left edge: walk down while the five channels below average less than the two at it.
  int32_t L = P - 3 * window;
  if (L < 6) L = 6;
  int32_t e = P - window;
  int32_t m2 = div(add(gch(e), gch(e + 1)), 2);
  for (;;) {
    const int32_t m5 =
        div(add(add(add(add(gch(e - 1), gch(e - 2)), gch(e - 3)), gch(e - 4)), gch(e - 5)), 5);
    bool last_pass = true;
    if (m5 < m2) {
      e = e - 1;
      last_pass = false;
    }
    if (e <= L || e < 10) last_pass = true;
    m2 = div(add(gch(e), gch(e + 1)), 2);
    if (last_pass) break;
  }
  if (e < 2) e = 2;
  int32_t EL = e;

  // The right edge, the same way upward.
  e = P + window;
  const int32_t R = P + 4 * window;
  m2 = div(add(gch(e), gch(e - 1)), 2);
  for (;;) {
    const int32_t m5 =
        div(add(add(add(add(gch(e + 1), gch(e + 2)), gch(e + 3)), gch(e + 4)), gch(e + 5)), 5);
    bool last_pass = true;
    if (m2 > m5) {
      e = e + 1;
      last_pass = false;
    }
    if (e >= R || e > last - 10) last_pass = true;
    m2 = div(add(gch(e), gch(e - 1)), 2);
    if (last_pass) break;
  }
  if (e > last) e = last - 10;
  int32_t ER = e;

  // The background line between the edges' three-channel means.
  const int32_t bl = div(add(add(gch(EL), gch(EL - 1)), gch(EL + 1)), 3);
  const int32_t br = div(add(add(gch(ER), gch(ER + 1)), gch(ER - 1)), 3);
  // A region of no channels (ER = EL - 1) has no slope; the library leaves the line flat.
  const double s = ER - EL + 1 == 0 ? 0.0
                                    : (static_cast<double>(br) - static_cast<double>(bl)) /
                                          static_cast<double>(ER - EL + 1);

  // Four block sums above the line around the peak; any below 1 is raised to 1 (status -1).
  const int32_t q = window / 4;
  double Y[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  for (int32_t j = 0; j <= q - 1; ++j) {
    for (int32_t k = 1; k <= 4; ++k) {
      const int32_t x = P + (k - 3) * q + j + 1;
      Y[k] += static_cast<double>(sub(gch(x), gch(EL))) - static_cast<double>(x - EL) * s;
    }
  }
  out.status = 0;
  for (int32_t k = 1; k <= 4; ++k) {
    if (Y[k] < 1.0) {
      Y[k] = 1.0;
      out.status = -1;
    }
  }

  // The centroid from the middle blocks.
  const double u = std::log(Y[3] / Y[1]);
  const double v = std::log(Y[2] * Y[2] / (Y[3] * Y[1]));
  const double d = v != 0.0 ? (u / v) * 0.5 : 0.0;
  const double x0 = static_cast<double>(P) + d;

  // The width fit on the block sums.
  const WidthFitResult fit = comp_fwhm(x0, P, Y[1], Y[2], Y[3], Y[4]);
  const double w = fit.fwhm;
  const double ga = fit.area;
  out.gauss_area = ga;

  // With a Gaussian area, the edges are narrowed to three widths on either side.
  if (ga != 0.0) {
    const int32_t l2 = truncate(static_cast<double>(P) - (static_cast<double>(q) * w) * 3.0);
    if (l2 > EL) EL = l2;
    const int32_t r2 = truncate((static_cast<double>(q) * w) * 3.0 + static_cast<double>(P));
    if (r2 < ER) ER = r2;
  }
  out.left = EL;
  out.right = ER;

  // The gross and net areas, the trapezoid background and the net area's deviation.
  double G = 0.0;
  for (int32_t x = EL; x <= ER; ++x) G += static_cast<double>(gch(x));
  const double Bg = static_cast<double>(div(mul(add(gch(EL), gch(ER)), ER - EL + 1), 2));
  const double N = G - Bg;
  out.net_area = N;
  out.background = Bg;
  out.fwhm = static_cast<double>(q) * w;
  const double V = (static_cast<double>(ER - EL + 1) * 0.5) * Bg + (N + Bg);
  if (V > 0.0) {
    out.net_sigma = std::sqrt(V);
  } else {
    out.net_sigma = 0.0;
    out.fwhm = 0.0;
  }
  return out;
}

WidthFitResult comp_fwhm(double centroid, int32_t channel, double count1, double count2,
                         double count3, double count4) {
  // Zero counts count as 1.
  double y[4] = {count1, count2, count3, count4};
  for (double& v : y) {
    if (v == 0.0) v = 1.0;
  }
  // The sums of the straight line ln(y) against t = (x - centroid)^2.
  double s_l = 0.0;
  double s_t = 0.0;
  double s_tt = 0.0;
  double s_tl = 0.0;
  for (int32_t i = 0; i < 4; ++i) {
    const double x = static_cast<double>(channel - 1 + i);
    const double l = std::log(y[i]);
    const double t = (x - centroid) * (x - centroid);
    s_l += l;
    s_t += t;
    s_tt += t * t;
    s_tl += l * t;
  }
  // Its denominator and numerator.
  const double D = 4.0 * s_tt - s_t * s_t;
  const double N = 4.0 * s_tl - s_t * s_l;
  // A vertical or flat line gives nothing.
  if (D == 0.0 || N == 0.0) return {0.0, 0.0, 0.0};
  // Slope and intercept.
  const double b = N / D;
  const double a = (s_l - b * s_t) * 0.25;
  // The width from the slope, the height from the intercept, the area from both.
  const double w = b < 0.0 ? std::sqrt(-2.773 / b) : 0.0;
  WidthFitResult out{w, std::exp(a), (1.064 * w) * std::exp(a)};
  // A width above 20 channels is not reported; the area keeps it.
  if (w > 20.0) out.fwhm = 0.0;
  return out;
}

int32_t LiteralLibrary::fitdim(const double* x, const double* y, int32_t number, int32_t degree) {
  double(&c)[18][18] = fit_matrix;
  const int32_t d = degree;
  const int32_t m = d + 1;
  // The matrix starts cleared.
  for (int32_t k = 0; k < 18; ++k) {
    for (int32_t r = 0; r < 18; ++r) c[k][r] = 0.0;
  }
  // The group of the solution.
  fit_solution_column = m + 1;
  // The power sums S_p and the moments T_p over the points. S_p for p < m lives in [p + 1][1],
  // for p >= m in [m][p - m + 2]; T_p in [m + 1][p + 1].
  const auto power_sum = [&c, m](int32_t p) -> double& {
    return p < m ? c[p + 1][1] : c[m][p - m + 2];
  };
  for (int32_t t = 0; t < number; ++t) {
    double u = 1.0;
    double v = y[t];
    for (int32_t p = 0; p <= d; ++p) {
      power_sum(p) += u;
      c[m + 1][p + 1] += v;
      u = u * x[t];
      v = v * x[t];
    }
    for (int32_t p = d + 1; p <= 2 * d; ++p) {
      power_sum(p) += u;
      u = u * x[t];
    }
  }
  // The rest of the normal-equation matrix, from the diagonals of the power sums.
  for (int32_t r = 2; r <= m; ++r) {
    for (int32_t k = 1; k <= m - 1; ++k) c[k][r] = c[k + 1][r - 1];
  }
  // Gauss-Jordan elimination without pivot search.
  for (int32_t j = 1; j <= m; ++j) {
    const double pivot = c[j][j];
    for (int32_t k = 1; k <= m + 1; ++k) c[k][j] = c[k][j] / pivot;
    for (int32_t i = 1; i <= m; ++i) {
      if (i == j) continue;
      const double f = c[j][i];
      for (int32_t k = j + 1; k <= m + 1; ++k) c[k][i] = c[k][i] - f * c[k][j];
    }
  }
  return 0;
}

double LiteralLibrary::fitans(int32_t index) const {
  return fit_matrix[fit_solution_column][index + 1];
}

int32_t LiteralLibrary::fitLOG(const double* values, int32_t first, int32_t number) {
  // At most 4000 values.
  int32_t n = number;
  if (n > 4000) n = 4000;
  // The points: abscissas first + i, base-10 logarithms of the values, those below 1 as 1.
  for (int32_t i = 0; i < n; ++i) {
    log_fit_x[i] = static_cast<double>(first + i);
    double w = values[first + i];
    if (w < 1.0) w = 1.0;
    log_fit_y[i] = std::log10(w);
  }
  // A straight line through them.
  fitdim(log_fit_x, log_fit_y, n, 1);
  return 0;
}

}  // namespace morvex::reference
