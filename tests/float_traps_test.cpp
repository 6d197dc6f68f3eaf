// A host that runs with floating-point traps unmasked (FE_INVALID, FE_DIVBYZERO, FE_OVERFLOW),
// another rounding mode, flush-to-zero and denormals-are-zero, and flags of its own raised, calls
// every export on degenerate inputs: zero pivots, logarithms of zero and of negative numbers,
// 0/0 in the centroid estimators, NaN centroids in the peak analysis, aroi's zero slope divisor,
// NaN and infinite factors. No call may trap, every result must have the bits it has in the
// default environment, and after every call the host's environment must be exactly as it was.
//
// While the host environment is in force the test body does no floating-point arithmetic of its
// own (a comparison with a NaN would trap): results are kept as bit patterns and checked after
// the default environment is back.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define MORVEXCALC_HAVE_MXCSR 1
#endif

#include "support/engine_test.hpp"

namespace morvex::testing {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double DENORM = std::numeric_limits<double>::denorm_min();
constexpr double HUGE_VALUE = std::numeric_limits<double>::max();
constexpr int32_t MIN32 = std::numeric_limits<int32_t>::min();
constexpr int32_t MAX32 = std::numeric_limits<int32_t>::max();
constexpr int TRAPS = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;

#ifdef MORVEXCALC_HAVE_MXCSR
constexpr unsigned MXCSR_FTZ = 0x8000;
constexpr unsigned MXCSR_DAZ = 0x0040;
#endif

// Everything of the floating-point environment a host can observe.
struct Snapshot {
  std::fenv_t env;
  unsigned mxcsr = 0;
  int flags = 0;
  int rounding = 0;
  int enabled = 0;

  static Snapshot take() {
    Snapshot s;
    std::memset(&s.env, 0, sizeof(s.env));
    std::fegetenv(&s.env);
#ifdef MORVEXCALC_HAVE_MXCSR
    s.mxcsr = _mm_getcsr();
#endif
    s.flags = std::fetestexcept(FE_ALL_EXCEPT);
    s.rounding = std::fegetround();
    s.enabled = fegetexcept();
    return s;
  }
  // The x87 control, status and tag words and MXCSR of the environment record; its x87
  // last-instruction and operand pointers are left out, because on AMD processors a context
  // switch clears them at any moment (FXSAVE and XSAVE keep them only while an x87 exception is
  // pending), whatever code runs.
  bool same_environment(const Snapshot& o) const {
#if defined(__x86_64__) && defined(__GLIBC__)
    return env.__control_word == o.env.__control_word && env.__status_word == o.env.__status_word &&
           env.__tags == o.env.__tags && env.__mxcsr == o.env.__mxcsr;
#else
    return std::memcmp(&env, &o.env, sizeof(env)) == 0;
#endif
  }
  bool operator==(const Snapshot& o) const {
    return same_environment(o) && mxcsr == o.mxcsr && flags == o.flags && rounding == o.rounding &&
           enabled == o.enabled;
  }
};

struct HostMode {
  const char* name;
  int rounding;
  bool flush_denormals;               // FTZ and DAZ
  int traps;                          // exceptions unmasked
  bool x87_double_precision = false;  // the x87 control word alone changed, as some runtimes do
};

void PrintTo(const HostMode& mode, std::ostream* os) {
  *os << mode.name;
}

// The first mode is the default environment with flags of the host's own raised: the guard may
// take a shorter path there, which must keep the same promises.
const HostMode HOST_MODES[] = {
    {"DefaultWithFlags", FE_TONEAREST, false, 0},
    {"TrapsOnly", FE_TONEAREST, false, TRAPS},
    {"Upward", FE_UPWARD, false, TRAPS},
    {"Downward", FE_DOWNWARD, false, TRAPS},
    {"TowardZero", FE_TOWARDZERO, false, TRAPS},
    {"FlushDenormals", FE_TONEAREST, true, TRAPS},
    {"FlushDenormalsTowardZero", FE_TOWARDZERO, true, TRAPS},
    {"X87DoublePrecision", FE_TONEAREST, false, 0, true},
};

// Puts the host environment in force: flags of the host's own raised while still masked, then
// the mode's rounding and denormal handling, then the traps.
void enter_host_mode(const HostMode& mode) {
  std::fesetenv(FE_DFL_ENV);
  std::feraiseexcept(FE_INEXACT | FE_UNDERFLOW);
  std::fesetround(mode.rounding);
#ifdef MORVEXCALC_HAVE_MXCSR
  if (mode.flush_denormals) _mm_setcsr(_mm_getcsr() | MXCSR_FTZ | MXCSR_DAZ);
#endif
  if (mode.traps != 0) feenableexcept(mode.traps);
#ifdef MORVEXCALC_HAVE_MXCSR
  if (mode.x87_double_precision) {
    const uint16_t control = 0x027f;  // 53-bit precision, everything masked, nearest
    __asm__ volatile("fldcw %0" : : "m"(control));
  }
#endif
}

void leave_host_mode() {
  std::fesetenv(FE_DFL_ENV);
}

// Runs the calls of one case, keeping each result's bits and checking the environment after
// every call against what the host set.
class Recorder {
 public:
  explicit Recorder(Engine& e, bool check_environment) : e_(e), check_(check_environment) {
    if (check_) expected_ = Snapshot::take();
  }
  Engine& e() { return e_; }

  void keep(int32_t v) { bits_.push_back(static_cast<uint32_t>(v)); }
  void keep(double v) { bits_.push_back(std::bit_cast<uint64_t>(v)); }

  // Calls `call` (one export) and records whether the environment survived it.
  template <typename Call>
  void operator()(const char* name, Call call) {
    call();
    if (check_ && first_change_.empty() && !(Snapshot::take() == expected_)) first_change_ = name;
  }

  const std::vector<uint64_t>& bits() const { return bits_; }
  const std::string& first_change() const { return first_change_; }

 private:
  Engine& e_;
  bool check_;
  Snapshot expected_{};
  std::vector<uint64_t> bits_;
  std::string first_change_;
};

// The outputs of each routine, kept through the recorder.
void peak_scan(Recorder& r, const double (&params)[5]) {
  double c[8], a[8], b[8], s[8], w[8];
  int32_t le[8], re[8];
  for (int i = 0; i < 8; ++i) {
    c[i] = a[i] = b[i] = s[i] = w[i] = 0.0;
    le[i] = re[i] = 0;
  }
  int32_t n = 0;
  r("peak", [&] { n = r.e().peak(params, c, a, b, s, w, le, re); });
  r.keep(n);
  for (int i = 0; i < 8; ++i) {
    r.keep(c[i]);
    r.keep(a[i]);
    r.keep(b[i]);
    r.keep(s[i]);
    r.keep(w[i]);
    r.keep(le[i]);
    r.keep(re[i]);
  }
}

void coefficients(Recorder& r) {
  for (int32_t k = 0; k <= 3; ++k) {
    double v = 0.0;
    r("fitans", [&] { r.keep(r.e().fitans(k, &v)); });
    r.keep(v);
  }
}

void width_fit(Recorder& r, double centroid, int32_t channel, double c1, double c2, double c3,
               double c4) {
  double fwhm = 0.0, height = 0.0, area = 0.0;
  r("comp_fwhm",
    [&] { r.keep(r.e().comp_fwhm(centroid, channel, c1, c2, c3, c4, &fwhm, &height, &area)); });
  r.keep(fwhm);
  r.keep(height);
  r.keep(area);
}

void region(Recorder& r, int32_t window, int32_t channel, int32_t last) {
  int32_t p = 0, l = 0, rt = 0;
  double ga = 0.0, na = 0.0, bg = 0.0, fw = 0.0, ns = 0.0;
  r("aroi",
    [&] { r.keep(r.e().aroi(window, channel, last, &p, &l, &rt, &ga, &na, &bg, &fw, &ns)); });
  for (int32_t v : {p, l, rt}) r.keep(v);
  for (double v : {ga, na, bg, fw, ns}) r.keep(v);
}

void send(Recorder& r, int32_t ch, int32_t value) {
  r("sendspc", [&] { r.keep(r.e().sendspc(ch, value)); });
}

struct DegenerateCase {
  const char* name;
  std::function<void(Recorder&)> run;
};

const DegenerateCase CASES[] = {
    {"ChannelStoreAccessors",
     [](Recorder& r) {
       send(r, 0, MIN32);
       send(r, 8191, MAX32);
       send(r, -1, 5);
       for (int32_t ch : {0, 8191, -1, 8192}) {
         r("gch", [&] { r.keep(r.e().gch(ch)); });
         r("getspc", [&] { r.keep(r.e().getspc(ch)); });
         r("getCalcspc", [&] { r.keep(r.e().getCalcspc(ch)); });
       }
     }},
    {"SmoothingExtremeCounts",
     [](Recorder& r) {
       for (int32_t ch = 0; ch < 64; ++ch) send(r, ch, ch % 2 == 0 ? MAX32 : MIN32);
       for (int32_t type : {0, 1, 2, 9}) {
         r("smooth", [&] { r.keep(r.e().smooth(type, 5, 63)); });
         for (int32_t ch = 0; ch < 64; ++ch) r.keep(r.e().getCalcspc(ch));
       }
     }},
    {"ZeroAreaFilterNaNAndInfiniteFactor",
     [](Recorder& r) {
       send(r, 100, -50);  // a negative variance: the square root of a negative number
       send(r, 300, 1000);
       for (double factor : {NaN, INF, -INF, 0.0, DENORM}) {
         r("comp", [&] { r.keep(r.e().comp(100, factor)); });
         r("comp", [&] { r.keep(r.e().comp(5000, factor)); });  // variance 0 times infinity
       }
       peak_scan(r, {2.0, 0.0, 8191.0, 5.0, INF});
       peak_scan(r, {2.0, 0.0, 8191.0, 5.0, NaN});
       peak_scan(r, {NaN, NaN, NaN, NaN, NaN});
       peak_scan(r, {0.0, -INF, INF, HUGE_VALUE, -INF});
     }},
    {"PeakAnalysisNaNCentroid",
     [](Recorder& r) {
       // One negative neighbour: the centroid's logarithm has a negative argument.
       send(r, 999, -5);
       send(r, 1000, 1000);
       send(r, 1001, 50);
       peak_scan(r, {0.0, 900.0, 1100.0, 5.0, 0.0});
       coefficients(r);
       // Analyses on an empty stretch: every count 0, zero products and a zero-width fit.
       double c[8] = {}, a[8] = {}, b[8] = {}, s[8] = {}, w[8] = {};
       int32_t le[8] = {}, re[8] = {};
       for (int32_t ch : {4000, 4001, 4002, 4003}) {
         r("peak_find", [&] { r.keep(r.e().peak_find(ch, c, a, b, s, w, le, re)); });
       }
       for (int i = 0; i < 8; ++i) r.keep(c[i]);
     }},
    {"DerivativeSearchExtremeCounts",
     [](Recorder& r) {
       for (int32_t ch = 4000; ch < 4100; ++ch) send(r, ch, ch % 3 == 0 ? MAX32 : MIN32);
       int32_t peaks[4096] = {};
       r("naipeak", [&] { r.keep(r.e().naipeak(MAX32, 0, 3900, 4200, peaks)); });
       r("naipeak", [&] { r.keep(r.e().naipeak(8, -5, -100, 9000, peaks)); });
       for (int i = 0; i < 16; ++i) r.keep(peaks[i]);
       for (int32_t ch = 3990; ch < 4110; ++ch) r.keep(r.e().getCalcspc(ch));
     }},
    {"WidthFitDegenerateAndOverflowing",
     [](Recorder& r) {
       width_fit(r, 100.0, 100, 0.0, 0.0, 0.0, 0.0);                    // 0/0: every count 1
       width_fit(r, 100.0, 100, 7.0, 7.0, 7.0, 7.0);                    // zero numerator
       width_fit(r, 100.0, 100, -5.0, 40.0, 40.0, -1.0);                // logarithms of negatives
       width_fit(r, NaN, 100, 10.0, 40.0, 40.0, 5.0);                   // NaN centroid
       width_fit(r, INF, 100, 10.0, 40.0, 40.0, 5.0);                   // infinite distances
       width_fit(r, 100.5, 100, 1e300, HUGE_VALUE, HUGE_VALUE, 1e300);  // height overflows
       width_fit(r, 100.5, 100, DENORM, 1e-310, 1e-310, DENORM);        // subnormal counts
       width_fit(r, 100.5, 100, 1.0, 1.0 + 1e-15, 1.0 + 1e-15, 1.0);    // width overflows
     }},
    {"RegionOfInterestZeroDivisor",
     [](Recorder& r) {
       // Window -1: the walks end with the right edge one below the left.
       send(r, 998, 100);
       send(r, 999, 100);
       region(r, -1, 1000, 8191);
       region(r, 0, 0, 0);
       region(r, 8, 4000, 8191);  // all-zero region: variance 0
       for (int32_t ch = 5000; ch < 5200; ++ch) send(r, ch, MAX32);
       region(r, 64, 5100, 8191);
       region(r, MIN32, MAX32, MIN32);
     }},
    {"CentroidEstimatorsZeroDenominators",
     [](Recorder& r) {
       const int32_t rows[][6] = {
           {0, 0, 0, 0, 0, 0},    // every denominator 0
           {0, 5, -5, 3, -3, 0},  // centre of gravity over counts summing to 0
           {1, 0, 9, 4, 1, 1},    // Gaussian: y_m1 = 0
           {1, -4, 9, 4, 1, 1},   // Gaussian: negative ratio
           {1, 4, 0, 4, 1, 1},    // Gaussian: curvature ratio 0
           {1, 3, 6, 12, 1, 1},   // Gaussian: B = ln(36 / 36) = 0
           {1, 4, 6, 8, 1, 1},    // parabolic: 2 y0 = y_p1 + y_m1
           {MIN32, MAX32, MIN32, MAX32, MIN32, MAX32},
       };
       for (const auto& y : rows) {
         for (int32_t type : {0, 1, 2, 3, 4}) {
           r("peakfch",
             [&] { r.keep(r.e().peakfch(type, 100, y[0], y[1], y[2], y[3], y[4], y[5])); });
         }
       }
     }},
    {"PolynomialFitZeroPivots",
     [](Recorder& r) {
       const double x[] = {1.0, 1.0, 1.0, 2.0};
       const double y[] = {3.0, 4.0, 5.0, 1.0 / 3.0};
       r("fitdim", [&] { r.keep(r.e().fitdim(nullptr, nullptr, 0, 1)); });  // no points
       coefficients(r);
       r("fitdim", [&] { r.keep(r.e().fitdim(x, y, 2, 3)); });  // fewer points than coefficients
       coefficients(r);
       r("fitdim", [&] { r.keep(r.e().fitdim(x, y, 4, 2)); });  // two distinct x, three unknowns
       coefficients(r);
       const double wild_x[] = {NaN, INF, 1e200, -1e200};
       const double wild_y[] = {INF, -INF, 1.0, DENORM};
       r("fitdim", [&] { r.keep(r.e().fitdim(wild_x, wild_y, 4, 5)); });  // overflowing powers
       coefficients(r);
       const double tiny_x[] = {1.0, 2.0, 3.0};
       const double tiny_y[] = {1e-310, 2e-310, 3.5e-310};
       r("fitdim", [&] { r.keep(r.e().fitdim(tiny_x, tiny_y, 3, 1)); });  // subnormal results
       coefficients(r);
       double v = 0.0;
       r("fitans", [&] { r.keep(r.e().fitans(17, &v)); });
       r.keep(v);
     }},
    {"LogFitZeroAndNegativeValues",
     [](Recorder& r) {
       const double values[] = {0.0, -5.0, 0.0, -1.0, NaN, INF, DENORM, 1e308};
       r("fitLOG", [&] { r.keep(r.e().fitLOG(values, 0, 4)); });
       coefficients(r);
       r("fitLOG", [&] { r.keep(r.e().fitLOG(values, 0, 1)); });  // one value: a zero pivot
       coefficients(r);
       r("fitLOG", [&] { r.keep(r.e().fitLOG(values, 0, 8)); });
       coefficients(r);
       r("fitLOG", [&] { r.keep(r.e().fitLOG(values, 0, 0)); });
       coefficients(r);
     }},
};

using TrapParam = std::tuple<EngineKind, HostMode, std::size_t>;

class FloatTrapsTest : public ::testing::TestWithParam<TrapParam> {
 protected:
  void TearDown() override { leave_host_mode(); }
};

TEST_P(FloatTrapsTest, NoTrapSameBitsAndTheHostEnvironmentUntouched) {
  const auto& [kind, mode, index] = GetParam();
  const DegenerateCase& degenerate = CASES[index];

  std::fesetenv(FE_DFL_ENV);
  auto reference_engine = make_engine(kind);
  Recorder reference(*reference_engine, false);
  degenerate.run(reference);

  auto host_engine = make_engine(kind);
  enter_host_mode(mode);
  const Snapshot before = Snapshot::take();
  Recorder host(*host_engine, true);
  degenerate.run(host);
  const Snapshot after = Snapshot::take();
  leave_host_mode();

  EXPECT_TRUE(host.first_change().empty())
      << "the host's floating-point environment changed in " << host.first_change();
  EXPECT_TRUE(before == after);
  EXPECT_EQ(after.enabled, mode.traps);
  EXPECT_EQ(after.rounding, mode.rounding);
  EXPECT_EQ(after.flags & (FE_INEXACT | FE_UNDERFLOW), FE_INEXACT | FE_UNDERFLOW)
      << "the host's own flags must survive";
  EXPECT_EQ(after.flags & TRAPS, 0) << "flags the library raised must not reach the host";
#ifdef MORVEXCALC_HAVE_MXCSR
  EXPECT_EQ((after.mxcsr & (MXCSR_FTZ | MXCSR_DAZ)) != 0, mode.flush_denormals);
#endif
  EXPECT_EQ(host.bits(), reference.bits())
      << "results must not depend on the host's rounding mode or denormal handling";
}

std::string trap_param_name(const ::testing::TestParamInfo<TrapParam>& info) {
  const auto& [kind, mode, index] = info.param;
  return engine_kind_name(kind) + "_" + mode.name + "_" + CASES[index].name;
}

std::vector<std::size_t> case_indices() {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < std::size(CASES); ++i) out.push_back(i);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Hosts, FloatTrapsTest,
                         ::testing::Combine(::testing::ValuesIn(ALL_ENGINES),
                                            ::testing::ValuesIn(HOST_MODES),
                                            ::testing::ValuesIn(case_indices())),
                         trap_param_name);

// The documented answers for the degenerate inputs, obtained with the traps unmasked.
using DegenerateResultsTest = EngineTest;
MORVEXCALC_INSTANTIATE_FOR_ENGINES(DegenerateResultsTest);

TEST_P(DegenerateResultsTest, AreTheDocumentedOnes) {
  e().sendspc(998, 100);
  e().sendspc(999, 100);
  struct Roi {
    int32_t status, p, l, r;
    double ga, na, bg, fw, ns;
  } roi{};
  struct Centroid {
    int32_t type;
    int32_t y[6];
    double value;
  };
  // Each row is a degenerate case of its estimator: the result is ch exactly.
  Centroid centroids[] = {
      {0, {0, 0, 0, 0, 0, 0}, 0.0},  {1, {0, 0, 0, 0, 0, 0}, 0.0},   {2, {0, 0, 0, 0, 0, 0}, 0.0},
      {3, {0, 0, 0, 0, 0, 0}, 0.0},  {1, {0, 5, -5, 3, -3, 0}, 0.0}, {2, {1, 0, 9, 4, 1, 1}, 0.0},
      {2, {1, -4, 9, 4, 1, 1}, 0.0}, {2, {1, 4, 0, 4, 1, 1}, 0.0},   {2, {1, 3, 6, 12, 1, 1}, 0.0},
      {3, {1, 4, 6, 8, 1, 1}, 0.0},  {0, {7, 7, 7, 7, 7, 7}, 0.0},
  };
  double negative[3] = {}, zeros[3] = {};
  double empty_fit = 0.0, log_a = -1.0, log_b = -1.0;
  int32_t fit_status = 1;

  enter_host_mode(HOST_MODES[1]);  // traps unmasked
  roi.status =
      e().aroi(-1, 1000, 8191, &roi.p, &roi.l, &roi.r, &roi.ga, &roi.na, &roi.bg, &roi.fw, &roi.ns);
  for (Centroid& c : centroids) {
    c.value = e().peakfch(c.type, 100, c.y[0], c.y[1], c.y[2], c.y[3], c.y[4], c.y[5]);
  }
  e().comp_fwhm(100.0, 100, -5.0, 40.0, 40.0, 5.0, &negative[0], &negative[1], &negative[2]);
  e().comp_fwhm(100.0, 100, 0.0, 0.0, 0.0, 0.0, &zeros[0], &zeros[1], &zeros[2]);
  fit_status = e().fitdim(nullptr, nullptr, 0, 1);
  e().fitans(0, &empty_fit);
  const double values[] = {0.0, -5.0, 0.0, -1.0};
  e().fitLOG(values, 0, 4);
  e().fitans(0, &log_a);
  e().fitans(1, &log_b);
  leave_host_mode();

  // aroi: the right edge ends one below the left, the slope's divisor is 0 and the slope 0.
  EXPECT_EQ(roi.status, -1);
  EXPECT_EQ(roi.p, 1000);
  EXPECT_EQ(roi.l, 1001);
  EXPECT_EQ(roi.r, 1000);
  EXPECT_EQ(bits(roi.na), bits(0.0));
  EXPECT_EQ(bits(roi.bg), bits(0.0));
  EXPECT_EQ(roi.ns, 0.0);
  EXPECT_EQ(roi.fw, 0.0);
  for (const Centroid& c : centroids) {
    EXPECT_EQ(bits(c.value), bits(100.0)) << "type " << c.type << " y_m1 " << c.y[1];
  }
  // A negative count: fwhm 0, height and area NaN. Four zeros: a degenerate fit, all 0.
  EXPECT_EQ(bits(negative[0]), bits(0.0));
  EXPECT_TRUE(std::isnan(negative[1]) && std::isnan(negative[2]));
  for (double v : zeros) EXPECT_EQ(bits(v), bits(0.0));
  // No points: a zero pivot, the call still succeeds and the coefficient is NaN or infinite.
  EXPECT_EQ(fit_status, 0);
  EXPECT_FALSE(std::isfinite(empty_fit));
  // Zero and negative values count as 1: a flat line of logarithm 0.
  EXPECT_EQ(bits(log_a), bits(0.0));
  EXPECT_EQ(bits(log_b), bits(0.0));
}

}  // namespace
}  // namespace morvex::testing
