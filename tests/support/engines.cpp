#include "support/engines.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "morvexcalc.hpp"

namespace morvex::testing {

void Engine::load(const std::vector<int32_t>& counts, int32_t first) {
  for (std::size_t i = 0; i < counts.size(); ++i) {
    sendspc(first + static_cast<int32_t>(i), counts[i]);
  }
}

void Engine::fill(int32_t value) {
  for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch) sendspc(ch, value);
}

std::vector<int32_t> Engine::calculated() {
  std::vector<int32_t> out(SPC_CHANNELS);
  for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch) out[static_cast<std::size_t>(ch)] = getCalcspc(ch);
  return out;
}

double Engine::coefficient(int32_t index) {
  double value = -12345.0;
  fitans(index, &value);
  return value;
}

namespace {

template <typename T>
std::span<T> span_of(T* data, std::size_t size) {
  return data == nullptr ? std::span<T>() : std::span<T>(data, size);
}

class LibraryEngine final : public Engine {
 public:
  std::string name() const override { return "Library"; }
  const Library* library() const override { return lib_.get(); }
  int32_t gch(int32_t ch) override { return lib_->gch(ch); }
  int32_t sendspc(int32_t ch, int32_t value) override { return lib_->sendspc(ch, value); }
  int32_t getspc(int32_t ch) override { return lib_->getspc(ch); }
  int32_t getCalcspc(int32_t ch) override { return lib_->getCalcspc(ch); }
  double peakfch(int32_t type, int32_t ch, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                 int32_t f) override {
    return Library::peakfch(type, ch, a, b, c, d, e, f);
  }
  int32_t smooth(int32_t type, int32_t width, int32_t last) override {
    return lib_->smooth(type, width, last);
  }
  int32_t peak(const double* params, double* centroids, double* net_areas, double* backgrounds,
               double* net_sigmas, double* fwhms, int32_t* left_edges,
               int32_t* right_edges) override {
    if (params == nullptr) return lib_->peak(nullptr, PeakTable{});
    const PeakSearchParams block{params[0], params[1], params[2], params[3], params[4]};
    const auto n = static_cast<std::size_t>(peak_table_capacity(block));
    return lib_->peak(block, table(n, centroids, net_areas, backgrounds, net_sigmas, fwhms,
                                   left_edges, right_edges));
  }
  int32_t peak_find(int32_t channel, double* centroids, double* net_areas, double* backgrounds,
                    double* net_sigmas, double* fwhms, int32_t* left_edges,
                    int32_t* right_edges) override {
    const std::size_t n = peak_find_capacity(lib_->peak_search_state());
    return lib_->peak_find(channel, table(n, centroids, net_areas, backgrounds, net_sigmas, fwhms,
                                          left_edges, right_edges));
  }
  int32_t comp(int32_t channel, double factor) override { return lib_->comp(channel, factor); }
  int32_t comp_fwhm(double centroid, int32_t channel, double c1, double c2, double c3, double c4,
                    double* fwhm, double* height, double* area) override {
    const WidthFit fit = Library::comp_fwhm(centroid, channel, c1, c2, c3, c4);
    *fwhm = fit.fwhm;
    *height = fit.height;
    *area = fit.area;
    return 0;
  }
  int32_t aroi(int32_t window, int32_t channel, int32_t last, int32_t* peak_channel, int32_t* left,
               int32_t* right, double* gauss_area, double* net_area, double* background,
               double* fwhm, double* net_sigma) override {
    const RegionOfInterest roi = lib_->aroi(window, channel, last);
    *peak_channel = roi.peak_channel;
    *left = roi.left;
    *right = roi.right;
    *gauss_area = roi.gauss_area;
    *net_area = roi.net_area;
    *background = roi.background;
    *fwhm = roi.fwhm;
    *net_sigma = roi.net_sigma;
    return roi.status;
  }
  int32_t naipeak(int32_t window, int32_t min_run, int32_t start, int32_t stop,
                  int32_t* peaks) override {
    const auto n = static_cast<std::size_t>(naipeak_capacity(min_run, start, stop));
    return lib_->naipeak(window, min_run, start, stop, span_of(peaks, n));
  }
  int32_t fitdim(const double* x, const double* y, int32_t number, int32_t degree) override {
    const std::size_t n = fit_point_count(number);
    return lib_->fitdim(span_of(x, n), span_of(y, n), degree);
  }
  int32_t fitans(int32_t index, double* value) override {
    const FitCoefficient coefficient = lib_->fit_coefficient(index);
    if (value != nullptr) *value = coefficient.value;
    return coefficient.status;
  }
  int32_t fitLOG(const double* values, int32_t first, int32_t number) override {
    return lib_->fitLOG(
        span_of(values == nullptr ? nullptr : values + first, log_fit_point_count(number)), first);
  }

 private:
  static PeakTable table(std::size_t n, double* c, double* a, double* b, double* s, double* w,
                         int32_t* l, int32_t* r) {
    return {span_of(c, n), span_of(a, n), span_of(b, n), span_of(s, n),
            span_of(w, n), span_of(l, n), span_of(r, n)};
  }
  // On the heap so that many engines do not strain a test's stack.
  std::unique_ptr<Library> lib_ = std::make_unique<Library>();
};

// The exports of one private copy of the shared object, found by name as a legacy host would.
class SharedObjectEngine final : public Engine {
 public:
  SharedObjectEngine() {
    static int copies = 0;
    const auto dir = std::filesystem::temp_directory_path();
    path_ = dir / ("morvexcalc-test-" + std::to_string(::getpid()) + "-" +
                   std::to_string(copies++) + ".so");
    std::filesystem::copy_file(MORVEXCALC_SHARED_OBJECT, path_,
                               std::filesystem::copy_options::overwrite_existing);
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    resolve(gch_, "gch");
    resolve(sendspc_, "sendspc");
    resolve(getspc_, "getspc");
    resolve(getCalcspc_, "getCalcspc");
    resolve(peakfch_, "peakfch");
    resolve(smooth_, "smooth");
    resolve(peak_, "peak");
    resolve(peak_find_, "peak_find");
    resolve(comp_, "comp");
    resolve(comp_fwhm_, "comp_fwhm");
    resolve(aroi_, "aroi");
    resolve(naipeak_, "naipeak");
    resolve(fitdim_, "fitdim");
    resolve(fitans_, "fitans");
    resolve(fitLOG_, "fitLOG");
  }
  ~SharedObjectEngine() override {
    if (handle_ != nullptr) ::dlclose(handle_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  SharedObjectEngine(const SharedObjectEngine&) = delete;
  SharedObjectEngine& operator=(const SharedObjectEngine&) = delete;

  std::string name() const override { return "SharedObject"; }
  int32_t gch(int32_t ch) override { return gch_(ch); }
  int32_t sendspc(int32_t ch, int32_t value) override { return sendspc_(ch, value); }
  int32_t getspc(int32_t ch) override { return getspc_(ch); }
  int32_t getCalcspc(int32_t ch) override { return getCalcspc_(ch); }
  double peakfch(int32_t type, int32_t ch, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                 int32_t f) override {
    return peakfch_(type, ch, a, b, c, d, e, f);
  }
  int32_t smooth(int32_t type, int32_t width, int32_t last) override {
    return smooth_(type, width, last);
  }
  int32_t peak(const double* params, double* c, double* a, double* b, double* s, double* w,
               int32_t* l, int32_t* r) override {
    return peak_(params, c, a, b, s, w, l, r);
  }
  int32_t peak_find(int32_t channel, double* c, double* a, double* b, double* s, double* w,
                    int32_t* l, int32_t* r) override {
    return peak_find_(channel, c, a, b, s, w, l, r);
  }
  int32_t comp(int32_t channel, double factor) override { return comp_(channel, factor); }
  int32_t comp_fwhm(double centroid, int32_t channel, double c1, double c2, double c3, double c4,
                    double* fwhm, double* height, double* area) override {
    return comp_fwhm_(centroid, channel, c1, c2, c3, c4, fwhm, height, area);
  }
  int32_t aroi(int32_t window, int32_t channel, int32_t last, int32_t* p, int32_t* l, int32_t* r,
               double* ga, double* na, double* bg, double* fw, double* ns) override {
    return aroi_(window, channel, last, p, l, r, ga, na, bg, fw, ns);
  }
  int32_t naipeak(int32_t window, int32_t min_run, int32_t start, int32_t stop,
                  int32_t* peaks) override {
    return naipeak_(window, min_run, start, stop, peaks);
  }
  int32_t fitdim(const double* x, const double* y, int32_t number, int32_t degree) override {
    return fitdim_(x, y, number, degree);
  }
  int32_t fitans(int32_t index, double* value) override { return fitans_(index, value); }
  int32_t fitLOG(const double* values, int32_t first, int32_t number) override {
    return fitLOG_(values, first, number);
  }

 private:
  template <typename F>
  void resolve(F*& slot, const char* symbol) {
    void* address = ::dlsym(handle_, symbol);
    if (address == nullptr) throw std::runtime_error(std::string("missing export ") + symbol);
    slot = reinterpret_cast<F*>(address);
  }

  std::filesystem::path path_;
  void* handle_ = nullptr;
  int32_t (*gch_)(int32_t) = nullptr;
  int32_t (*sendspc_)(int32_t, int32_t) = nullptr;
  int32_t (*getspc_)(int32_t) = nullptr;
  int32_t (*getCalcspc_)(int32_t) = nullptr;
  double (*peakfch_)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                     int32_t) = nullptr;
  int32_t (*smooth_)(int32_t, int32_t, int32_t) = nullptr;
  int32_t (*peak_)(const double*, double*, double*, double*, double*, double*, int32_t*,
                   int32_t*) = nullptr;
  int32_t (*peak_find_)(int32_t, double*, double*, double*, double*, double*, int32_t*,
                        int32_t*) = nullptr;
  int32_t (*comp_)(int32_t, double) = nullptr;
  int32_t (*comp_fwhm_)(double, int32_t, double, double, double, double, double*, double*,
                        double*) = nullptr;
  int32_t (*aroi_)(int32_t, int32_t, int32_t, int32_t*, int32_t*, int32_t*, double*, double*,
                   double*, double*, double*) = nullptr;
  int32_t (*naipeak_)(int32_t, int32_t, int32_t, int32_t, int32_t*) = nullptr;
  int32_t (*fitdim_)(const double*, const double*, int32_t, int32_t) = nullptr;
  int32_t (*fitans_)(int32_t, double*) = nullptr;
  int32_t (*fitLOG_)(const double*, int32_t, int32_t) = nullptr;
};

}  // namespace

std::unique_ptr<Engine> make_engine(EngineKind kind) {
  if (kind == EngineKind::SharedObject) return std::make_unique<SharedObjectEngine>();
  return std::make_unique<LibraryEngine>();
}

std::string engine_kind_name(EngineKind kind) {
  return kind == EngineKind::SharedObject ? "SharedObject" : "Library";
}

}  // namespace morvex::testing
