// Every test case runs through each path that must agree: the C exports of a freshly loaded
// shared object, and a fresh morvex::Library. Engine presents both with the C signatures.
#ifndef MORVEXCALC_TESTS_ENGINES_HPP
#define MORVEXCALC_TESTS_ENGINES_HPP

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace morvex {
class Library;
}

namespace morvex::testing {

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string name() const = 0;

  virtual int32_t gch(int32_t ch) = 0;
  virtual int32_t sendspc(int32_t ch, int32_t value) = 0;
  virtual int32_t getspc(int32_t ch) = 0;
  virtual int32_t getCalcspc(int32_t ch) = 0;
  virtual double peakfch(int32_t type, int32_t ch, int32_t y_m2, int32_t y_m1, int32_t y_0,
                         int32_t y_p1, int32_t y_p2, int32_t y_p3) = 0;
  virtual int32_t smooth(int32_t type, int32_t width, int32_t last) = 0;
  virtual int32_t peak(const double* params, double* centroids, double* net_areas,
                       double* backgrounds, double* net_sigmas, double* fwhms, int32_t* left_edges,
                       int32_t* right_edges) = 0;
  virtual int32_t peak_find(int32_t channel, double* centroids, double* net_areas,
                            double* backgrounds, double* net_sigmas, double* fwhms,
                            int32_t* left_edges, int32_t* right_edges) = 0;
  virtual int32_t comp(int32_t channel, double factor) = 0;
  virtual int32_t comp_fwhm(double centroid, int32_t channel, double c1, double c2, double c3,
                            double c4, double* fwhm, double* height, double* area) = 0;
  virtual int32_t aroi(int32_t window, int32_t channel, int32_t last, int32_t* peak_channel,
                       int32_t* left, int32_t* right, double* gauss_area, double* net_area,
                       double* background, double* fwhm, double* net_sigma) = 0;
  virtual int32_t naipeak(int32_t window, int32_t min_run, int32_t start, int32_t stop,
                          int32_t* peaks) = 0;
  virtual int32_t fitdim(const double* x, const double* y, int32_t number, int32_t degree) = 0;
  virtual int32_t fitans(int32_t index, double* value) = 0;
  virtual int32_t fitLOG(const double* values, int32_t first, int32_t number) = 0;

  // The instance behind the Library engine, for cases that inspect state the C interface does
  // not show (the peak-search state, the fit matrix); null for the shared object.
  virtual const Library* library() const { return nullptr; }

  // Conveniences over the accessors.
  void load(const std::vector<int32_t>& counts, int32_t first = 0);
  void fill(int32_t value);
  std::vector<int32_t> calculated();
  double coefficient(int32_t index);
};

enum class EngineKind { SharedObject, Library };

// A new engine in its load-time state. For SharedObject the library file is copied and loaded
// afresh, so its process-wide instance starts from zero.
std::unique_ptr<Engine> make_engine(EngineKind kind);

std::string engine_kind_name(EngineKind kind);

// Names the engine in test output instead of printing its bytes.
inline void PrintTo(EngineKind kind, std::ostream* os) {
  *os << engine_kind_name(kind);
}

inline constexpr EngineKind ALL_ENGINES[] = {EngineKind::SharedObject, EngineKind::Library};

}  // namespace morvex::testing

#endif
