// Drives the fifteen C exports with the calls an input decodes to, each with caller arrays of
// exactly the size the header gives for its arguments, fenced by guard zones. After every call
// it checks that nothing outside the allowed entries was written and that every result lies in
// its documented range; every other call runs with FE_INVALID, FE_DIVBYZERO and FE_OVERFLOW
// unmasked, and every call must leave the floating-point environment as it found it. Any breach
// aborts with a message (a finding). In differential mode a morvex::Library receives the same calls
// through the C++ interface, and every result, every output entry and the state both leave behind
// must agree bit for bit.
#ifndef MORVEXCALC_FUZZ_EXPORTS_HARNESS_HPP
#define MORVEXCALC_FUZZ_EXPORTS_HARNESS_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_input.hpp"

namespace morvex {
class Library;
}

namespace morvex::fuzz {

// The fifteen exports in the order of the interface table, then two host conveniences that
// write the input spectrum through sendspc.
enum class Op : uint8_t {
  gch,
  sendspc,
  getspc,
  getCalcspc,
  peakfch,
  smooth,
  peak,
  peak_find,
  comp,
  comp_fwhm,
  aroi,
  naipeak,
  fitdim,
  fitans,
  fitLOG,
  fill_spectrum,  // background plus up to four Gaussian peaks over every channel
  write_run,      // consecutive counts from a first channel
  count
};

// Points and values given explicitly in an input; the rest of an array repeats them.
inline constexpr int32_t MAX_EXPLICIT_POINTS = 32;
inline constexpr int32_t MAX_CALLS_PER_INPUT = 64;

// One decoded call. Integer and double arguments in the order of the export's signature;
// bit i of `nulls` makes pointer argument i null.
struct Call {
  Op op = Op::gch;
  int32_t a[8] = {};
  double d[6] = {};
  uint8_t nulls = 0;
  std::vector<double> xs;       // fitdim x / fitLOG values (explicit part)
  std::vector<double> ys;       // fitdim y
  std::vector<int32_t> counts;  // write_run / fill_spectrum
};

// Decodes the next call; false once the input is used up.
bool decode_call(FuzzInput& in, Call& call);

// Spells calls in the encoding decode_call reads, for the seed corpus.
class CallWriter {
 public:
  CallWriter& gch(int32_t ch);
  CallWriter& sendspc(int32_t ch, int32_t value);
  CallWriter& getspc(int32_t ch);
  CallWriter& getCalcspc(int32_t ch);
  CallWriter& peakfch(int32_t type, int32_t ch, const int32_t (&y)[6]);
  CallWriter& smooth(int32_t type, int32_t width, int32_t last);
  CallWriter& peak(const double (&params)[5], uint8_t nulls = 0);
  CallWriter& peak_find(int32_t channel, uint8_t nulls = 0);
  CallWriter& comp(int32_t channel, double factor);
  CallWriter& comp_fwhm(double centroid, int32_t channel, const double (&counts)[4],
                        uint8_t nulls = 0);
  CallWriter& aroi(int32_t window, int32_t channel, int32_t last, uint8_t nulls = 0);
  CallWriter& naipeak(int32_t window, int32_t min_run, int32_t start, int32_t stop,
                      uint8_t nulls = 0);
  CallWriter& fitdim(const std::vector<double>& x, const std::vector<double>& y, int32_t number,
                     int32_t degree, uint8_t nulls = 0);
  CallWriter& fitans(int32_t index, uint8_t nulls = 0);
  CallWriter& fitLOG(const std::vector<double>& values, int32_t first, int32_t number,
                     uint8_t nulls = 0);
  // Background plus peaks given as (centre, height, sigma); noise 0 adds none.
  CallWriter& fill_spectrum(int32_t background, const std::vector<double>& peaks, uint8_t noise);
  CallWriter& write_run(int32_t first, const std::vector<int32_t>& counts);
  const std::vector<uint8_t>& bytes() const { return out_.bytes(); }

 private:
  CallWriter& op(Op op);
  InputWriter out_;
};

class Harness {
 public:
  explicit Harness(bool differential);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Runs one input from the canonical state; aborts on a finding.
  void run(const uint8_t* data, std::size_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace morvex::fuzz

#endif
