#include "exports_harness.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "common/simd_dispatch.hpp"
#include "morvexcalc.h"
#include "morvexcalc.hpp"
#include "reference/literal_rules.hpp"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace morvex::fuzz {
namespace {

constexpr int32_t CHANNELS = MORVEXCALC_SPC_CHANNELS;
constexpr int32_t MIN32 = std::numeric_limits<int32_t>::min();
constexpr int32_t MAX32 = std::numeric_limits<int32_t>::max();

// fitdim arrays beyond this many points are passed as null (a caller cannot hand over 16 GiB;
// the null path with a huge count is the interesting one there).
constexpr int32_t MAX_FIT_POINTS = 1 << 16;
// A scan analyses at most one peak per channel whose filter reaches the spectrum (8191 + 2 x 6
// of them) plus the final call, so no table of a correct scan needs more entries than this; for
// a larger max_peaks the harness allocates this many and a write beyond still lands in the guard.
constexpr std::size_t MAX_TABLE_ENTRIES = CHANNELS + 64;
// aroi's block sums read window/4 channels per block whatever the window, so a window near
// INT32_MAX costs 2e9 reads (seconds per call). Beyond 16384 every block channel lies outside
// the spectrum already, so larger windows only add more terms of the same kind: the harness
// limits positive windows to this, which keeps a call within a millisecond.
constexpr int32_t MAX_AROI_WINDOW = 1 << 18;
// naipeak reads min(window / 2, 8191) channel pairs per examined channel: up to 50 million
// reads for a wide window over the whole spectrum (tens of milliseconds). Each input may spend
// this many pairs; a call that would exceed what is left gets the widest window that fits (0 once
// the budget is spent), so wide windows are still tried over short ranges and an input stays fast.
constexpr int64_t NAIPEAK_PAIR_BUDGET = int64_t{1} << 19;

const char* const OP_NAMES[] = {"gch",           "sendspc",  "getspc",    "getCalcspc", "peakfch",
                                "smooth",        "peak",     "peak_find", "comp",       "comp_fwhm",
                                "aroi",          "naipeak",  "fitdim",    "fitans",     "fitLOG",
                                "fill_spectrum", "write_run"};
static_assert(std::size(OP_NAMES) == static_cast<std::size_t>(Op::count));

uint64_t bits_of(double v) {
  return std::bit_cast<uint64_t>(v);
}
uint64_t bits_of(int32_t v) {
  return static_cast<uint32_t>(v);
}
// A 32-bit result as the bits the harness compares.
uint64_t ret(int32_t v) {
  return bits_of(v);
}

// The literal forms are other code: a compiler may commute the operands of an addition or a
// multiplication, and when both are NaN that decides which payload (and sign) the result carries.
// Against them a NaN matches any NaN; every other value must match to the bit.
bool same_as_literal(double library, double literal) {
  return bits_of(library) == bits_of(literal) || (std::isnan(library) && std::isnan(literal));
}

template <typename T>
T sentinel();
template <>
double sentinel<double>() {
  return std::bit_cast<double>(uint64_t{0x7ff4deadbeef0001});  // a NaN no arithmetic produces
}
template <>
int32_t sentinel<int32_t>() {
  return static_cast<int32_t>(0xdeadbeefu);
}

const Call* current_call = nullptr;

[[noreturn]] __attribute__((format(printf, 1, 2))) void finding(const char* format, ...) {
  std::fprintf(stderr, "\n*** finding");
  if (current_call != nullptr) {
    const Call& c = *current_call;
    std::fprintf(stderr, " in %s(", OP_NAMES[static_cast<std::size_t>(c.op)]);
    for (int32_t v : c.a) std::fprintf(stderr, "%d, ", v);
    for (double v : c.d) std::fprintf(stderr, "%a, ", v);
    std::fprintf(stderr, "nulls %#x)", c.nulls);
  }
  std::fprintf(stderr, ": ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::abort();
}

// The parts of the floating-point environment a host sets or tests: the x87 control, status and
// tag words and MXCSR. The x87 last-instruction and operand pointers stored in the same record
// are left out: they describe the last x87 instruction run, and on AMD processors a context
// switch clears them at any moment (FXSAVE and XSAVE keep them only while an x87 exception is
// pending), so they change under any code, the library's or not.
bool same_environment(const std::fenv_t& a, const std::fenv_t& b) {
#if defined(__x86_64__) && defined(__GLIBC__)
  return a.__control_word == b.__control_word && a.__status_word == b.__status_word &&
         a.__tags == b.__tags && a.__mxcsr == b.__mxcsr;
#else
  return std::memcmp(&a, &b, sizeof a) == 0;
#endif
}

// Every other call runs the way a strict host would: FE_INVALID, FE_DIVBYZERO and FE_OVERFLOW
// unmasked, so floating-point work outside the library's guard on any path traps (SIGFPE, a
// finding). The calls between run in the default environment, where the guard may take a
// shorter path. Either way the whole environment, flags included, is compared before and after.
bool strict_host = false;

template <typename Call>
auto as_host(Call call) {
  constexpr int traps = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;
  if (strict_host) feenableexcept(traps);
  std::fenv_t before;
  std::fenv_t after;
  std::memset(&before, 0, sizeof before);
  std::memset(&after, 0, sizeof after);
  std::fegetenv(&before);
  auto result = call();
  std::fegetenv(&after);
  if (strict_host) fedisableexcept(traps);
  if (!same_environment(before, after)) finding("the host's floating-point environment changed");
  return result;
}

// A caller array of exactly `entries` entries with a guard zone on each side. Entries and guards
// start as a sentinel; while a call runs the guards are poisoned for AddressSanitizer too, so a
// read there is caught as well as a write.
template <typename T>
class Guarded {
 public:
  static constexpr std::size_t GUARD = 16;
  Guarded() = default;
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  ~Guarded() { disarm(); }

  void prepare(std::size_t entries, bool present) {
    disarm();
    entries_ = entries;
    present_ = present;
    storage_.assign(present ? entries + 2 * GUARD : 0, sentinel<T>());
    original_.clear();
  }
  // An input array: its entries take these values, which the call must leave as they are.
  void set_input(const std::vector<T>& values) {
    if (!present_) return;
    std::copy(values.begin(), values.end(), storage_.begin() + GUARD);
    original_ = values;
  }
  T* data() { return present_ ? storage_.data() + GUARD : nullptr; }
  std::span<T> span() { return present_ ? std::span<T>(data(), entries_) : std::span<T>(); }
  bool present() const { return present_; }
  std::size_t size() const { return entries_; }
  T at(std::size_t i) const { return storage_[GUARD + i]; }
  bool untouched(std::size_t i) const { return bits_of(at(i)) == bits_of(sentinel<T>()); }

  void arm() {
    if (!present_ || armed_) return;
    ASAN_POISON_MEMORY_REGION(storage_.data(), GUARD * sizeof(T));
    ASAN_POISON_MEMORY_REGION(storage_.data() + GUARD + entries_, GUARD * sizeof(T));
    armed_ = true;
  }
  void disarm() {
    if (!armed_) return;
    ASAN_UNPOISON_MEMORY_REGION(storage_.data(), storage_.size() * sizeof(T));
    armed_ = false;
  }
  // Guards intact, and an input's entries unchanged.
  void check(const char* name) const {
    if (!present_) return;
    for (std::size_t g = 0; g < GUARD; ++g) {
      if (bits_of(storage_[g]) != bits_of(sentinel<T>())) {
        finding("%s: written %zu entries before its start", name, GUARD - g);
      }
      if (bits_of(storage_[GUARD + entries_ + g]) != bits_of(sentinel<T>())) {
        finding("%s: written at entry %zu of %zu", name, entries_ + g, entries_);
      }
    }
    for (std::size_t i = 0; i < original_.size(); ++i) {
      if (bits_of(at(i)) != bits_of(original_[i])) finding("%s: input entry %zu changed", name, i);
    }
  }

 private:
  std::vector<T> storage_;
  std::vector<T> original_;
  std::size_t entries_ = 0;
  bool present_ = false;
  bool armed_ = false;
};

// Every array one call can take: up to five double and three integer outputs, two inputs.
struct Buffers {
  std::array<Guarded<double>, 5> d;
  std::array<Guarded<int32_t>, 3> i;
  Guarded<double> in_a;
  Guarded<double> in_b;

  void arm() {
    for (auto& g : d) g.arm();
    for (auto& g : i) g.arm();
    in_a.arm();
    in_b.arm();
  }
  void disarm_and_check() {
    for (auto& g : d) g.disarm();
    for (auto& g : i) g.disarm();
    in_a.disarm();
    in_b.disarm();
    static const char* const d_names[] = {"double output 0", "double output 1", "double output 2",
                                          "double output 3", "double output 4"};
    static const char* const i_names[] = {"int output 0", "int output 1", "int output 2"};
    for (std::size_t k = 0; k < d.size(); ++k) d[k].check(d_names[k]);
    for (std::size_t k = 0; k < i.size(); ++k) i[k].check(i_names[k]);
    in_a.check("input array 0");
    in_b.check("input array 1");
  }
  void none() {
    for (auto& g : d) g.prepare(0, false);
    for (auto& g : i) g.prepare(0, false);
    in_a.prepare(0, false);
    in_b.prepare(0, false);
  }
};

bool is_null(const Call& c, int bit) {
  return (c.nulls >> bit & 1) != 0;
}

// The truncation toward zero the scan applies to its parameters; outside the 32-bit
// range (and for NaN) the result is INT32_MIN.
int64_t truncated(double v) {
  if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int64_t>(v);
  return MIN32;
}

std::size_t peak_entries(double max_peaks) {
  const int64_t m = truncated(max_peaks);
  const int64_t entries = m < 0 ? 1 : m + 1;
  return static_cast<std::size_t>(std::min<int64_t>(entries, MAX_TABLE_ENTRIES));
}

int64_t clamp_channel_bound(int32_t v) {
  return std::clamp<int64_t>(v, 0, CHANNELS);
}

std::size_t naipeak_entries(int32_t min_run, int32_t start, int32_t stop) {
  const int64_t lo = clamp_channel_bound(start);
  const int64_t hi = clamp_channel_bound(stop);
  if (hi <= lo) return 0;
  return static_cast<std::size_t>((hi - lo) / (std::max<int64_t>(min_run, 0) + 2));
}

int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return MAX32;
  if (v <= -2147483648.0) return MIN32;
  return static_cast<int32_t>(v);
}

std::vector<int32_t> synthetic_spectrum(int32_t background, const std::vector<double>& peaks,
                                        uint8_t noise) {
  std::vector<int32_t> counts(CHANNELS);
  uint32_t lcg = noise;
  for (int32_t ch = 0; ch < CHANNELS; ++ch) {
    double v = background;
    for (std::size_t p = 0; p + 2 < peaks.size(); p += 3) {
      double sigma = std::fabs(peaks[p + 2]);
      if (!(sigma >= 0.3)) sigma = 0.3;
      const double z = (ch - peaks[p]) / sigma;
      if (std::fabs(z) < 40.0) v += peaks[p + 1] * std::exp(-0.5 * z * z);
    }
    int64_t count = saturate(v);
    if (noise != 0) {
      lcg = lcg * 1664525u + 1013904223u;
      const int64_t amplitude =
          static_cast<int64_t>(std::sqrt(std::fabs(v) < 1e12 ? std::fabs(v) : 1e12));
      count += static_cast<int64_t>(lcg >> 8) % (2 * amplitude + 1) - amplitude;
    }
    counts[static_cast<std::size_t>(ch)] =
        static_cast<int32_t>(std::clamp<int64_t>(count, MIN32, MAX32));
  }
  return counts;
}

// An input array: `number` entries, explicit values first, then the explicit values repeated
// (abscissas shifted by one per repetition so that repeated points stay distinct).
std::vector<double> spread(const std::vector<double>& explicit_values, std::size_t number,
                           bool shift) {
  std::vector<double> out(number);
  const std::size_t k = explicit_values.size();
  for (std::size_t t = 0; t < number; ++t) {
    if (k == 0) {
      out[t] = shift ? static_cast<double>(t) : 0.0;
    } else {
      out[t] = explicit_values[t % k] + (shift ? static_cast<double>(t / k) : 0.0);
    }
  }
  return out;
}

}  // namespace

bool decode_call(FuzzInput& in, Call& c) {
  if (in.exhausted()) return false;
  c = Call{};
  c.op = static_cast<Op>(in.byte() % static_cast<uint8_t>(Op::count));
  switch (c.op) {
    case Op::gch:
    case Op::getspc:
    case Op::getCalcspc: c.a[0] = in.int32(); break;
    case Op::sendspc:
      c.a[0] = in.int32();
      c.a[1] = in.int32();
      break;
    case Op::peakfch:
      for (int k = 0; k < 8; ++k) c.a[k] = in.int32();
      break;
    case Op::smooth:
      for (int k = 0; k < 3; ++k) c.a[k] = in.int32();
      break;
    case Op::peak:
      for (int k = 0; k < 5; ++k) c.d[k] = in.real();
      c.nulls = in.nulls();
      break;
    case Op::peak_find:
      c.a[0] = in.int32();
      c.nulls = in.nulls();
      break;
    case Op::comp:
      c.a[0] = in.int32();
      c.d[0] = in.real();
      break;
    case Op::comp_fwhm:
      c.d[0] = in.real();
      c.a[0] = in.int32();
      for (int k = 1; k <= 4; ++k) c.d[k] = in.real();
      c.nulls = in.nulls();
      break;
    case Op::aroi:
      for (int k = 0; k < 3; ++k) c.a[k] = in.int32();
      c.nulls = in.nulls();
      break;
    case Op::naipeak:
      for (int k = 0; k < 4; ++k) c.a[k] = in.int32();
      c.nulls = in.nulls();
      break;
    case Op::fitdim: {
      c.a[0] = in.int32();
      c.a[1] = in.int32();
      c.nulls = in.nulls();
      const int k = in.byte() % (MAX_EXPLICIT_POINTS + 1);
      for (int t = 0; t < k; ++t) {
        c.xs.push_back(in.real());
        c.ys.push_back(in.real());
      }
      break;
    }
    case Op::fitans:
      c.a[0] = in.int32();
      c.nulls = in.nulls();
      break;
    case Op::fitLOG: {
      c.a[0] = in.int32();
      c.a[1] = in.int32();
      c.nulls = in.nulls();
      const int k = in.byte() % (MAX_EXPLICIT_POINTS + 1);
      for (int t = 0; t < k; ++t) c.xs.push_back(in.real());
      break;
    }
    case Op::fill_spectrum: {
      c.a[0] = in.int32();
      const int peaks = in.byte() % 5;
      for (int p = 0; p < 3 * peaks; ++p) c.xs.push_back(in.real());
      c.counts = synthetic_spectrum(c.a[0], c.xs, in.byte());
      break;
    }
    case Op::write_run: {
      c.a[0] = in.int32();
      const int n = in.byte();
      for (int t = 0; t < n; ++t) c.counts.push_back(in.int32());
      break;
    }
    case Op::count: break;
  }
  return true;
}

CallWriter& CallWriter::op(Op op) {
  out_.byte(static_cast<uint8_t>(op));
  return *this;
}
CallWriter& CallWriter::gch(int32_t ch) {
  op(Op::gch).out_.int32(ch);
  return *this;
}
CallWriter& CallWriter::sendspc(int32_t ch, int32_t value) {
  op(Op::sendspc).out_.int32(ch).int32(value);
  return *this;
}
CallWriter& CallWriter::getspc(int32_t ch) {
  op(Op::getspc).out_.int32(ch);
  return *this;
}
CallWriter& CallWriter::getCalcspc(int32_t ch) {
  op(Op::getCalcspc).out_.int32(ch);
  return *this;
}
CallWriter& CallWriter::peakfch(int32_t type, int32_t ch, const int32_t (&y)[6]) {
  op(Op::peakfch).out_.int32(type).int32(ch);
  for (int32_t v : y) out_.int32(v);
  return *this;
}
CallWriter& CallWriter::smooth(int32_t type, int32_t width, int32_t last) {
  op(Op::smooth).out_.int32(type).int32(width).int32(last);
  return *this;
}
CallWriter& CallWriter::peak(const double (&params)[5], uint8_t nulls) {
  op(Op::peak);
  for (double v : params) out_.real(v);
  out_.nulls(nulls);
  return *this;
}
CallWriter& CallWriter::peak_find(int32_t channel, uint8_t nulls) {
  op(Op::peak_find).out_.int32(channel).nulls(nulls);
  return *this;
}
CallWriter& CallWriter::comp(int32_t channel, double factor) {
  op(Op::comp).out_.int32(channel).real(factor);
  return *this;
}
CallWriter& CallWriter::comp_fwhm(double centroid, int32_t channel, const double (&counts)[4],
                                  uint8_t nulls) {
  op(Op::comp_fwhm).out_.real(centroid).int32(channel);
  for (double v : counts) out_.real(v);
  out_.nulls(nulls);
  return *this;
}
CallWriter& CallWriter::aroi(int32_t window, int32_t channel, int32_t last, uint8_t nulls) {
  op(Op::aroi).out_.int32(window).int32(channel).int32(last).nulls(nulls);
  return *this;
}
CallWriter& CallWriter::naipeak(int32_t window, int32_t min_run, int32_t start, int32_t stop,
                                uint8_t nulls) {
  op(Op::naipeak).out_.int32(window).int32(min_run).int32(start).int32(stop).nulls(nulls);
  return *this;
}
CallWriter& CallWriter::fitdim(const std::vector<double>& x, const std::vector<double>& y,
                               int32_t number, int32_t degree, uint8_t nulls) {
  op(Op::fitdim).out_.int32(number).int32(degree).nulls(nulls);
  const std::size_t k = std::min<std::size_t>(std::min(x.size(), y.size()), MAX_EXPLICIT_POINTS);
  out_.byte(static_cast<uint8_t>(k));
  for (std::size_t t = 0; t < k; ++t) out_.real(x[t]).real(y[t]);
  return *this;
}
CallWriter& CallWriter::fitans(int32_t index, uint8_t nulls) {
  op(Op::fitans).out_.int32(index).nulls(nulls);
  return *this;
}
CallWriter& CallWriter::fitLOG(const std::vector<double>& values, int32_t first, int32_t number,
                               uint8_t nulls) {
  op(Op::fitLOG).out_.int32(first).int32(number).nulls(nulls);
  const std::size_t k = std::min<std::size_t>(values.size(), MAX_EXPLICIT_POINTS);
  out_.byte(static_cast<uint8_t>(k));
  for (std::size_t t = 0; t < k; ++t) out_.real(values[t]);
  return *this;
}
CallWriter& CallWriter::fill_spectrum(int32_t background, const std::vector<double>& peaks,
                                      uint8_t noise) {
  op(Op::fill_spectrum).out_.int32(background);
  const std::size_t n = std::min<std::size_t>(peaks.size() / 3, 4);
  out_.byte(static_cast<uint8_t>(n));
  for (std::size_t p = 0; p < 3 * n; ++p) out_.real(peaks[p]);
  out_.byte(noise);
  return *this;
}
CallWriter& CallWriter::write_run(int32_t first, const std::vector<int32_t>& counts) {
  op(Op::write_run).out_.int32(first);
  const std::size_t n = std::min<std::size_t>(counts.size(), 255);
  out_.byte(static_cast<uint8_t>(n));
  for (std::size_t t = 0; t < n; ++t) out_.int32(counts[t]);
  return *this;
}

// ---------------------------------------------------------------------------------------------

// What one call gave: the C export's result and, in differential mode, the Library's, as bits.
struct Outcome {
  uint64_t c_result = 0;
  uint64_t lib_result = 0;
};

struct Harness::State {
  bool differential;
  std::unique_ptr<Library> lib = std::make_unique<Library>();
  // What the harness knows the C instance holds: the input spectrum exactly, the calculated
  // spectrum as last swept, the degree of the last fit and the peak count.
  std::vector<int32_t> spc = std::vector<int32_t>(CHANNELS);
  std::vector<int32_t> calcspc = std::vector<int32_t>(CHANNELS);
  int32_t fit_degree = 0;
  int32_t peak_count = 0;
  int64_t naipeak_budget = 0;
  Buffers c;            // the C call's arrays
  Buffers lib_buffers;  // the Library call's arrays (differential mode)
  // Differential mode also holds the literal forms of the routines to the same calls, as long as
  // every call so far lay where those forms are defined (they read every channel one by one and
  // do their channel arithmetic in 32 bits); the first call outside ends the comparison for the
  // input, except for the routines that read nothing but the input spectrum.
  std::unique_ptr<reference::LiteralLibrary> ref = std::make_unique<reference::LiteralLibrary>();
  bool ref_live = false;
  Buffers ref_buffers;
  int32_t effective_window = 0;  // the window aroi or naipeak was called with
  void check_reference(const Call& call, uint64_t c_result);
  void sync_reference();

  // Runs one call on the C exports (and in differential mode on the Library), checks what the
  // harness knows of its result and effects, and compares the two.
  void execute(const Call& call);
  // One runner per kind of call, each returning the results execute() compares.
  Outcome read_input(const Call& call);
  Outcome read_calculated(const Call& call);
  Outcome send(const Call& call);
  Outcome fill(const Call& call);
  Outcome write_run(const Call& call);
  Outcome run_peakfch(const Call& call);
  Outcome run_smooth(const Call& call);
  Outcome run_peak(const Call& call);
  Outcome run_peak_find(const Call& call);
  Outcome run_comp(const Call& call);
  Outcome run_comp_fwhm(const Call& call);
  Outcome run_aroi(const Call& call);
  Outcome run_naipeak(const Call& call);
  Outcome run_fitdim(const Call& call);
  Outcome run_fitans(const Call& call);
  Outcome run_fitLOG(const Call& call);
  void prologue();
  void check_state();

  int32_t model_read(int64_t ch) const {
    return ch >= 0 && ch < CHANNELS ? spc[static_cast<std::size_t>(ch)] : 0;
  }
  void write_spc(int32_t ch, int32_t value) {
    if (::sendspc(ch, value) != 0) finding("sendspc returned non-zero");
    if (differential) {
      lib->sendspc(ch, value);
      ref->sendspc(ch, value);
    }
    if (ch >= 0 && ch < CHANNELS) spc[static_cast<std::size_t>(ch)] = value;
  }
  // Sweeps the calculated spectrum after a routine that writes it; `allowed(ch)` says which
  // channels it may have changed.
  template <typename Allowed>
  void sweep_calcspc(Allowed allowed) {
    for (int32_t ch = 0; ch < CHANNELS; ++ch) {
      const int32_t now = ::getCalcspc(ch);
      auto& held = calcspc[static_cast<std::size_t>(ch)];
      if (now != held && !allowed(ch)) finding("calcspc[%d] changed from %d to %d", ch, held, now);
      held = now;
      if (differential && lib->getCalcspc(ch) != now) {
        finding("calcspc[%d]: C %d, Library %d", ch, now, lib->getCalcspc(ch));
      }
    }
  }
  std::array<uint64_t, 17> coefficients() {
    std::array<uint64_t, 17> out{};
    for (int32_t k = 0; k <= 16; ++k) {
      double v = 0.0;
      ::fitans(k, &v);
      out[static_cast<std::size_t>(k)] = bits_of(v);
    }
    return out;
  }
  void compare_outputs(uint64_t c_result, uint64_t lib_result);
};

Harness::Harness(bool differential) : state_(std::make_unique<State>()) {
  state_->differential = differential;
}
Harness::~Harness() = default;

// Every input starts from the same state, reached through the exports (there is no reset call):
// zero spectra, the five-point least-squares window held, a scan that stored nothing with its
// candidate at channel 1, and a one-point fit of degree 0.
void Harness::State::prologue() {
  naipeak_budget = NAIPEAK_PAIR_BUDGET;
  for (int32_t ch = 0; ch < CHANNELS; ++ch) {
    if (spc[static_cast<std::size_t>(ch)] != 0) write_spc(ch, 0);
  }
  ::smooth(0, 5, 0);
  ::naipeak(0, 0, 0, 0, nullptr);  // examines nothing, clears the calculated spectrum
  const double params[5] = {0.0, 1.0, 0.0, 0.0, 0.0};
  ::peak(params, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ::comp(0, 0.0);
  const double origin = 0.0;
  ::fitdim(&origin, &origin, 1, 0);
  if (differential) {
    lib->smooth(0, 5, 0);
    lib->naipeak(0, 0, 0, 0, {});
    lib->peak(PeakSearchParams{0.0, 1.0, 0.0, 0.0, 0.0}, PeakTable{});
    lib->comp(0, 0.0);
    lib->fitdim(std::span(&origin, 1), std::span(&origin, 1), 0);
  }
  std::fill(calcspc.begin(), calcspc.end(), 0);
  fit_degree = 0;
  peak_count = 0;
  if (differential) sync_reference();
}

// The literal forms take over the Library's state as the prologue left it.
void Harness::State::sync_reference() {
  reference::LiteralLibrary& r = *ref;
  const ChannelStore& store = lib->channel_store();
  std::copy(store.spc.begin(), store.spc.end(), r.spc);
  std::copy(store.calcspc.begin(), store.calcspc.end(), r.calcspc);
  r.terms = lib->smooth_window().terms;
  r.row = lib->smooth_window().row;
  const PeakSearchState& p = lib->peak_search_state();
  r.candidate_pending = p.candidate_pending;
  r.analysis_armed = p.analysis_armed;
  r.peak_count = p.peak_count;
  r.response = p.response;
  r.variance = p.variance;
  r.threshold = p.threshold;
  r.filter_type = p.filter_type;
  r.coef_count = p.coef_count;
  r.prev_response = p.prev_response;
  r.prev_channel = p.prev_channel;
  for (std::size_t k = 0; k < 18; ++k) {
    for (std::size_t e = 0; e < 18; ++e) r.fit_matrix[k][e] = lib->fit_matrix().cells[k][e];
  }
  r.fit_solution_column = lib->fit_matrix().solution_column;
  ref_live = true;
}

void Harness::State::check_state() {
  for (int32_t ch = 0; ch < CHANNELS; ++ch) {
    const auto k = static_cast<std::size_t>(ch);
    if (::gch(ch) != spc[k] || ::getspc(ch) != spc[k]) {
      finding("spc[%d] is %d/%d, written %d", ch, ::gch(ch), ::getspc(ch), spc[k]);
    }
    if (::getCalcspc(ch) != calcspc[k]) finding("calcspc[%d] changed behind the harness", ch);
  }
  const std::array<uint64_t, 17> coef = coefficients();
  for (int32_t k = fit_degree + 1; k <= 16; ++k) {
    if (coef[static_cast<std::size_t>(k)] != 0) {
      finding("fitans(%d) after a fit of degree %d is not 0.0", k, fit_degree);
    }
  }
  if (!differential) return;
  const ChannelStore& store = lib->channel_store();
  for (std::size_t k = 0; k < static_cast<std::size_t>(CHANNELS); ++k) {
    if (store.spc[k] != spc[k] || store.calcspc[k] != calcspc[k]) {
      finding("Library store differs at channel %zu", k);
    }
  }
  for (int32_t k = 0; k <= 16; ++k) {
    if (bits_of(lib->fitans(k)) != coef[static_cast<std::size_t>(k)]) {
      finding("fitans(%d): C %a, Library %a", k,
              std::bit_cast<double>(coef[static_cast<std::size_t>(k)]), lib->fitans(k));
    }
  }
  if (lib->peak_search_state().peak_count != peak_count) {
    finding("peak count: C %d, Library %d", peak_count, lib->peak_search_state().peak_count);
  }
  if (lib->fit_matrix().solution_column != fit_degree + 2) {
    finding("Library solution column %d after a fit of degree %d",
            lib->fit_matrix().solution_column, fit_degree);
  }
  for (std::size_t k = 0; k < static_cast<std::size_t>(CHANNELS); ++k) {
    if (ref->spc[k] != spc[k]) finding("literal spc differs at channel %zu", k);
    if (ref_live && ref->calcspc[k] != calcspc[k]) {
      finding("literal calcspc[%zu] = %d, library %d", k, ref->calcspc[k], calcspc[k]);
    }
  }
  if (!ref_live) return;
  for (int32_t k = 0; k <= 16; ++k) {
    if (!same_as_literal(std::bit_cast<double>(coef[static_cast<std::size_t>(k)]),
                         ref->fitans(k))) {
      finding("fitans(%d): library %a (%#llx), literal %a (%#llx)", k,
              std::bit_cast<double>(coef[static_cast<std::size_t>(k)]),
              static_cast<unsigned long long>(coef[static_cast<std::size_t>(k)]), ref->fitans(k),
              static_cast<unsigned long long>(bits_of(ref->fitans(k))));
    }
  }
  if (ref->peak_count != peak_count) {
    finding("peak count: library %d, literal %d", peak_count, ref->peak_count);
  }
}

void Harness::State::compare_outputs(uint64_t c_result, uint64_t lib_result) {
  if (!differential) return;
  if (c_result != lib_result) {
    finding("result: C %#llx, Library %#llx", static_cast<unsigned long long>(c_result),
            static_cast<unsigned long long>(lib_result));
  }
  for (std::size_t k = 0; k < c.d.size(); ++k) {
    if (!c.d[k].present()) continue;
    for (std::size_t e = 0; e < c.d[k].size(); ++e) {
      if (bits_of(c.d[k].at(e)) != bits_of(lib_buffers.d[k].at(e))) {
        finding("double output %zu entry %zu: C %a, Library %a", k, e, c.d[k].at(e),
                lib_buffers.d[k].at(e));
      }
    }
  }
  for (std::size_t k = 0; k < c.i.size(); ++k) {
    if (!c.i[k].present()) continue;
    for (std::size_t e = 0; e < c.i[k].size(); ++e) {
      if (c.i[k].at(e) != lib_buffers.i[k].at(e)) {
        finding("int output %zu entry %zu: C %d, Library %d", k, e, c.i[k].at(e),
                lib_buffers.i[k].at(e));
      }
    }
  }
}

namespace {

// A region's outputs in aroi's argument order, as the C call receives them.
template <typename Region>
void put_region(Buffers& b, const Region& roi) {
  const int32_t ints[3] = {roi.peak_channel, roi.left, roi.right};
  const double doubles[5] = {roi.gauss_area, roi.net_area, roi.background, roi.fwhm, roi.net_sigma};
  for (std::size_t k = 0; k < 3; ++k) {
    b.i[k].prepare(1, true);
    b.i[k].data()[0] = ints[k];
  }
  for (std::size_t k = 0; k < 5; ++k) {
    b.d[k].prepare(1, true);
    b.d[k].data()[0] = doubles[k];
  }
}

// The seven arrays of a peak table, in the argument order; bit 1 + i of the null mask.
void prepare_table(Buffers& b, const Call& call, std::size_t entries) {
  for (std::size_t k = 0; k < 5; ++k) {
    b.d[k].prepare(entries, !is_null(call, static_cast<int>(k) + 1));
  }
  for (std::size_t k = 0; k < 2; ++k) {
    b.i[k].prepare(entries, !is_null(call, static_cast<int>(k) + 6));
  }
}

PeakTable table_of(Buffers& b) {
  return {b.d[0].span(), b.d[1].span(), b.d[2].span(), b.d[3].span(),
          b.d[4].span(), b.i[0].span(), b.i[1].span()};
}

// Whether entry e of the table was written; the double arrays never receive the sentinel, so
// each present one tells, and all must tell the same.
bool any_double_array(const Buffers& b) {
  return std::any_of(b.d.begin(), b.d.end(), [](const Guarded<double>& g) { return g.present(); });
}

bool entry_written(const Buffers& b, std::size_t e) {
  int written = 0;
  int present = 0;
  for (const auto& g : b.d) {
    if (!g.present()) continue;
    ++present;
    if (!g.untouched(e)) ++written;
  }
  if (written != 0 && written != present) finding("table entry %zu written only in part", e);
  return written != 0;
}

void check_table_entry(const Buffers& b, std::size_t e) {
  if (b.d[4].present()) {
    const double w = b.d[4].at(e);
    if (!(w >= 0.0 && w <= 20.0)) finding("table fwhm[%zu] = %a outside 0..20", e, w);
  }
  if (b.d[3].present() && b.d[3].at(e) < 0.0) {
    finding("table net_sigma[%zu] = %a is negative", e, b.d[3].at(e));
  }
}

bool any_negative_or_nan(const double* v, int n) {
  for (int k = 0; k < n; ++k) {
    if (!(v[k] >= 0.0)) return true;
  }
  return false;
}

}  // namespace

// ---- One runner per kind of call -------------------------------------------------------------
//
// Each makes its call on the C exports with caller arrays of exactly the documented size, checks
// what the harness knows of the result and of the call's effects, makes the same call on the
// Library in differential mode, and returns both results for execute() to compare.

Outcome Harness::State::read_input(const Call& call) {
  const int32_t* a = call.a;
  uint64_t c_result = 0;
  uint64_t lib_result = 0;
  const int32_t v = call.op == Op::gch ? ::gch(a[0]) : ::getspc(a[0]);
  if (v != model_read(a[0])) finding("read %d, written %d", v, model_read(a[0]));
  c_result = lib_result = ret(v);
  if (differential) lib_result = ret(call.op == Op::gch ? lib->gch(a[0]) : lib->getspc(a[0]));
  return {c_result, lib_result};
}

Outcome Harness::State::read_calculated(const Call& call) {
  const int32_t* a = call.a;
  uint64_t c_result = 0;
  uint64_t lib_result = 0;
  const int32_t v = ::getCalcspc(a[0]);
  const int32_t held = a[0] >= 0 && a[0] < CHANNELS ? calcspc[static_cast<std::size_t>(a[0])] : 0;
  if (v != held) finding("read %d, held %d", v, held);
  c_result = lib_result = ret(v);
  if (differential) lib_result = ret(lib->getCalcspc(a[0]));
  return {c_result, lib_result};
}

Outcome Harness::State::send(const Call& call) {
  const int32_t* a = call.a;
  write_spc(a[0], a[1]);
  return {};
}

Outcome Harness::State::fill(const Call& call) {
  for (int32_t ch = 0; ch < CHANNELS; ++ch) {
    write_spc(ch, call.counts[static_cast<std::size_t>(ch)]);
  }
  return {};
}

Outcome Harness::State::write_run(const Call& call) {
  const int32_t* a = call.a;
  for (std::size_t t = 0; t < call.counts.size(); ++t) {
    write_spc(static_cast<int32_t>(static_cast<uint32_t>(a[0]) + static_cast<uint32_t>(t)),
              call.counts[t]);
  }
  return {};
}

Outcome Harness::State::run_peakfch(const Call& call) {
  const int32_t* a = call.a;
  uint64_t c_result = 0;
  uint64_t lib_result = 0;
  const double v =
      as_host([&] { return ::peakfch(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]); });
  if (!std::isfinite(v)) finding("centroid %a is not finite", v);
  if ((a[0] < 0 || a[0] > 3) && bits_of(v) != bits_of(static_cast<double>(a[1]))) {
    finding("an unknown type must return ch, not %a", v);
  }
  c_result = bits_of(v);
  if (differential) {
    lib_result = bits_of(
        as_host([&] { return Library::peakfch(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]); }));
  }
  return {c_result, lib_result};
}

Outcome Harness::State::run_smooth(const Call& call) {
  const int32_t* a = call.a;
  uint64_t c_result = 0;
  uint64_t lib_result = 0;
  const int32_t r = as_host([&] { return ::smooth(a[0], a[1], a[2]); });
  if (r != (a[1] < 2 ? -1 : 0)) finding("returned %d", r);
  const int64_t width = a[1];
  const int64_t last = a[2];
  if (differential) lib_result = ret(as_host([&] { return lib->smooth(a[0], a[1], a[2]); }));
  c_result = ret(r);
  // Channels above `last` keep their values, except that the copy of the low end always
  // reaches channel `width`.
  sweep_calcspc([&](int32_t ch) { return r == 0 && (ch <= last || ch <= width); });
  if (r == 0) {
    // The copied ends take the input counts unchanged.
    for (int64_t ch = 0; ch < CHANNELS; ++ch) {
      const bool copied = ch <= width || (ch >= last - width && ch <= last);
      const auto k = static_cast<std::size_t>(ch);
      if (copied && calcspc[k] != spc[k]) {
        finding("copied channel %lld holds %d, input %d", static_cast<long long>(ch), calcspc[k],
                spc[k]);
      }
    }
  }
  return {c_result, lib_result};
}

Outcome Harness::State::run_peak(const Call& call) {
  const double* d = call.d;
  uint64_t c_result = 0;
  uint64_t lib_result = 0;
  const bool params_null = is_null(call, 0);
  const std::size_t entries = peak_entries(d[3]);
  c.in_a.prepare(5, !params_null);
  c.in_a.set_input(std::vector<double>(d, d + 5));
  prepare_table(c, call, entries);
  c.arm();
  const int32_t r = as_host([&] {
    return ::peak(c.in_a.data(), c.d[0].data(), c.d[1].data(), c.d[2].data(), c.d[3].data(),
                  c.d[4].data(), c.i[0].data(), c.i[1].data());
  });
  c.disarm_and_check();
  const int64_t type = truncated(d[0]);
  const bool accepted = !params_null && type >= 0 && type < 6;
  if (!accepted && r != peak_count) {
    finding("a refused scan returned %d, not the previous count %d", r, peak_count);
  }
  if (accepted) {
    const int64_t m = truncated(d[3]);
    const int64_t capacity = m < 0 ? 1 : m + 1;
    if (r < 0 || r > capacity)
      finding("count %d outside 0..%lld", r, static_cast<long long>(capacity));
    peak_count = r;
    if (r > 0) fit_degree = 1;
  }
  const std::size_t stored = accepted ? static_cast<std::size_t>(r) : 0;
  for (std::size_t e = 0; e < entries && any_double_array(c); ++e) {
    const bool written = entry_written(c, e);
    if (written != (e < stored))
      finding("table entry %zu %s", e, written ? "written" : "not written");
    if (written) check_table_entry(c, e);
  }
  c_result = ret(r);
  if (differential) {
    prepare_table(lib_buffers, call, entries);
    lib_buffers.arm();
    const PeakSearchParams block{d[0], d[1], d[2], d[3], d[4]};
    lib_result = ret(
        as_host([&] { return lib->peak(params_null ? nullptr : &block, table_of(lib_buffers)); }));
    lib_buffers.disarm_and_check();
  }
  return {c_result, lib_result};
}

Outcome Harness::State::run_peak_find(const Call& call) {
  const int32_t* a = call.a;
  uint64_t c_result = 0;
  uint64_t lib_result = 0;
  // At least one double array stays, so the harness sees whether a peak was analysed.
  Call adjusted = call;
  if ((adjusted.nulls & 0x3e) == 0x3e)
    adjusted.nulls = static_cast<uint8_t>(adjusted.nulls & ~0x02);
  const auto k = static_cast<std::size_t>(peak_count);
  prepare_table(c, adjusted, k + 1);
  c.arm();
  const int32_t r = as_host([&] {
    return ::peak_find(a[0], c.d[0].data(), c.d[1].data(), c.d[2].data(), c.d[3].data(),
                       c.d[4].data(), c.i[0].data(), c.i[1].data());
  });
  c.disarm_and_check();
  if (r != 0) finding("returned %d", r);
  for (std::size_t e = 0; e < k; ++e) {
    if (entry_written(c, e)) finding("entry %zu written, only %zu may be", e, k);
  }
  const bool analysed = entry_written(c, k);
  if (analysed) {
    check_table_entry(c, k);
    ++peak_count;
    fit_degree = 1;
  }
  c_result = ret(r);
  if (differential) {
    prepare_table(lib_buffers, adjusted, k + 1);
    lib_buffers.arm();
    lib_result = ret(as_host([&] { return lib->peak_find(a[0], table_of(lib_buffers)); }));
    lib_buffers.disarm_and_check();
  }
  return {c_result, lib_result};
}

Outcome Harness::State::run_comp(const Call& call) {
  const int32_t* a = call.a;
  const double* d = call.d;
  uint64_t c_result = 0;
  uint64_t lib_result = 0;
  const int32_t r = as_host([&] { return ::comp(a[0], d[0]); });
  if (r != 0) finding("returned %d", r);
  c_result = ret(r);
  if (differential) lib_result = ret(as_host([&] { return lib->comp(a[0], d[0]); }));
  return {c_result, lib_result};
}

Outcome Harness::State::run_comp_fwhm(const Call& call) {
  const int32_t* a = call.a;
  const double* d = call.d;
  uint64_t c_result = 0;
  uint64_t lib_result = 0;
  for (std::size_t k = 0; k < 3; ++k) c.d[k].prepare(1, !is_null(call, static_cast<int>(k)));
  c.arm();
  const int32_t r = as_host([&] {
    return ::comp_fwhm(d[0], a[0], d[1], d[2], d[3], d[4], c.d[0].data(), c.d[1].data(),
                       c.d[2].data());
  });
  c.disarm_and_check();
  if (r != 0) finding("returned %d", r);
  for (std::size_t k = 0; k < 3; ++k) {
    if (c.d[k].present() && c.d[k].untouched(0)) finding("output %zu not written", k);
  }
  if (c.d[0].present()) {
    const double w = c.d[0].at(0);
    if (!(w >= 0.0 && w <= 20.0)) finding("fwhm %a outside 0..20", w);
    if (any_negative_or_nan(d + 1, 4) && bits_of(w) != 0) {
      finding("fwhm %a with a negative count", w);
    }
  }
  c_result = ret(r);
  if (differential) {
    const WidthFit fit =
        as_host([&] { return Library::comp_fwhm(d[0], a[0], d[1], d[2], d[3], d[4]); });
    const double values[3] = {fit.fwhm, fit.height, fit.area};
    for (std::size_t k = 0; k < 3; ++k) {
      lib_buffers.d[k].prepare(1, true);
      lib_buffers.d[k].data()[0] = values[k];
    }
    lib_result = ret(0);
  }
  return {c_result, lib_result};
}

Outcome Harness::State::run_aroi(const Call& call) {
  const int32_t* a = call.a;
  uint64_t c_result = 0;
  uint64_t lib_result = 0;
  const int32_t window = std::min(a[0], MAX_AROI_WINDOW);
  effective_window = window;
  for (std::size_t k = 0; k < 3; ++k) c.i[k].prepare(1, !is_null(call, static_cast<int>(k)));
  for (std::size_t k = 0; k < 5; ++k) c.d[k].prepare(1, !is_null(call, static_cast<int>(k) + 3));
  c.arm();
  const int32_t r = as_host([&] {
    return ::aroi(window, a[1], a[2], c.i[0].data(), c.i[1].data(), c.i[2].data(), c.d[0].data(),
                  c.d[1].data(), c.d[2].data(), c.d[3].data(), c.d[4].data());
  });
  c.disarm_and_check();
  if (r != 0 && r != -1) finding("returned %d", r);
  if (window < 4 && r != -1) finding("a window below 4 must return -1");
  for (std::size_t k = 0; k < 5; ++k) {
    if (c.d[k].present() && c.d[k].untouched(0)) finding("double output %zu not written", k);
  }
  const double fwhm = c.d[3].present() ? c.d[3].at(0) : 0.0;
  const double q = window / 4;
  if (q >= 0 ? !(fwhm >= 0.0 && fwhm <= 20.0 * q) : fwhm != 0.0) {
    finding("fwhm %a outside 0..20 x %g", fwhm, q);
  }
  if (c.d[4].present()) {
    const double sigma = c.d[4].at(0);
    if (!(sigma >= 0.0)) finding("net_sigma %a", sigma);
    if (sigma == 0.0 && c.d[3].present() && fwhm != 0.0) {
      finding("net_sigma 0 with fwhm %a", fwhm);
    }
  }
  c_result = ret(r);
  if (differential) {
    const RegionOfInterest roi = as_host([&] { return lib->aroi(window, a[1], a[2]); });
    put_region(lib_buffers, roi);
    lib_result = ret(roi.status);
  }
  return {c_result, lib_result};
}

Outcome Harness::State::run_naipeak(const Call& call) {
  const int32_t* a = call.a;
  uint64_t c_result = 0;
  uint64_t lib_result = 0;
  int32_t window = a[0];
  {
    const int64_t range =
        std::max<int64_t>(clamp_channel_bound(a[3]) - clamp_channel_bound(a[2]), 0);
    const int64_t h = std::clamp<int64_t>(window / 2, 0, CHANNELS - 1);
    if (range * h > naipeak_budget) {
      window = static_cast<int32_t>(2 * (naipeak_budget / range));
    }
    naipeak_budget -= range * std::clamp<int64_t>(window / 2, 0, CHANNELS - 1);
  }
  effective_window = window;
  const std::size_t entries = naipeak_entries(a[1], a[2], a[3]);
  c.i[0].prepare(entries, !is_null(call, 0));
  c.arm();
  const int32_t r = as_host([&] { return ::naipeak(window, a[1], a[2], a[3], c.i[0].data()); });
  c.disarm_and_check();
  if (r < 0 || static_cast<std::size_t>(r) > entries) finding("count %d above %zu", r, entries);
  if (window < 2 && r != 0) finding("a window below 2 found %d peaks", r);
  if (!c.i[0].present() && r != 0) finding("%d peaks counted without an array", r);
  const int64_t lo = clamp_channel_bound(a[2]);
  const int64_t hi = clamp_channel_bound(a[3]);
  if (c.i[0].present()) {
    for (std::size_t e = 0; e < entries; ++e) {
      const bool written = !c.i[0].untouched(e);
      if (written != (e < static_cast<std::size_t>(r))) finding("peak entry %zu", e);
      if (!written) continue;
      const int32_t p = c.i[0].at(e);
      if (p != 0 && (p < lo - 10 || p > hi + 8 || model_read(p) <= 0)) {
        finding("peak channel %d (count %d) outside %lld-10 .. %lld+8", p, model_read(p),
                static_cast<long long>(lo), static_cast<long long>(hi));
      }
    }
  }
  c_result = ret(r);
  if (differential) {
    // A null array is an empty span in C++: nothing written, nothing counted.
    lib_buffers.i[0].prepare(entries, c.i[0].present());
    lib_buffers.arm();
    lib_result = ret(
        as_host([&] { return lib->naipeak(window, a[1], a[2], a[3], lib_buffers.i[0].span()); }));
    lib_buffers.disarm_and_check();
  }
  // Every channel may change: the examined ones take the derivative, the rest are cleared.
  sweep_calcspc([](int32_t) { return true; });
  for (int32_t ch = 0; ch < CHANNELS; ++ch) {
    const int32_t v = calcspc[static_cast<std::size_t>(ch)];
    if ((ch < lo || ch >= hi || window < 2) && v != 0) {
      finding("calcspc[%d] = %d outside the examined channels", ch, v);
    }
  }
  return {c_result, lib_result};
}

Outcome Harness::State::run_fitdim(const Call& call) {
  const int32_t* a = call.a;
  uint64_t c_result = 0;
  uint64_t lib_result = 0;
  const int32_t number = a[0];
  const bool fits = number > 0 && number <= MAX_FIT_POINTS;
  const std::size_t n = fits ? static_cast<std::size_t>(number) : 0;
  const bool x_present = fits && !is_null(call, 0);
  const bool y_present = fits && !is_null(call, 1);
  c.in_a.prepare(n, x_present);
  c.in_b.prepare(n, y_present);
  c.in_a.set_input(spread(call.xs, n, true));
  c.in_b.set_input(spread(call.ys, n, false));
  const std::array<uint64_t, 17> before = coefficients();
  c.arm();
  const int32_t r = as_host([&] { return ::fitdim(c.in_a.data(), c.in_b.data(), number, a[1]); });
  c.disarm_and_check();
  const bool refused = a[1] < 0 || a[1] > 15;
  if (r != (refused ? -1 : 0)) finding("returned %d", r);
  if (refused && coefficients() != before) finding("a refused fit changed the coefficients");
  if (!refused) fit_degree = a[1];
  c_result = ret(r);
  if (differential) {
    lib_buffers.in_a.prepare(n, x_present);
    lib_buffers.in_b.prepare(n, y_present);
    lib_buffers.in_a.set_input(spread(call.xs, n, true));
    lib_buffers.in_b.set_input(spread(call.ys, n, false));
    lib_buffers.arm();
    // The C interface reads min(number, ...) points of both arrays; a null one is empty.
    const std::size_t points = x_present && y_present ? n : 0;
    lib_result = ret(as_host([&] {
      return lib->fitdim(std::span<const double>(lib_buffers.in_a.data(), points),
                         std::span<const double>(lib_buffers.in_b.data(), points), a[1]);
    }));
    lib_buffers.disarm_and_check();
  }
  return {c_result, lib_result};
}

Outcome Harness::State::run_fitans(const Call& call) {
  const int32_t* a = call.a;
  uint64_t c_result = 0;
  uint64_t lib_result = 0;
  c.d[0].prepare(1, !is_null(call, 0));
  c.arm();
  const int32_t r = ::fitans(a[0], c.d[0].data());
  c.disarm_and_check();
  const bool outside = a[0] < 0 || a[0] > 16;
  if (r != (outside ? -1 : 0)) finding("returned %d", r);
  if (c.d[0].present()) {
    const uint64_t v = bits_of(c.d[0].at(0));
    if ((outside || a[0] > fit_degree) && v != 0) finding("coefficient %a, not 0.0", c.d[0].at(0));
  }
  c_result = ret(r);
  if (differential) {
    const FitCoefficient coefficient = lib->fit_coefficient(a[0]);
    lib_buffers.d[0].prepare(1, true);
    lib_buffers.d[0].data()[0] = coefficient.value;
    lib_result = ret(coefficient.status);
  }
  return {c_result, lib_result};
}

Outcome Harness::State::run_fitLOG(const Call& call) {
  const int32_t* a = call.a;
  uint64_t c_result = 0;
  uint64_t lib_result = 0;
  const int32_t first = a[0];
  const std::size_t used = log_fit_point_count(a[1]);
  const bool present = !is_null(call, 0);
  c.in_a.prepare(used, present);
  c.in_a.set_input(spread(call.xs, used, false));
  // The array is indexed by abscissa: entry `first` is the first one read. The address is
  // formed in integers, as a caller whose array starts at a negative index would.
  const double* base = nullptr;
  if (present) {
    base = reinterpret_cast<const double*>(
        reinterpret_cast<std::uintptr_t>(c.in_a.data()) -
        static_cast<std::uintptr_t>(static_cast<int64_t>(first) *
                                    static_cast<int64_t>(sizeof(double))));
  }
  c.arm();
  const int32_t r = as_host([&] { return ::fitLOG(base, first, a[1]); });
  c.disarm_and_check();
  if (r != 0) finding("returned %d", r);
  fit_degree = 1;
  c_result = ret(r);
  if (differential) {
    lib_buffers.in_a.prepare(used, present);
    lib_buffers.in_a.set_input(spread(call.xs, used, false));
    lib_buffers.arm();
    lib_result = ret(as_host([&] {
      return lib->fitLOG(std::span<const double>(lib_buffers.in_a.data(), present ? used : 0),
                         first);
    }));
    lib_buffers.disarm_and_check();
  }
  return {c_result, lib_result};
}
void Harness::State::execute(const Call& call) {
  current_call = &call;
  c.none();
  lib_buffers.none();
  // One runner per kind of call, at the index of its Op.
  using Runner = Outcome (State::*)(const Call&);
  struct Entry {
    Op op;
    Runner run;
  };
  static constexpr Entry RUNNERS[] = {
      {Op::gch, &State::read_input},      {Op::sendspc, &State::send},
      {Op::getspc, &State::read_input},   {Op::getCalcspc, &State::read_calculated},
      {Op::peakfch, &State::run_peakfch}, {Op::smooth, &State::run_smooth},
      {Op::peak, &State::run_peak},       {Op::peak_find, &State::run_peak_find},
      {Op::comp, &State::run_comp},       {Op::comp_fwhm, &State::run_comp_fwhm},
      {Op::aroi, &State::run_aroi},       {Op::naipeak, &State::run_naipeak},
      {Op::fitdim, &State::run_fitdim},   {Op::fitans, &State::run_fitans},
      {Op::fitLOG, &State::run_fitLOG},   {Op::fill_spectrum, &State::fill},
      {Op::write_run, &State::write_run},
  };
  static_assert(std::size(RUNNERS) == static_cast<std::size_t>(Op::count));
  static_assert([] {
    for (std::size_t k = 0; k < std::size(RUNNERS); ++k) {
      if (RUNNERS[k].op != static_cast<Op>(k)) return false;
    }
    return true;
  }());
  const auto op = static_cast<std::size_t>(call.op);
  const Outcome outcome = op < std::size(RUNNERS) ? (this->*RUNNERS[op].run)(call) : Outcome{};
  compare_outputs(outcome.c_result, outcome.lib_result);
  if (differential) check_reference(call, outcome.c_result);
  current_call = nullptr;
}

namespace {

bool within(int64_t v, int64_t lo, int64_t hi) {
  return v >= lo && v <= hi;
}

reference::PeakArrays arrays_of(Buffers& b) {
  return {b.d[0].data(), b.d[1].data(), b.d[2].data(), b.d[3].data(),
          b.d[4].data(), b.i[0].data(), b.i[1].data()};
}

// The C call's outputs against the literal forms' ones, wherever the C call had an array.
void compare_with_reference(const Buffers& c, const Buffers& r, std::size_t entries) {
  for (std::size_t k = 0; k < c.d.size(); ++k) {
    if (!c.d[k].present()) continue;
    for (std::size_t e = 0; e < entries; ++e) {
      if (!same_as_literal(c.d[k].at(e), r.d[k].at(e))) {
        finding("double output %zu entry %zu: library %a, literal %a", k, e, c.d[k].at(e),
                r.d[k].at(e));
      }
    }
  }
  for (std::size_t k = 0; k < c.i.size(); ++k) {
    if (!c.i[k].present()) continue;
    for (std::size_t e = 0; e < entries; ++e) {
      if (c.i[k].at(e) != r.i[k].at(e)) {
        finding("int output %zu entry %zu: library %d, literal %d", k, e, c.i[k].at(e),
                r.i[k].at(e));
      }
    }
  }
}

}  // namespace

// The literal forms have no floating-point guard of their own; they run in the harness's default
// environment.
void Harness::State::check_reference(const Call& call, uint64_t c_result) {
  const int32_t* a = call.a;
  const double* d = call.d;
  reference::LiteralLibrary& r = *ref;
  Buffers& rb = ref_buffers;
  rb.none();
  auto same = [&](uint64_t literal) {
    if (literal != c_result) {
      finding("result: library %#llx, literal %#llx", static_cast<unsigned long long>(c_result),
              static_cast<unsigned long long>(literal));
    }
  };
  auto compare_calculated = [&] {
    for (std::size_t k = 0; k < static_cast<std::size_t>(CHANNELS); ++k) {
      if (r.calcspc[k] != calcspc[k]) {
        finding("calcspc[%zu]: library %d, literal %d", k, calcspc[k], r.calcspc[k]);
      }
    }
  };
  constexpr int64_t CHANNEL_REACH = int64_t{1} << 30;

  switch (call.op) {
    case Op::gch:
    case Op::getspc: same(ret(r.gch(a[0]))); return;
    case Op::aroi: {
      const int32_t w = effective_window;
      if (!within(w, -(1 << 16), 1 << 16) || !within(a[1], -(1 << 20), 1 << 20) ||
          !within(a[2], -(1 << 20), 1 << 20)) {
        return;
      }
      const reference::RegionResult roi = r.aroi(w, a[1], a[2]);
      put_region(rb, roi);
      same(ret(roi.status));
      compare_with_reference(c, rb, 1);
      return;
    }
    case Op::comp_fwhm: {
      if (!within(a[0], -CHANNEL_REACH, CHANNEL_REACH)) return;  // positions in 32 bits there
      const reference::WidthFitResult fit =
          reference::comp_fwhm(d[0], a[0], d[1], d[2], d[3], d[4]);
      const double values[3] = {fit.fwhm, fit.height, fit.area};
      for (std::size_t k = 0; k < 3; ++k) {
        rb.d[k].prepare(1, true);
        rb.d[k].data()[0] = values[k];
      }
      compare_with_reference(c, rb, 1);
      return;
    }
    default: break;
  }
  if (!ref_live) return;

  switch (call.op) {
    case Op::getCalcspc: same(ret(within(a[0], 0, CHANNELS - 1) ? r.calcspc[a[0]] : 0)); break;
    case Op::smooth:
      if (a[1] >= 2 && !(a[1] <= a[2] && a[2] <= CHANNELS - 1)) {
        ref_live = false;
        break;
      }
      same(ret(r.smooth(a[0], a[1], a[2])));
      compare_calculated();
      break;
    case Op::comp:
      if (!within(a[0], -CHANNEL_REACH, CHANNEL_REACH)) {
        ref_live = false;
        break;
      }
      same(ret(r.comp(a[0], d[0])));
      break;
    case Op::peak: {
      if (is_null(call, 0)) {
        same(ret(r.peak_count));
        break;
      }
      const int64_t type = truncated(d[0]);
      const bool accepted = type >= 0 && type < 6;
      if (accepted && !(within(truncated(d[1]), -64, 8300) && truncated(d[2]) <= 8255)) {
        ref_live = false;
        break;
      }
      const std::size_t entries = peak_entries(d[3]);
      for (auto& g : rb.d) g.prepare(entries, true);
      for (std::size_t k = 0; k < 2; ++k) rb.i[k].prepare(entries, true);
      rb.arm();
      same(ret(r.peak(d, arrays_of(rb))));
      rb.disarm_and_check();
      compare_with_reference(c, rb, entries);
      break;
    }
    case Op::peak_find: {
      if (!within(a[0], -CHANNEL_REACH, CHANNEL_REACH)) {
        ref_live = false;
        break;
      }
      const std::size_t entries = c.d[0].size();  // every table array has k + 1 entries
      const auto k = static_cast<std::size_t>(std::max(r.peak_count, 0));
      for (auto& g : rb.d) g.prepare(k + 1, true);
      for (std::size_t j = 0; j < 2; ++j) rb.i[j].prepare(k + 1, true);
      rb.arm();
      same(ret(r.peak_find(a[0], arrays_of(rb))));
      rb.disarm_and_check();
      compare_with_reference(c, rb, std::min(entries, k + 1));
      break;
    }
    case Op::naipeak: {
      const int32_t w = effective_window;
      const int64_t range = int64_t{a[3]} - a[2];
      if (!(within(a[2], 0, CHANNELS) && within(a[3], a[2], CHANNELS) &&
            range * std::max<int64_t>(w / 2, 0) <= (int64_t{1} << 20))) {
        ref_live = false;
        break;
      }
      const std::size_t entries = naipeak_entries(a[1], a[2], a[3]);
      rb.i[0].prepare(entries, true);
      rb.arm();
      const int32_t found = r.naipeak(w, a[1], a[2], a[3], rb.i[0].data());
      rb.disarm_and_check();
      compare_calculated();
      // The library counts only peaks it could write: none without an array.
      if (c.i[0].present()) {
        same(ret(found));
        compare_with_reference(c, rb, static_cast<std::size_t>(found));
      }
      break;
    }
    case Op::fitdim: {
      if (a[1] < 0 || a[1] > 15) break;  // refused: nothing changes on either side
      const std::size_t n = c.in_a.present() && c.in_b.present() ? c.in_a.size() : 0;
      rb.in_a.prepare(n, true);
      rb.in_b.prepare(n, true);
      rb.in_a.set_input(spread(call.xs, n, true));
      rb.in_b.set_input(spread(call.ys, n, false));
      rb.arm();
      same(ret(r.fitdim(rb.in_a.data(), rb.in_b.data(), n == 0 ? std::min(a[0], 0) : a[0], a[1])));
      rb.disarm_and_check();
      break;
    }
    case Op::fitans:
      if (within(a[0], 0, 16) && c.d[0].present() &&
          !same_as_literal(c.d[0].at(0), r.fitans(a[0]))) {
        finding("coefficient: library %a, literal %a", c.d[0].at(0), r.fitans(a[0]));
      }
      break;
    case Op::fitLOG: {
      const int32_t first = a[0];
      if (first > MAX32 - LOGFIT_MAX_POINTS) {
        ref_live = false;
        break;
      }
      const bool present = c.in_a.present();
      const std::size_t used = log_fit_point_count(a[1]);
      rb.in_a.prepare(used, true);
      rb.in_a.set_input(spread(call.xs, used, false));
      const double* base = reinterpret_cast<const double*>(
          reinterpret_cast<std::uintptr_t>(rb.in_a.data()) -
          static_cast<std::uintptr_t>(static_cast<int64_t>(first) *
                                      static_cast<int64_t>(sizeof(double))));
      rb.arm();
      same(ret(r.fitLOG(base, first, present ? a[1] : 0)));
      rb.disarm_and_check();
      break;
    }
    default: break;
  }
}

void Harness::run(const uint8_t* data, std::size_t size) {
  State& s = *state_;
  // The input's length picks the static core's vector path, each in turn: all must give the same
  // bits (the shared object keeps its own choice). A path this processor lacks runs the widest.
  const SimdPath path = ALL_SIMD_PATHS[size % std::size(ALL_SIMD_PATHS)];
  if (!force_simd_path(path)) clear_forced_simd_path();
  s.prologue();
  FuzzInput in(data, size);
  Call call;
  for (int n = 0; n < MAX_CALLS_PER_INPUT && decode_call(in, call); ++n) {
    strict_host = n % 2 == 0;
    s.execute(call);
  }
  s.check_state();
}

}  // namespace morvex::fuzz
