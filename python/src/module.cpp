// morvexcalc._core: morvex::Library for Python. This layer only moves data between numpy
// arrays and the library's spans and structs, releases the GIL around the library's work and
// serialises calls on one instance. Checking arguments and naming results is the job of the
// Python package around it (morvexcalc/_library.py), which is the documented interface.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "morvexcalc.hpp"
#include "python_module.hpp"

namespace py = pybind11;

namespace {

constexpr auto CHANNELS = static_cast<std::size_t>(morvex::SPC_CHANNELS);

// One library instance and the lock that keeps two Python threads from using it at once. The
// library itself is lock-free and needs one instance per thread; the lock only makes sharing
// an instance by mistake safe (the calls then run one after the other).
struct Instance {
  morvex::Library lib{};
  std::mutex mutex;
};

// Runs work(lib) without the GIL and under the instance's lock: for the heavier routines
// (smooth, peak, naipeak, the fits), which run long enough for other threads to use the time.
// The GIL is released first and taken back last, so no thread ever waits for the GIL while it
// holds an instance's lock.
template <typename Work>
auto run(Instance& self, Work&& work) {
  const py::gil_scoped_release no_gil;
  const std::lock_guard lock(self.mutex);
  return std::forward<Work>(work)(self.lib);
}

// Runs work(lib) under the instance's lock, keeping the GIL: for calls of a few microseconds,
// where handing the GIL to another thread and waiting to get it back would cost more than the
// call. Only when another thread is inside a routine of this instance does it wait, and then
// without the GIL, as run() does.
template <typename Work>
auto run_briefly(Instance& self, Work&& work) {
  std::unique_lock lock(self.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return run(self, std::forward<Work>(work));
  return std::forward<Work>(work)(self.lib);
}

template <typename T>
py::array_t<T> new_array(std::size_t size) {
  return py::array_t<T>(static_cast<py::ssize_t>(size));
}

template <typename T>
std::span<T> span_of(py::array_t<T>& array) {
  return {array.mutable_data(), static_cast<std::size_t>(array.size())};
}

template <typename T>
std::span<const T> span_of(const py::array_t<T, py::array::c_style>& array) {
  return {array.data(), static_cast<std::size_t>(array.size())};
}

py::array_t<int32_t> copy_channels(Instance& self, bool calculated) {
  auto out = new_array<int32_t>(CHANNELS);
  const std::span<int32_t> dest = span_of(out);
  run_briefly(self, [&](const morvex::Library& lib) {
    const auto& store = lib.channel_store();
    const auto& source = calculated ? store.calcspc : store.spc;
    for (std::size_t i = 0; i < CHANNELS; ++i) dest[i] = source[i];
  });
  return out;
}

// The seven arrays of a peak table, held as numpy arrays so the library writes into them directly.
struct TableArrays {
  py::array_t<double> centroids, net_areas, backgrounds, net_sigmas, fwhms;
  py::array_t<int32_t> left_edges, right_edges;

  explicit TableArrays(std::size_t entries)
      : centroids(new_array<double>(entries)),
        net_areas(new_array<double>(entries)),
        backgrounds(new_array<double>(entries)),
        net_sigmas(new_array<double>(entries)),
        fwhms(new_array<double>(entries)),
        left_edges(new_array<int32_t>(entries)),
        right_edges(new_array<int32_t>(entries)) {}

  morvex::PeakTable table() {
    return {span_of(centroids), span_of(net_areas),  span_of(backgrounds), span_of(net_sigmas),
            span_of(fwhms),     span_of(left_edges), span_of(right_edges)};
  }

  py::tuple columns() const {
    return py::make_tuple(centroids, net_areas, backgrounds, net_sigmas, fwhms, left_edges,
                          right_edges);
  }
};

py::tuple peak(Instance& self, double filter_type, double first, double last, double max_peaks,
               double factor, std::size_t entries) {
  TableArrays arrays(entries);
  const morvex::PeakTable table = arrays.table();
  const morvex::PeakSearchParams params{filter_type, first, last, max_peaks, factor};
  const int32_t count = run(self, [&](morvex::Library& lib) { return lib.peak(params, table); });
  return py::make_tuple(count, arrays.columns());
}

// One scan step. Returns (analysed, entry): entry is the tuple of the seven values the step
// stored when it analysed a candidate (it does when one is pending and the analysis is armed),
// otherwise None.
py::tuple peak_find(Instance& self, int32_t channel) {
  struct Step {
    bool analysed;
    int32_t entry;
  };
  std::vector<double> doubles;
  std::vector<int32_t> ints;
  const Step step = run_briefly(self, [&](morvex::Library& lib) {
    const morvex::PeakSearchState& state = lib.peak_search_state();
    const bool analysed = state.candidate_pending != 0 && state.analysis_armed != 0;
    const int32_t k = state.peak_count < 0 ? 0 : state.peak_count;
    // Only entry k can be written: the arrays need k + 1 entries, of which the last is kept.
    const auto entries = static_cast<std::size_t>(k) + 1;
    doubles.assign(5 * entries, 0.0);
    ints.assign(2 * entries, 0);
    const std::span<double> d(doubles);
    const std::span<int32_t> n(ints);
    lib.peak_find(channel, {d.subspan(0, entries), d.subspan(entries, entries),
                            d.subspan(2 * entries, entries), d.subspan(3 * entries, entries),
                            d.subspan(4 * entries, entries), n.subspan(0, entries),
                            n.subspan(entries, entries)});
    return Step{analysed, k};
  });
  if (!step.analysed) return py::make_tuple(false, py::none());
  const auto entries = static_cast<std::size_t>(step.entry) + 1;
  const auto at = [&](std::size_t column) { return doubles[column * entries + entries - 1]; };
  const auto at_int = [&](std::size_t column) { return ints[column * entries + entries - 1]; };
  return py::make_tuple(true,
                        py::make_tuple(at(0), at(1), at(2), at(3), at(4), at_int(0), at_int(1)));
}

py::tuple naipeak(Instance& self, int32_t window, int32_t min_run, int32_t start, int32_t stop) {
  std::vector<int32_t> found(
      static_cast<std::size_t>(morvex::naipeak_capacity(min_run, start, stop)));
  auto derivative = new_array<int32_t>(CHANNELS);
  const std::span<int32_t> dest = span_of(derivative);
  const int32_t count = run(self, [&](morvex::Library& lib) {
    const int32_t written = lib.naipeak(window, min_run, start, stop, found);
    const auto& calcspc = lib.channel_store().calcspc;
    for (std::size_t i = 0; i < CHANNELS; ++i) dest[i] = calcspc[i];
    return written;
  });
  auto peaks = new_array<int32_t>(static_cast<std::size_t>(count));
  const std::span<int32_t> out = span_of(peaks);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = found[i];
  return py::make_tuple(peaks, derivative);
}

py::tuple aroi(Instance& self, int32_t window, int32_t channel, int32_t last) {
  const morvex::RegionOfInterest r = run_briefly(
      self, [&](const morvex::Library& lib) { return lib.aroi(window, channel, last); });
  return py::make_tuple(r.status, r.peak_channel, r.left, r.right, r.gauss_area, r.net_area,
                        r.background, r.fwhm, r.net_sigma);
}

py::tuple comp(Instance& self, int32_t channel, double factor) {
  const morvex::PeakSearchState s = run_briefly(self, [&](morvex::Library& lib) {
    lib.comp(channel, factor);
    return lib.peak_search_state();
  });
  return py::make_tuple(s.response, s.variance, s.threshold);
}

py::array_t<double> coefficients(Instance& self) {
  constexpr auto count = static_cast<std::size_t>(morvex::FIT_MAX_INDEX) + 1;
  auto out = new_array<double>(count);
  const std::span<double> dest = span_of(out);
  run_briefly(self, [&](const morvex::Library& lib) {
    for (std::size_t i = 0; i < count; ++i) dest[i] = lib.fitans(static_cast<int32_t>(i));
  });
  return out;
}

py::dict peak_search_state(Instance& self) {
  const morvex::PeakSearchState s =
      run_briefly(self, [](const morvex::Library& lib) { return lib.peak_search_state(); });
  py::dict d;
  d["candidate_pending"] = s.candidate_pending;
  d["analysis_armed"] = s.analysis_armed;
  d["peak_count"] = s.peak_count;
  d["response"] = s.response;
  d["variance"] = s.variance;
  d["threshold"] = s.threshold;
  d["filter_type"] = s.filter_type;
  d["coef_count"] = s.coef_count;
  d["prev_response"] = s.prev_response;
  d["prev_channel"] = s.prev_channel;
  return d;
}

using DoubleArray = py::array_t<double, py::array::c_style>;
using IntArray = py::array_t<int32_t, py::array::c_style>;

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "morvex::Library bindings; use the morvexcalc package, which checks arguments.";
  m.attr("SPC_CHANNELS") = morvex::SPC_CHANNELS;
  m.attr("FIT_MAX_DEGREE") = morvex::FIT_MAX_DEGREE;
  m.attr("FIT_MAX_INDEX") = morvex::FIT_MAX_INDEX;
  m.attr("LOGFIT_MAX_POINTS") = morvex::LOGFIT_MAX_POINTS;

  py::class_<Instance>(m, "Library")
      .def(py::init<>())
      .def("gch", [](Instance& s,
                     int32_t ch) { return run_briefly(s, [&](auto& l) { return l.gch(ch); }); })
      .def("getspc",
           [](Instance& s, int32_t ch) {
             return run_briefly(s, [&](auto& l) { return l.getspc(ch); });
           })
      .def("getCalcspc",
           [](Instance& s, int32_t ch) {
             return run_briefly(s, [&](auto& l) { return l.getCalcspc(ch); });
           })
      .def("sendspc",
           [](Instance& s, int32_t ch, int32_t value) {
             return run_briefly(s, [&](auto& l) { return l.sendspc(ch, value); });
           })
      .def("send_spectrum",
           [](Instance& s, const IntArray& counts, int32_t first) {
             const std::span<const int32_t> values = span_of(counts);
             run_briefly(s, [&](auto& l) { l.send_spectrum(values, first); });
           })
      .def("spectrum", [](Instance& s) { return copy_channels(s, false); })
      .def("calculated", [](Instance& s) { return copy_channels(s, true); })
      .def("smooth",
           [](Instance& s, int32_t type, int32_t width, int32_t last) {
             return run(s, [&](auto& l) { return l.smooth(type, width, last); });
           })
      .def("comp", &comp)
      .def("peak", &peak)
      .def("peak_find", &peak_find)
      .def("naipeak", &naipeak)
      .def("aroi", &aroi)
      .def_static("comp_fwhm",
                  [](double centroid, int32_t channel, double c1, double c2, double c3, double c4) {
                    const morvex::WidthFit f =
                        morvex::Library::comp_fwhm(centroid, channel, c1, c2, c3, c4);
                    return py::make_tuple(f.fwhm, f.height, f.area);
                  })
      .def_static("peakfch", &morvex::Library::peakfch)
      .def("fitdim",
           [](Instance& s, const DoubleArray& x, const DoubleArray& y, int32_t degree) {
             const std::span<const double> xs = span_of(x);
             const std::span<const double> ys = span_of(y);
             return run(s, [&](auto& l) { return l.fitdim(xs, ys, degree); });
           })
      .def("fitans",
           [](Instance& s, int32_t index) {
             return run_briefly(s, [&](auto& l) { return l.fitans(index); });
           })
      .def("coefficients", &coefficients)
      .def("fitLOG",
           [](Instance& s, const DoubleArray& run_values, int32_t first) {
             const std::span<const double> values = span_of(run_values);
             return run(s, [&](auto& l) { return l.fitLOG(values, first); });
           })
      .def("peak_search_state", &peak_search_state)
      .def("smooth_window", [](Instance& s) {
        const morvex::SmoothWindow w =
            run_briefly(s, [](const morvex::Library& l) { return l.smooth_window(); });
        return py::make_tuple(w.terms, w.row);
      });

#ifdef MORVEXCALC_PYTHON_WITH_IO
  morvexcalc::python::bind_reading(m);
  m.attr("HAS_READERS") = true;
#else
  m.attr("HAS_READERS") = false;
#endif
}
