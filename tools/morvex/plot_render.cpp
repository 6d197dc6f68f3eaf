// The plot module: the drawing, with cairo, built as a shared module of its own that the tool
// loads at its first plot (plot_module.hpp), so that a run that draws nothing never loads cairo
// and the libraries it pulls in. Its one exported symbol is the entry point at the end.
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <tuple>

#include "morvexcalc_io/spectrum_file.hpp"
#include "plot.hpp"
#include "plot_module.hpp"
#include "plot_text.hpp"

namespace morvex::tool {

namespace {

constexpr double WIDTH = 1280;
constexpr double HEIGHT = 720;
constexpr double MARGIN_LEFT = 86;
constexpr double MARGIN_RIGHT = 26;
constexpr double MARGIN_TOP = 66;
constexpr double MARGIN_BOTTOM = 58;
constexpr const char* FONT = "DejaVu Sans";

struct Colour {
  double r, g, b;
};
constexpr Colour INK{0.10, 0.10, 0.12};
constexpr Colour MUTED{0.38, 0.40, 0.44};
constexpr Colour GRID{0.88, 0.89, 0.91};
constexpr Colour SPECTRUM{0.11, 0.21, 0.34};
constexpr Colour REGION{0.96, 0.64, 0.38};
constexpr Colour NET{0.93, 0.50, 0.20};
constexpr Colour MARKER{0.80, 0.13, 0.17};
constexpr Colour RESIDUAL{0.75, 0.09, 0.17};
// With a fitted model, the spectrum takes this share of the height and its residuals the rest,
// below a gap.
constexpr double SPECTRUM_SHARE = 0.72;
constexpr double PANE_GAP = 12;
constexpr std::array<Colour, 3> OVERLAYS{
    {{0.09, 0.60, 0.52}, {0.58, 0.30, 0.72}, {0.85, 0.55, 0.05}}};

std::string fixed(double value, int decimals) {
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::fixed, decimals);
  if (result.ec != std::errc{}) return "?";
  std::string text(buffer.data(), result.ptr);
  if (text == "-0" || text.rfind("-0.", 0) == 0) {
    if (text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  }
  return text;
}

// Up to three significant digits, no exponent (for tick mantissas and small counts).
std::string compact(double value) {
  for (int decimals = 0; decimals <= 3; ++decimals) {
    const std::string text = fixed(value, decimals);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    if (std::fabs(back - value) <= 1e-9 * std::max(1.0, std::fabs(value))) return text;
  }
  return fixed(value, 3);
}

// ---- drawing helpers ----------------------------------------------------------------------------

class Canvas {
 public:
  explicit Canvas(cairo_t* cr) : cr_(cr) {}
  cairo_t* get() const { return cr_; }

  void colour(Colour c, double alpha = 1.0) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, alpha); }

  void font(double size, bool bold = false) {
    cairo_select_font_face(cr_, FONT, CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size);
  }

  // Text must be valid UTF-8 (display_text() or the program's own strings).
  double advance(const std::string& text) {
    cairo_text_extents_t e{};
    cairo_text_extents(cr_, text.c_str(), &e);
    return e.x_advance;
  }

  cairo_text_extents_t extents(const std::string& text) {
    cairo_text_extents_t e{};
    cairo_text_extents(cr_, text.c_str(), &e);
    return e;
  }

  // Text at a baseline point, anchored left (0), centred (0.5) or right (1).
  void text(const std::string& text, double x, double y, double anchor = 0.0) {
    cairo_move_to(cr_, x - anchor * advance(text), y);
    cairo_show_text(cr_, text.c_str());
  }

  // The longest prefix of text (with an ellipsis when cut) that is at most width wide.
  std::string fitted(const std::string& text, double width) {
    if (advance(text) <= width) return text;
    const std::vector<size_t> starts = code_point_starts(text);
    size_t lo = 0;
    size_t hi = starts.size() - 1;
    while (lo < hi) {
      const size_t mid = (lo + hi + 1) / 2;
      if (advance(text.substr(0, starts[mid]) + "\u2026") <= width)
        lo = mid;
      else
        hi = mid - 1;
    }
    return lo == 0 ? std::string() : text.substr(0, starts[lo]) + "\u2026";
  }

  void line(double x0, double y0, double x1, double y1) {
    cairo_move_to(cr_, x0, y0);
    cairo_line_to(cr_, x1, y1);
    cairo_stroke(cr_);
  }

 private:
  cairo_t* cr_;
};

// A number as drawn on the count axis: plain, or m×10^e with a raised exponent.
struct CountLabel {
  std::string base;
  std::string exponent;
};

// Plain below plain_below, which the linear axis sets higher than the logarithmic one.
CountLabel count_label(double value, double plain_below) {
  if (value == 0) return {"0", ""};
  if (std::fabs(value) < plain_below) return {compact(value), ""};
  int e = static_cast<int>(std::floor(std::log10(std::fabs(value)) + 1e-9));
  double mantissa = value / std::pow(10.0, e);
  if (std::fabs(std::fabs(mantissa) - 1.0) < 1e-9)
    return {value < 0 ? "-10" : "10", std::to_string(e)};
  return {compact(mantissa) + "\u00d710", std::to_string(e)};
}

// Right-aligned at x, baseline y.
void draw_count_label(Canvas& c, const CountLabel& label, double x, double y, double size) {
  c.font(size * 0.72);
  const double exp_width = label.exponent.empty() ? 0 : c.advance(label.exponent);
  c.font(size);
  const double base_width = c.advance(label.base);
  c.text(label.base, x - exp_width - base_width, y);
  if (!label.exponent.empty()) {
    c.font(size * 0.72);
    c.text(label.exponent, x - exp_width, y - size * 0.42);
    c.font(size);
  }
}

// A step of 1, 2 or 5 times a power of ten that cuts span into about target pieces.
double nice_step(double span, double target) {
  const double raw = span / target;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw) return m * power;
  return 10.0 * power;
}

// The multiples of step from lo to hi, at most a few hundred of them, and only while they rise
// (a step below the values' resolution ends the list).
std::vector<double> ticks(double lo, double hi, double step) {
  std::vector<double> out;
  if (!(step > 0) || !std::isfinite(step) || !std::isfinite(lo) || !std::isfinite(hi)) return out;
  const double first = std::ceil(lo / step - 1e-9);
  for (int k = 0; k < 400; ++k) {
    const double v = (first + k) * step;
    if (v > hi + step * 1e-9 || (!out.empty() && !(v > out.back()))) break;
    out.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
  }
  return out;
}

int decimals_for(double step) {
  return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
}

// ---- the plot ---------------------------------------------------------------------------------

struct Box {
  double x0, y0, x1, y1;
  bool overlaps(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

class Plot {
 public:
  explicit Plot(const PlotRequest& r) : r_(r) {
    bins_ = r.counts.size();
    residuals_ = std::any_of(r.model.begin(), r.model.end(), [](double m) { return m > 0; });
    calibrated_ = calibration_usable();
    choose_x_range();
    choose_y_range();
  }

  void draw(cairo_t* cr) {
    Canvas c(cr);
    c.colour({1, 1, 1});
    cairo_paint(cr);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    draw_grid_and_axes(c);
    cairo_save(cr);
    cairo_rectangle(cr, left(), top(), plot_width(), plot_height());
    cairo_clip(cr);
    draw_regions(c);
    draw_spectrum(c);
    draw_overlays(c);
    cairo_restore(cr);
    if (residuals_) draw_residuals(c);
    draw_peaks(c);
    draw_frame(c);
    draw_header(c);
  }

 private:
  const PlotRequest& r_;
  size_t bins_ = 0;
  bool calibrated_ = false;
  double x_lo_ = 0, x_hi_ = 1;  // axis units (keV or channels)
  size_t first_bin_ = 0, last_bin_ = 0;
  double y_lo_ = 1, y_hi_ = 10;
  size_t hidden_labels_ = 0;
  bool residuals_ = false;  // a pane of the residuals under the spectrum
  double residual_span_ = 3;

  bool log_scale() const { return r_.scale == CountScale::log; }
  static double left() { return MARGIN_LEFT; }
  static double top() { return MARGIN_TOP; }
  static double plot_width() { return WIDTH - MARGIN_LEFT - MARGIN_RIGHT; }
  static double panes_height() { return HEIGHT - MARGIN_TOP - MARGIN_BOTTOM; }
  double plot_height() const {
    return residuals_ ? SPECTRUM_SHARE * panes_height() - PANE_GAP / 2 : panes_height();
  }
  double bottom() const { return top() + plot_height(); }
  static double right() { return left() + plot_width(); }
  // The residual pane (when there is one) and the x axis under both panes.
  double residual_top() const { return bottom() + PANE_GAP; }
  static double axis_bottom() { return top() + panes_height(); }

  // Position of bin i's low edge in input channels (channel c spans c - 0.5 .. c + 0.5).
  double edge(size_t i) const {
    return static_cast<double>(r_.first_channel) + width() * static_cast<double>(i) - 0.5;
  }
  double width() const { return static_cast<double>(std::max<int64_t>(r_.bin_channels, 1)); }
  double centre(size_t i) const { return (edge(i) + edge(i + 1)) / 2.0; }

  // The axis value of a position in input channels.
  double axis(double channel) const {
    return calibrated_ ? io::channel_energy(r_.energy_calibration, channel) : channel;
  }

  double sx(double axis_value) const {
    return left() + (axis_value - x_lo_) / (x_hi_ - x_lo_) * plot_width();
  }

  // Screen y of a count; what cannot be drawn (NaN, and on the logarithmic axis counts of 0 or
  // less) lies just below the plot, out of sight.
  double sy(double count) const {
    if (!std::isfinite(count)) return bottom() + 4;
    if (log_scale()) {
      if (!(count > 0)) return bottom() + 4;
      const double t =
          (std::log10(count) - std::log10(y_lo_)) / (std::log10(y_hi_) - std::log10(y_lo_));
      return bottom() - std::clamp(t, -0.1, 1.5) * plot_height();
    }
    const double t = (count - y_lo_) / (y_hi_ - y_lo_);
    return bottom() - std::clamp(t, -0.1, 1.5) * plot_height();
  }

  // An energy axis needs a calibration that rises over every bin edge.
  bool calibration_usable() const {
    if (r_.energy_calibration.empty() || bins_ == 0) return false;
    double previous = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i <= bins_; ++i) {
      const double e = io::channel_energy(r_.energy_calibration, edge(i));
      if (!std::isfinite(e) || !(e > previous)) return false;
      previous = e;
    }
    return true;
  }

  void choose_x_range() {
    if (bins_ == 0) throw std::runtime_error("no channels to plot");
    const double lo = axis(edge(0));
    const double hi = axis(edge(bins_));
    x_lo_ = lo;
    x_hi_ = hi;
    if (r_.range) {
      double from = r_.range->lo;
      double to = r_.range->hi;
      if (r_.range->kev && !calibrated_)
        throw std::runtime_error(
            r_.energy_calibration.empty()
                ? "--range in keV needs an energy calibration, and the spectrum has none"
                : "--range in keV needs an energy calibration that rises over the spectrum");
      if (!r_.range->kev && calibrated_) {
        from = axis(from);
        to = axis(to);
      }
      if (to <= lo || from >= hi) {
        const bool kev = calibrated_;
        const int digits = kev ? 1 : 0;
        throw std::runtime_error("--range lies outside the spectrum, which spans " +
                                 fixed(kev ? lo : lo + 0.5, digits) + ".." +
                                 fixed(kev ? hi : hi - 0.5, digits) + (kev ? " keV" : " channels"));
      }
      x_lo_ = std::max(from, lo);
      x_hi_ = std::min(to, hi);
    }
    if (!(x_hi_ > x_lo_)) x_hi_ = x_lo_ + 1;
    first_bin_ = bins_;
    last_bin_ = 0;
    for (size_t i = 0; i < bins_; ++i)
      if (axis(edge(i + 1)) > x_lo_ && axis(edge(i)) < x_hi_) {
        first_bin_ = std::min(first_bin_, i);
        last_bin_ = i;
      }
    if (first_bin_ == bins_) first_bin_ = last_bin_ = 0;
  }

  void choose_y_range() {
    double highest = -std::numeric_limits<double>::infinity();
    double lowest = std::numeric_limits<double>::infinity();
    double lowest_positive = std::numeric_limits<double>::infinity();
    auto take = [&](double v) {
      if (!std::isfinite(v)) return;
      v = std::clamp(v, -1e15, 1e15);  // beyond any count, and keeps the axis finite
      highest = std::max(highest, v);
      lowest = std::min(lowest, v);
      if (v > 0) lowest_positive = std::min(lowest_positive, v);
    };
    for (size_t i = first_bin_; i <= last_bin_; ++i) {
      take(r_.counts[i]);
      for (const PlotCurve& o : r_.overlays)
        if (i < o.counts.size()) take(o.counts[i]);
    }
    // Room above the highest point for the peaks' labels.
    const double data_share = r_.peaks.empty() ? 0.9 : 0.74;
    if (log_scale()) {
      if (!(highest > 0)) highest = 1;
      y_lo_ = lowest_positive <= 1 || !std::isfinite(lowest_positive)
                  ? 0.5
                  : std::pow(10.0, std::floor(std::log10(lowest_positive)));
      if (highest <= y_lo_) highest = y_lo_ * 10;
      y_hi_ = y_lo_ * std::pow(highest / y_lo_, 1.0 / data_share);
    } else {
      if (!std::isfinite(highest)) highest = lowest = 0;
      y_lo_ = std::min(0.0, lowest);
      if (highest <= y_lo_) highest = y_lo_ + 1;
      y_hi_ = y_lo_ + (highest - y_lo_) / data_share;
    }
  }

  void draw_grid_and_axes(Canvas& c) {
    cairo_t* cr = c.get();
    cairo_set_line_width(cr, 1.0);
    constexpr double tick_font = 12;
    if (residuals_) draw_residual_axis(c, tick_font);
    c.font(tick_font);
    // x ticks
    // Channels are whole numbers; energies take any step.
    const double fine = nice_step(x_hi_ - x_lo_, plot_width() / 110.0);
    const double step = calibrated_ ? fine : std::max(fine, 1.0);
    const int decimals = decimals_for(step);
    for (const double v : ticks(x_lo_, x_hi_, step)) {
      const double x = std::round(sx(v)) + 0.5;
      c.colour(GRID);
      c.line(x, top(), x, bottom());
      if (residuals_) c.line(x, residual_top(), x, axis_bottom());
      c.colour(INK);
      c.line(x, axis_bottom(), x, axis_bottom() + 5);
      c.text(fixed(v, decimals), x, axis_bottom() + 20, 0.5);
    }
    // minor x ticks
    const double minor = step / (step / std::pow(10.0, std::floor(std::log10(step))) == 2 ? 4 : 5);
    c.colour(INK);
    for (const double v : ticks(x_lo_, x_hi_, calibrated_ || minor >= 1 ? minor : 0)) {
      const double x = std::round(sx(v)) + 0.5;
      c.line(x, axis_bottom(), x, axis_bottom() + 3);
    }
    // y ticks
    if (log_scale())
      draw_log_ticks(c, tick_font);
    else
      draw_linear_ticks(c, tick_font);
    // axis titles
    c.colour(INK);
    c.font(13);
    c.text(calibrated_ ? "Energy (keV)" : "Channel", left() + plot_width() / 2, HEIGHT - 14, 0.5);
    const std::string y_title =
        r_.bin_channels > 1 ? "Counts per " + std::to_string(r_.bin_channels) + " channels (summed)"
                            : "Counts per channel";
    cairo_save(cr);
    cairo_translate(cr, 22, top() + plot_height() / 2);
    cairo_rotate(cr, -std::numbers::pi / 2);
    c.text(y_title, 0, 0, 0.5);
    cairo_restore(cr);
  }

  void y_tick(Canvas& c, double v, bool labelled, double font_size) {
    const double y = std::round(sy(v)) + 0.5;
    if (y < top() - 0.5 || y > bottom() + 0.5) return;
    if (labelled) {
      c.colour(GRID);
      c.line(left(), y, right(), y);
    }
    c.colour(INK);
    c.line(left() - (labelled ? 5 : 3), y, left(), y);
    if (labelled)
      draw_count_label(c, count_label(v, log_scale() ? 1e4 : 1e6), left() - 8, y + 4, font_size);
  }

  void draw_log_ticks(Canvas& c, double font_size) {
    const int first = static_cast<int>(std::floor(std::log10(y_lo_)));
    const int last = static_cast<int>(std::ceil(std::log10(y_hi_)));
    const double decade_px = plot_height() / (std::log10(y_hi_) - std::log10(y_lo_));
    // Where decades are tall, 2 and 5 get labels too; where short, some decades go unlabelled.
    const bool label_2_5 = decade_px > 150;
    const int label_every = std::max(1, static_cast<int>(std::ceil(22.0 / decade_px)));
    for (int e = first; e <= last; ++e) {
      const double p = std::pow(10.0, e);
      for (int m = 1; m <= 9; ++m) {
        const double v = m * p;
        if (v < y_lo_ * (1 - 1e-9) || v > y_hi_) continue;
        const bool major = m == 1 && e % label_every == 0;
        const bool labelled = major || (label_2_5 && (m == 2 || m == 5));
        if (m > 1 && decade_px < 30) continue;
        y_tick(c, v, labelled, font_size);
      }
    }
  }

  void draw_linear_ticks(Canvas& c, double font_size) {
    const double step = nice_step(y_hi_ - y_lo_, plot_height() / 70.0);
    for (const double v : ticks(y_lo_, y_hi_, step)) y_tick(c, v, true, font_size);
  }

  // The outline of the spectrum's steps over bins from..to, as a path.
  void steps_path(cairo_t* cr, size_t from, size_t to, double lo_channel, double hi_channel) {
    for (size_t i = from; i <= to && i < bins_; ++i) {
      const double a = std::max(edge(i), lo_channel);
      const double b = std::min(edge(i + 1), hi_channel);
      if (b <= a) continue;
      const double y = sy(r_.counts[i]);
      cairo_line_to(cr, sx(axis(a)), y);
      cairo_line_to(cr, sx(axis(b)), y);
    }
  }

  void draw_spectrum(Canvas& c) {
    cairo_t* cr = c.get();
    cairo_new_path(cr);
    steps_path(cr, first_bin_, last_bin_, edge(first_bin_), edge(last_bin_ + 1));
    c.colour(SPECTRUM);
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
  }

  void draw_overlays(Canvas& c) {
    cairo_t* cr = c.get();
    for (size_t k = 0; k < r_.overlays.size(); ++k) {
      const PlotCurve& o = r_.overlays[k];
      cairo_new_path(cr);
      // The curve stops where its values do (NaN), and goes on where they resume.
      for (size_t i = first_bin_; i <= last_bin_ && i < o.counts.size(); ++i) {
        if (std::isfinite(o.counts[i]))
          cairo_line_to(cr, sx(axis(centre(i))), sy(o.counts[i]));
        else
          cairo_new_sub_path(cr);
      }
      c.colour(OVERLAYS[k % OVERLAYS.size()]);
      cairo_set_line_width(cr, 1.6);
      cairo_stroke(cr);
    }
  }

  // The bins that a region of input channels covers.
  std::pair<size_t, size_t> bins_of(double lo_channel, double hi_channel) const {
    const double first = static_cast<double>(r_.first_channel) - 0.5;
    double a = std::floor((lo_channel - first) / width());
    double b = std::ceil((hi_channel - first) / width()) - 1;
    if (std::isnan(a)) a = 0;
    if (std::isnan(b)) b = 0;
    const double last = static_cast<double>(bins_) - 1;
    return {static_cast<size_t>(std::clamp(a, 0.0, last)),
            static_cast<size_t>(std::clamp(b, 0.0, last))};
  }

  bool visible(const PlotPeak& p) const {
    if (!std::isfinite(p.centroid_ch)) return false;
    const double a = axis(p.centroid_ch);
    return a >= x_lo_ && a <= x_hi_;
  }

  // Each region shaded under the curve, lightly down to the axis and strongly above the
  // straight line between its edges, where the peak stands out of the continuum.
  void draw_regions(Canvas& c) {
    cairo_t* cr = c.get();
    for (const PlotPeak& p : r_.peaks) {
      if (p.right_ch < p.left_ch) continue;
      const double lo = std::max(static_cast<double>(p.left_ch) - 0.5, edge(0));
      const double hi = std::min(static_cast<double>(p.right_ch) + 0.5, edge(bins_));
      if (hi <= lo) continue;
      const auto [from, to] = bins_of(lo, hi);
      cairo_new_path(cr);
      cairo_move_to(cr, sx(axis(lo)), bottom() + 4);
      steps_path(cr, from, to, lo, hi);
      cairo_line_to(cr, sx(axis(hi)), bottom() + 4);
      cairo_close_path(cr);
      c.colour(REGION, 0.3);
      cairo_fill(cr);

      // The straight line between the region's outermost bins.
      const double left_level = r_.counts[from];
      const double right_level = r_.counts[to];
      const double left_at = centre(from);
      const double right_at = centre(to);
      auto baseline = [&](size_t i) {
        if (right_at <= left_at) return left_level;
        const double t = std::clamp((centre(i) - left_at) / (right_at - left_at), 0.0, 1.0);
        return std::min(r_.counts[i], left_level + t * (right_level - left_level));
      };
      cairo_new_path(cr);
      steps_path(cr, from, to, lo, hi);
      for (size_t i = to + 1; i-- > from;) {
        const double a = std::max(edge(i), lo);
        const double b = std::min(edge(i + 1), hi);
        const double y = sy(baseline(i));
        cairo_line_to(cr, sx(axis(b)), y);
        cairo_line_to(cr, sx(axis(a)), y);
      }
      cairo_close_path(cr);
      c.colour(NET, 0.75);
      cairo_fill(cr);
    }
  }

  // The highest point (smallest y) of the spectrum and overlays between two screen columns.
  double curve_top(double x0, double x1) const {
    double y = bottom();
    for (size_t i = first_bin_; i <= last_bin_; ++i) {
      const double a = sx(axis(edge(i)));
      const double b = sx(axis(edge(i + 1)));
      if (b < x0 || a > x1) continue;
      y = std::min(y, sy(r_.counts[i]));
      for (const PlotCurve& o : r_.overlays)
        if (i < o.counts.size()) y = std::min(y, sy(o.counts[i]));
    }
    return std::max(y, top());
  }

  std::string label_of(const PlotPeak& p) const {
    if (!p.label.empty()) return display_text(p.label, 24);
    double energy = p.energy_kev;
    if (!std::isfinite(energy) && !r_.energy_calibration.empty())
      energy = io::channel_energy(r_.energy_calibration, p.centroid_ch);
    if (std::isfinite(energy)) return fixed(energy, 1);
    return fixed(p.centroid_ch, 1);
  }

  void draw_peaks(Canvas& c) {
    cairo_t* cr = c.get();
    struct Mark {
      const PlotPeak* peak;
      double x, apex, height;
    };
    std::vector<Mark> marks;
    for (const PlotPeak& p : r_.peaks) {
      if (!visible(p)) continue;
      const double x = sx(axis(p.centroid_ch));
      const size_t bin = bins_of(p.centroid_ch, p.centroid_ch).first;
      const double height = std::isfinite(r_.counts[bin]) ? r_.counts[bin] : -1.0;
      marks.push_back({&p, x, curve_top(x - 7, x + 7) - 3, height});
    }
    // The most significant peaks choose their label's place first.
    std::vector<size_t> order(marks.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const double sa = marks[a].peak->significance;
      const double sb = marks[b].peak->significance;
      const bool fa = std::isfinite(sa);
      const bool fb = std::isfinite(sb);
      if (fa != fb) return fa;
      if (fa && sa != sb) return sa > sb;
      return marks[a].height > marks[b].height;
    });
    // Markers: small triangles pointing down at each peak's top. They are obstacles for the
    // labels; markers drawn over each other count once.
    std::vector<Box> markers;
    for (const Mark& m : marks) markers.push_back({m.x - 4.5, m.apex - 8, m.x + 4.5, m.apex});
    std::sort(markers.begin(), markers.end(), [](const Box& a, const Box& b) {
      return std::tie(a.x0, a.y0) < std::tie(b.x0, b.y0);
    });
    markers.erase(std::unique(markers.begin(), markers.end(),
                              [](const Box& a, const Box& b) {
                                return std::fabs(a.x0 - b.x0) < 0.5 && std::fabs(a.y0 - b.y0) < 0.5;
                              }),
                  markers.end());
    std::vector<Box> labels;
    c.font(11);
    struct Placed {
      size_t mark;
      std::string text;
      double baseline_offset, bottom;
    };
    std::vector<Placed> placed;
    std::vector<Box> column;  // the obstacles that share a label's columns
    for (size_t index : order) {
      const Mark& m = marks[index];
      const std::string text = label_of(*m.peak);
      if (text.empty()) continue;
      // Markers this close are one spot to the eye: the more significant keeps the label, so a
      // stack of labels never reads as one.
      const bool crowded = std::any_of(placed.begin(), placed.end(), [&](const Placed& p) {
        return std::fabs(marks[p.mark].x - m.x) < 3;
      });
      if (crowded) {
        ++hidden_labels_;
        continue;
      }
      const cairo_text_extents_t e = c.extents(text);
      Box box{m.x - e.height / 2 - 1.5, 0, m.x + e.height / 2 + 1.5, m.apex - 11};
      box.y0 = box.y1 - e.x_advance - 3;
      column.clear();
      for (const std::vector<Box>* obstacles : {&markers, &labels})
        for (const Box& o : *obstacles)
          if (o.x0 < box.x1 && box.x0 < o.x1 && o.y0 < box.y1) column.push_back(o);
      // Move up past whatever it would cover, a bounded number of times; give up above the
      // plot's top.
      bool moved = true;
      for (int steps = 0; moved && box.y0 >= top() + 2 && steps < 1000; ++steps) {
        moved = false;
        for (const Box& o : column) {
          if (!box.overlaps(o)) continue;
          const double shift = box.y1 - (o.y0 - 2);
          box.y0 -= shift;
          box.y1 -= shift;
          moved = true;
        }
      }
      if (moved || box.y0 < top() + 2) {
        ++hidden_labels_;
        continue;
      }
      labels.push_back(box);
      placed.push_back({index, text, -(e.y_bearing + e.height / 2), box.y1 - 1.5});
    }
    // Draw: leader lines, markers, then labels.
    cairo_set_line_width(cr, 0.8);
    for (const Placed& p : placed) {
      const Mark& m = marks[p.mark];
      if (p.bottom < m.apex - 14) {
        c.colour(MUTED, 0.8);
        c.line(m.x, m.apex - 9, m.x, p.bottom + 1);
      }
    }
    c.colour(MARKER);
    for (const Mark& m : marks) {
      cairo_move_to(cr, m.x, m.apex);
      cairo_line_to(cr, m.x - 4, m.apex - 7);
      cairo_line_to(cr, m.x + 4, m.apex - 7);
      cairo_close_path(cr);
      cairo_fill(cr);
    }
    c.colour(MARKER);
    for (const Placed& p : placed) {
      const Mark& m = marks[p.mark];
      cairo_save(cr);
      cairo_translate(cr, m.x, p.bottom);
      cairo_rotate(cr, -std::numbers::pi / 2);
      cairo_move_to(cr, 0, p.baseline_offset);
      cairo_show_text(cr, p.text.c_str());
      cairo_restore(cr);
    }
  }

  void draw_frame(Canvas& c) {
    cairo_set_line_width(c.get(), 1.0);
    c.colour(INK);
    cairo_rectangle(c.get(), left() - 0.5, top() - 0.5, plot_width() + 1, plot_height() + 1);
    if (residuals_)
      cairo_rectangle(c.get(), left() - 0.5, residual_top() - 0.5, plot_width() + 1,
                      axis_bottom() - residual_top() + 1);
    cairo_stroke(c.get());
  }

  // A bin's residual, (counts - model) / sqrt(model), as the report draws it (a model under
  // one count taken as one); NaN outside the fitted regions.
  double residual(size_t i) const {
    if (i >= r_.model.size() || !std::isfinite(r_.model[i]) || !std::isfinite(r_.counts[i]))
      return std::nan("");
    return (r_.counts[i] - r_.model[i]) / std::sqrt(std::max(r_.model[i], 1.0));
  }

  // Screen y of a residual, clamped to the pane.
  double sr(double value) const {
    const double v = std::clamp(value, -residual_span_, residual_span_);
    return residual_top() +
           (residual_span_ - v) / (2 * residual_span_) * (axis_bottom() - residual_top());
  }

  // The pane's scale: the largest residual shown, at least 3 and at most 10 standard deviations.
  void choose_residual_span() {
    double largest = 0;
    for (size_t i = first_bin_; i <= last_bin_; ++i) {
      const double v = residual(i);
      if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
    }
    residual_span_ = std::clamp(std::ceil(largest), 3.0, 10.0);
  }

  void draw_residual_axis(Canvas& c, double font_size) {
    choose_residual_span();
    c.font(font_size);
    for (const double v : {-residual_span_, -2.0, 0.0, 2.0, residual_span_}) {
      const double y = std::round(sr(v)) + 0.5;
      c.colour(v == 0 ? MUTED : GRID);
      c.line(left(), y, right(), y);
      c.colour(INK);
      c.line(left() - 5, y, left(), y);
      // The two-sigma lines are labelled where they stand clear of the others' labels.
      if (std::fabs(v) != 2.0 || residual_span_ >= 6) c.text(compact(v), left() - 8, y + 4, 1.0);
    }
    cairo_save(c.get());
    cairo_translate(c.get(), 22, (residual_top() + axis_bottom()) / 2);
    cairo_rotate(c.get(), -std::numbers::pi / 2);
    c.colour(INK);
    c.font(13);
    c.text("Residual (\u03c3)", 0, 0, 0.5);
    cairo_restore(c.get());
  }

  // The residuals over the fitted regions, one line per run of fitted bins.
  void draw_residuals(Canvas& c) {
    cairo_t* cr = c.get();
    cairo_save(cr);
    cairo_rectangle(cr, left(), residual_top(), plot_width(), axis_bottom() - residual_top());
    cairo_clip(cr);
    cairo_new_path(cr);
    for (size_t i = first_bin_; i <= last_bin_; ++i) {
      const double v = residual(i);
      if (std::isfinite(v))
        cairo_line_to(cr, sx(axis(centre(i))), sr(v));
      else
        cairo_new_sub_path(cr);
    }
    c.colour(RESIDUAL);
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
    cairo_restore(cr);
  }

  // Title and details at the left, the legend at the right of the line below.
  void draw_header(Canvas& c) {
    cairo_t* cr = c.get();
    const double width = WIDTH - MARGIN_LEFT - MARGIN_RIGHT;
    c.colour(INK);
    c.font(17, true);
    c.text(c.fitted(display_text(r_.title, 300), width), left(), 28);

    struct Item {
      std::string text;
      int kind;  // 0 line, 1 region, 2 marker, 3 note, 4 net part of a region
      Colour colour;
    };
    std::vector<Item> items;
    items.push_back({display_text(r_.spectrum_legend, 60), 0, SPECTRUM});
    for (size_t k = 0; k < r_.overlays.size(); ++k)
      items.push_back({display_text(r_.overlays[k].legend, 60), 0, OVERLAYS[k % OVERLAYS.size()]});
    if (!r_.peaks.empty()) {
      items.push_back({"peak", 2, MARKER});
      items.push_back({"peak region", 1, REGION});
      items.push_back({"above its edges", 4, NET});
    }
    if (hidden_labels_ > 0)
      items.push_back({std::to_string(hidden_labels_) +
                           (hidden_labels_ == 1 ? " label" : " labels") +
                           " left out where lines are dense",
                       3, MUTED});
    c.font(12);
    constexpr double swatch = 20, gap = 6, spacing = 18;
    double total = 0;
    for (const Item& item : items)
      total += (item.kind == 3 ? 0 : swatch + gap) + c.advance(item.text) + spacing;
    total -= spacing;
    const double y = 50;
    double x = right() - total;
    for (const Item& item : items) {
      if (item.kind == 0) {
        c.colour(item.colour);
        cairo_set_line_width(cr, 2);
        c.line(x, y - 4, x + swatch, y - 4);
      } else if (item.kind == 1 || item.kind == 4) {
        c.colour(item.colour, item.kind == 1 ? 0.3 : 0.75);
        cairo_rectangle(cr, x, y - 10, swatch, 11);
        cairo_fill(cr);
      } else if (item.kind == 2) {
        c.colour(item.colour);
        const double m = x + swatch / 2;
        cairo_move_to(cr, m, y);
        cairo_line_to(cr, m - 4, y - 7);
        cairo_line_to(cr, m + 4, y - 7);
        cairo_close_path(cr);
        cairo_fill(cr);
      }
      if (item.kind != 3) x += swatch + gap;
      c.colour(item.kind == 3 ? MUTED : INK);
      c.text(item.text, x, y);
      x += c.advance(item.text) + spacing;
    }
    // Details to the left of the legend, cut where they would reach it.
    c.font(12);
    c.colour(MUTED);
    const double room = right() - total - left() - 24;
    if (room > 40) c.text(c.fitted(display_text(r_.subtitle, 300), room), left(), y);
  }
};

// The efficiency plot: points with their error bars and the curve with its one-sigma band on
// logarithmic axes, the residuals in standard deviations in a panel below.
class EfficiencyFigure {
 public:
  explicit EfficiencyFigure(const PlotRequest& r) : r_(r), e_(*r.efficiency) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    double lo = inf, hi = -inf, ylo = inf, yhi = -inf;
    const auto take = [&](double energy, double value) {
      if (!(energy > 0) || !(value > 0) || !std::isfinite(energy) || !std::isfinite(value)) return;
      lo = std::min(lo, energy);
      hi = std::max(hi, energy);
      ylo = std::min(ylo, value);
      yhi = std::max(yhi, value);
    };
    for (const EfficiencyPlotPoint& p : e_.points) {
      take(p.energy_kev, p.efficiency + p.sigma);
      take(p.energy_kev, std::max(p.efficiency - p.sigma, p.efficiency / 2));
      residual_ = std::max(residual_, std::min(std::fabs(p.residual), 50.0));
    }
    for (size_t i = 0; i < e_.curve.energy_kev.size(); ++i)
      take(e_.curve.energy_kev[i], e_.curve.efficiency[i]);
    if (!(lo < inf)) {
      lo = 100;
      hi = 1000;
      ylo = 1e-3;
      yhi = 1e-2;
    }
    if (!(hi > lo * 1.01)) {
      lo /= 1.2;
      hi *= 1.2;
    }
    if (!(yhi > ylo * 1.01)) {
      ylo /= 2;
      yhi *= 2;
    }
    x_lo_ = std::log10(lo) - 0.04 * std::log10(hi / lo);
    x_hi_ = std::log10(hi) + 0.04 * std::log10(hi / lo);
    y_lo_ = std::log10(ylo) - 0.08 * std::log10(yhi / ylo);
    y_hi_ = std::log10(yhi) + 0.08 * std::log10(yhi / ylo);
    residual_ = std::max(3.0, std::ceil(residual_ * 1.1));
  }

  void draw(cairo_t* cr) {
    Canvas c(cr);
    c.colour({1, 1, 1});
    cairo_paint(cr);
    cairo_set_line_width(cr, 1.0);
    draw_axes(c);
    cairo_save(cr);
    cairo_rectangle(cr, left(), top(), width(), upper_bottom() - top());
    cairo_clip(cr);
    draw_curve(c);
    draw_points(c, false);
    cairo_restore(cr);
    cairo_save(cr);
    cairo_rectangle(cr, left(), lower_top(), width(), bottom() - lower_top());
    cairo_clip(cr);
    draw_points(c, true);
    cairo_restore(cr);
    c.colour(INK);
    cairo_rectangle(cr, left() - 0.5, top() - 0.5, width() + 1, upper_bottom() - top() + 1);
    cairo_stroke(cr);
    cairo_rectangle(cr, left() - 0.5, lower_top() - 0.5, width() + 1, bottom() - lower_top() + 1);
    cairo_stroke(cr);
    c.font(17, true);
    c.text(c.fitted(display_text(r_.title, 300), WIDTH - left() - MARGIN_RIGHT), left(), 28);
    c.font(12);
    c.colour(MUTED);
    c.text(c.fitted(display_text(r_.subtitle, 300), WIDTH - left() - MARGIN_RIGHT), left(), 48);
  }

 private:
  const PlotRequest& r_;
  const EfficiencyPlot& e_;
  double x_lo_ = 2, x_hi_ = 3, y_lo_ = -3, y_hi_ = -2;  // decades
  double residual_ = 3;

  static double left() { return MARGIN_LEFT; }
  static double top() { return MARGIN_TOP; }
  static double width() { return WIDTH - MARGIN_LEFT - MARGIN_RIGHT; }
  static double bottom() { return HEIGHT - MARGIN_BOTTOM; }
  static double upper_bottom() { return top() + 0.70 * (bottom() - top()) - 12; }
  static double lower_top() { return upper_bottom() + 24; }

  double sx(double energy) const {
    return left() + (std::log10(energy) - x_lo_) / (x_hi_ - x_lo_) * width();
  }
  double sy(double value) const {
    return upper_bottom() -
           (std::log10(value) - y_lo_) / (y_hi_ - y_lo_) * (upper_bottom() - top());
  }
  double sr(double residual) const {
    const double r = std::clamp(residual, -residual_, residual_);
    return lower_top() + (residual_ - r) / (2 * residual_) * (bottom() - lower_top());
  }

  // 1, 2 and 5 times the powers of ten inside lo..hi (decades), or the decades alone when
  // those would be too many.
  static std::vector<double> log_ticks(double lo, double hi) {
    std::vector<double> out;
    const bool dense = hi - lo < 2.5;
    for (int d = static_cast<int>(std::floor(lo)); d <= static_cast<int>(std::ceil(hi)); ++d)
      for (double m : {1.0, 2.0, 5.0}) {
        if (!dense && m != 1.0) continue;
        const double v = m * std::pow(10.0, d);
        if (std::log10(v) >= lo && std::log10(v) <= hi) out.push_back(v);
      }
    return out;
  }

  void draw_axes(Canvas& c) {
    c.font(12);
    for (const double v : log_ticks(x_lo_, x_hi_)) {
      const double x = std::round(sx(v)) + 0.5;
      c.colour(GRID);
      c.line(x, top(), x, upper_bottom());
      c.line(x, lower_top(), x, bottom());
      c.colour(INK);
      c.line(x, bottom(), x, bottom() + 5);
      c.text(compact(v), x, bottom() + 20, 0.5);
    }
    for (const double v : log_ticks(y_lo_, y_hi_)) {
      const double y = std::round(sy(v)) + 0.5;
      c.colour(GRID);
      c.line(left(), y, left() + width(), y);
      c.colour(INK);
      c.line(left() - 5, y, left(), y);
      const int exponent = static_cast<int>(std::floor(std::log10(v) + 1e-9));
      const double mantissa = v / std::pow(10.0, exponent);
      const std::string text = compact(mantissa) + "e" + std::to_string(exponent);
      c.text(text, left() - 8, y + 4, 1.0);
    }
    for (const double r : {-residual_, -2.0, 0.0, 2.0, residual_}) {
      const double y = std::round(sr(r)) + 0.5;
      c.colour(r == 0 ? MUTED : GRID);
      c.line(left(), y, left() + width(), y);
      c.colour(INK);
      // The two-sigma lines are labelled where they stand clear of the zero line's label.
      if (std::fabs(r) != 2.0 || residual_ <= 6) c.text(compact(r), left() - 8, y + 4, 1.0);
    }
    c.colour(INK);
    c.font(13);
    c.text("energy (keV)", left() + width() / 2, HEIGHT - 14, 0.5);
    cairo_save(c.get());
    cairo_translate(c.get(), 22, (top() + upper_bottom()) / 2);
    cairo_rotate(c.get(), -std::numbers::pi / 2);
    c.text("full-energy-peak efficiency", 0, 0, 0.5);
    cairo_restore(c.get());
    cairo_save(c.get());
    cairo_translate(c.get(), 22, (lower_top() + bottom()) / 2);
    cairo_rotate(c.get(), -std::numbers::pi / 2);
    c.text("residual (sigma)", 0, 0, 0.5);
    cairo_restore(c.get());
  }

  void draw_curve(Canvas& c) {
    const EfficiencyPlotCurve& k = e_.curve;
    const size_t n = std::min({k.energy_kev.size(), k.efficiency.size(), k.relative_sigma.size()});
    if (n < 2) return;
    cairo_t* cr = c.get();
    cairo_new_path(cr);
    for (size_t i = 0; i < n; ++i)
      cairo_line_to(cr, sx(k.energy_kev[i]), sy(k.efficiency[i] * std::exp(k.relative_sigma[i])));
    for (size_t i = n; i-- > 0;)
      cairo_line_to(cr, sx(k.energy_kev[i]), sy(k.efficiency[i] * std::exp(-k.relative_sigma[i])));
    cairo_close_path(cr);
    c.colour(REGION, 0.35);
    cairo_fill(cr);
    cairo_new_path(cr);
    for (size_t i = 0; i < n; ++i) cairo_line_to(cr, sx(k.energy_kev[i]), sy(k.efficiency[i]));
    c.colour(SPECTRUM);
    cairo_set_line_width(cr, 2.0);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 1.0);
  }

  void draw_points(Canvas& c, bool residuals) {
    cairo_t* cr = c.get();
    for (const EfficiencyPlotPoint& p : e_.points) {
      if (!(p.energy_kev > 0) || !(p.efficiency > 0)) continue;
      const double x = sx(p.energy_kev);
      c.colour(p.in_fit ? MARKER : MUTED);
      double y = 0;
      if (residuals) {
        if (!std::isfinite(p.residual)) continue;
        y = sr(p.residual);
        c.line(x, sr(p.residual - 1), x, sr(p.residual + 1));
      } else {
        y = sy(p.efficiency);
        const double low = std::max(p.efficiency - p.sigma, p.efficiency * 1e-3);
        c.line(x, sy(low), x, sy(p.efficiency + p.sigma));
      }
      cairo_new_path(cr);
      cairo_arc(cr, x, y, 4.0, 0, 2 * std::numbers::pi);
      if (p.flagged) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_fill_preserve(cr);
        c.colour(p.in_fit ? MARKER : MUTED);
        cairo_stroke(cr);
      } else {
        cairo_fill(cr);
      }
    }
  }
};

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void check(cairo_status_t status, const char* what) {
  if (status != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string("cannot draw the plot (") + what +
                             "): " + cairo_status_to_string(status));
}

// Owns a cairo surface and its context.
struct Drawing {
  cairo_surface_t* surface;
  cairo_t* cr;
  explicit Drawing(cairo_surface_t* s) : surface(s), cr(cairo_create(s)) {}
  ~Drawing() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  Drawing(const Drawing&) = delete;
  Drawing& operator=(const Drawing&) = delete;
};

// The image's bytes, as the output's extension says; throws std::runtime_error.
template <class Figure>
std::string render_drawing(const PlotRequest& request, Figure plot) {
  std::string bytes;
  // Cairo shares its font caches between threads through its own atomics, which a thread
  // checker cannot follow and whose safety under the SVG surface we do not rely on: one plot is
  // drawn at a time. Reading, analysis and PNG compression still run in parallel.
  static std::mutex drawing;
  std::unique_lock<std::mutex> lock(drawing);
  if (lower_extension(request.output) == "svg") {
    {
      Drawing d(cairo_svg_surface_create_for_stream(append_bytes, &bytes, WIDTH, HEIGHT));
      check(cairo_surface_status(d.surface), "svg surface");
      cairo_svg_surface_restrict_to_version(d.surface, CAIRO_SVG_VERSION_1_1);
      cairo_svg_surface_set_document_unit(d.surface, CAIRO_SVG_UNIT_PX);
      plot.draw(d.cr);
      check(cairo_status(d.cr), "drawing");
      cairo_surface_finish(d.surface);
      check(cairo_surface_status(d.surface), "svg output");
    }
    return bytes;
  }
  Drawing d(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(WIDTH),
                                       static_cast<int>(HEIGHT)));
  check(cairo_surface_status(d.surface), "image surface");
  plot.draw(d.cr);
  check(cairo_status(d.cr), "drawing");
  cairo_surface_flush(d.surface);
  // The context holds the shared fonts; the pixels alone are this thread's.
  cairo_destroy(d.cr);
  d.cr = nullptr;
  lock.unlock();
  check(cairo_surface_write_to_png_stream(d.surface, append_bytes, &bytes), "png output");
  return bytes;
}

std::string render(const PlotRequest& request) {
  if (request.efficiency) return render_drawing(request, EfficiencyFigure(request));
  return render_drawing(request, Plot(request));
}

}  // namespace

}  // namespace morvex::tool

extern "C" MORVEX_PLOT_EXPORT bool morvex_plot_render(const char* version, size_t request_size,
                                                      const morvex::tool::PlotRequest* request,
                                                      std::string* bytes,
                                                      std::string* error) noexcept {
  try {
    // A module of another build would misread the request: it is refused, never called.
    if (std::strcmp(version, MORVEX_VERSION) != 0 ||
        request_size != sizeof(morvex::tool::PlotRequest)) {
      *error = std::string("the plot module belongs to morvex ") + MORVEX_VERSION +
               " of another build, not to morvex " + version;
      return false;
    }
    *bytes = morvex::tool::render(*request);
    return true;
  } catch (const std::exception& e) {
    try {
      *error = e.what();
    } catch (...) {
      error->clear();  // the tool then gives its own message
    }
  } catch (...) {
    error->clear();
  }
  return false;
}
