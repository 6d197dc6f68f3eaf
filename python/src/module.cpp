// morvexcalc._core: morvex::Library for Python. This layer only moves data between numpy
// arrays and the library's spans and structs, releases the GIL around the library's work and
// serialises calls on one instance. Checking arguments and naming results is the job of the
// Python package around it (morvexcalc/_library.py), which is the documented interface.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "counts.hpp"
#include "morvexcalc.hpp"
#include "morvexcalc/peak_table_storage.hpp"
#include "python_module.hpp"

namespace py = pybind11;
using morvexcalc::python::counts_row;
using morvexcalc::python::counts_source;
using morvexcalc::python::CountsCheck;
using morvexcalc::python::CountsFault;
using morvexcalc::python::CountsSource;
using morvexcalc::python::loadable_counts;
using morvexcalc::python::raise_counts_fault;
using morvexcalc::python::replace_spectrum;
using morvexcalc::python::SpectrumBuffer;

namespace {

constexpr auto CHANNELS = static_cast<std::size_t>(morvex::SPC_CHANNELS);

using DoubleArray = py::array_t<double, py::array::c_style>;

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

// One row of a peak table as Python sees it: a numpy structured array of these, dtype
// morvexcalc.PEAK_TABLE_DTYPE. Units: channels for the centroid, the width and the edges; counts
// for the areas and the net area's standard deviation.
using PeakRow = morvex::PeakEntry;

// The seven arrays the library writes a scan into, in one block that needs no GIL to allocate.
class ScanBuffer {
 public:
  explicit ScanBuffer(std::size_t entries) : entries_(entries), storage_(entries) {}

  // Room for `entries` rows (the contents are not kept); the storage only ever grows.
  void reserve(std::size_t entries) {
    entries_ = entries;
    if (storage_.size() < entries) storage_ = morvex::PeakTableStorage(entries);
  }

  morvex::PeakTable table() { return storage_.table(entries_); }
  std::size_t size() const { return entries_; }

  // Rows first .. first + count - 1 as a structured array (needs the GIL).
  py::array_t<PeakRow> rows(std::size_t first, std::size_t count) const {
    auto out = new_array<PeakRow>(count);
    const std::span<PeakRow> dest = span_of(out);
    for (std::size_t i = 0; i < count; ++i) dest[i] = storage_.entry(first + i);
    return out;
  }

 private:
  std::size_t entries_;
  morvex::PeakTableStorage storage_;
};

// The scan's entry count and the table of the entries stored (a count above the table's size,
// which the Python layer rules out, shows as the shorter table).
py::tuple table_of(int32_t count, const ScanBuffer& buffer, std::size_t entries) {
  const std::size_t stored = count < 0 ? 0 : std::min(static_cast<std::size_t>(count), entries);
  return py::make_tuple(count, buffer.rows(0, stored));
}

py::tuple peak(Instance& self, double filter_type, double first, double last, double max_peaks,
               double factor, std::size_t entries) {
  // One buffer per thread, kept from call to call: a scan allocates nothing once it has grown.
  thread_local ScanBuffer buffer(0);
  buffer.reserve(entries);
  const morvex::PeakSearchParams params{filter_type, first, last, max_peaks, factor};
  const int32_t count =
      run(self, [&](morvex::Library& lib) { return lib.peak(params, buffer.table()); });
  return table_of(count, buffer, entries);
}

// The spectra of peak_many(): rows of a two-dimensional array, or the items of a sequence, each
// read where it lies. Raises for a spectrum that is not one-dimensional, holds no numbers or is
// longer than the library's spectrum.
std::vector<CountsSource> spectra_of(const py::handle& spectra) {
  std::vector<CountsSource> sources;
  if (py::isinstance<py::array>(spectra)) {
    const auto rows = py::reinterpret_borrow<py::array>(spectra);
    if (rows.ndim() != 2)
      throw py::value_error("spectra must be two-dimensional, got shape " +
                            py::str(rows.attr("shape")).cast<std::string>());
    const auto native =
        rows.dtype().attr("isnative").cast<bool>()
            ? rows
            : py::array(rows.attr("astype")(rows.dtype().attr("newbyteorder")("=")));
    for (std::size_t i = 0; i < static_cast<std::size_t>(native.shape(0)); ++i)
      sources.push_back(counts_row(native, i));
  } else {
    std::size_t i = 0;
    for (const py::handle spectrum : spectra)
      sources.push_back(counts_source(spectrum, "spectra[" + std::to_string(i++) + "]"));
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].size > CHANNELS)
      throw py::value_error("spectra[" + std::to_string(i) + "] has " +
                            std::to_string(sources[i].size) + " channels, more than " +
                            std::to_string(CHANNELS));
  }
  return sources;
}

// The peak scan of many spectra at once: the GIL is released once for the whole batch, and a
// pool of `threads` workers converts and scans the spectra, one morvex::Library per worker. A
// call of peak() on one spectrum takes tens of microseconds, which is too short to share the
// GIL with other Python threads profitably; a batch is long enough. Returns (count, table) per
// spectrum.
py::list peak_many(const py::handle& spectra, double filter_type, double first, double last,
                   double max_peaks, double factor, std::size_t entries, std::size_t threads) {
  const morvex::PeakSearchParams params{filter_type, first, last, max_peaks, factor};
  const std::vector<CountsSource> sources = spectra_of(spectra);
  const std::size_t n = sources.size();
  std::vector<ScanBuffer> buffers;
  std::vector<int32_t> found(n, 0);
  std::vector<CountsCheck> faults(n);
  {
    const py::gil_scoped_release no_gil;
    buffers.assign(n, ScanBuffer(0));
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      // One instance and one conversion buffer per worker. Each spectrum replaces the whole
      // input spectrum, so a shorter one after a longer one scans as it would on its own.
      auto lib = std::make_unique<morvex::Library>();
      auto converted = std::make_unique<SpectrumBuffer>();
      for (std::size_t i = next++; i < n; i = next++) {
        const std::span<const int32_t> counts = loadable_counts(sources[i], *converted, faults[i]);
        if (faults[i].fault != CountsFault::none) continue;
        replace_spectrum(*lib, counts);
        buffers[i].reserve(entries);
        found[i] = lib->peak(params, buffers[i].table());
      }
    };
    std::vector<std::jthread> pool;
    const std::size_t workers = std::min(threads, n);
    for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    work();
  }
  for (std::size_t i = 0; i < n; ++i)
    if (faults[i].fault != CountsFault::none)
      raise_counts_fault(faults[i], "spectra[" + std::to_string(i) + "]");
  py::list out;
  for (std::size_t i = 0; i < n; ++i) out.append(table_of(found[i], buffers[i], entries));
  return out;
}

// Loads `values` into the instance. With `replace`, every channel outside first .. first + n - 1
// becomes 0; without, those channels keep their counts. The counts are converted from the
// caller's array in one pass; nothing is stored when one of them cannot be (ValueError).
void load(Instance& self, const py::handle& values, int32_t first, bool replace) {
  const CountsSource source = counts_source(values, "counts");
  const auto last = static_cast<int64_t>(first) + static_cast<int64_t>(source.size) - 1;
  if (first < 0 || last >= static_cast<int64_t>(CHANNELS)) {
    throw py::value_error("channels " + std::to_string(first) + " .. " + std::to_string(last) +
                          " do not all lie in 0 .. " + std::to_string(CHANNELS - 1));
  }
  CountsCheck check;
  {
    const py::gil_scoped_release no_gil;
    SpectrumBuffer converted;
    const std::span<const int32_t> counts = loadable_counts(source, converted, check);
    if (check.fault == CountsFault::none) {
      const std::lock_guard lock(self.mutex);
      if (replace) {
        replace_spectrum(self.lib, counts, first);
      } else {
        self.lib.send_spectrum(counts, first);
      }
    }
  }
  if (check.fault != CountsFault::none) raise_counts_fault(check, "counts");
}

// One scan step. Returns the one-row table of the entry the step stored when it analysed a
// candidate (it does when one is pending and the analysis is armed), otherwise None.
py::object peak_find(Instance& self, int32_t channel) {
  std::optional<ScanBuffer> buffer;
  std::size_t entry = 0;
  const bool analysed = run_briefly(self, [&](morvex::Library& lib) {
    const morvex::PeakSearchState& state = lib.peak_search_state();
    const bool analyses = state.candidate_pending != 0 && state.analysis_armed != 0;
    // Only entry k = peak_count can be written.
    const std::size_t entries = morvex::peak_find_capacity(state);
    entry = entries == 0 ? 0 : entries - 1;
    buffer.emplace(entries);
    lib.peak_find(channel, buffer->table());
    return analyses;
  });
  // A count the table cannot index (negative) leaves nothing written.
  if (!analysed || entry >= buffer->size()) return py::none();
  return buffer->rows(entry, 1);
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

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "morvex::Library bindings; use the morvexcalc package, which checks arguments.";
  PYBIND11_NUMPY_DTYPE(PeakRow, centroid, net_area, background, net_sigma, fwhm, left_edge,
                       right_edge);
  m.attr("PEAK_TABLE_DTYPE") = py::dtype::of<PeakRow>();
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
      .def("load", &load)
      .def("spectrum", [](Instance& s) { return copy_channels(s, false); })
      .def("calculated", [](Instance& s) { return copy_channels(s, true); })
      .def("smooth",
           [](Instance& s, int32_t type, int32_t width, int32_t last) {
             // The smoothed spectrum comes back from the same call, copied under the lock.
             auto out = new_array<int32_t>(CHANNELS);
             int32_t* dest = out.mutable_data();
             run(s, [&](morvex::Library& l) {
               l.smooth(type, width, last);
               const auto& calcspc = l.channel_store().calcspc;
               std::copy(calcspc.begin(), calcspc.end(), dest);
             });
             return out;
           })
      .def("comp", &comp)
      .def("peak", &peak)
      .def_static("peak_many", &peak_many)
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
#ifdef MORVEXCALC_PYTHON_WITH_ENERGIES
  morvexcalc::python::bind_energies(m);
  m.attr("HAS_ENERGIES") = true;
#else
  m.attr("HAS_ENERGIES") = false;
#endif
}
