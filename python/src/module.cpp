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
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "counts.hpp"
#include "morvexcalc.hpp"
#include "morvexcalc/peak_table_storage.hpp"
#include "python_module.hpp"
#include "worker_pool.hpp"

namespace py = pybind11;
using morvexcalc::python::counts_rows;
using morvexcalc::python::counts_source;
using morvexcalc::python::CountsCheck;
using morvexcalc::python::CountsFault;
using morvexcalc::python::CountsSource;
using morvexcalc::python::CountsView;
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
// (naipeak, the fits, and smooth and peak over enough channels), which run long enough for other
// threads to use the time.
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

// Work that takes at least this long (in nanoseconds) runs without the GIL. Releasing and taking
// back the GIL costs about 0.1 µs when no other thread wants it, and far more when one does:
// shorter calls keep it.
constexpr double WORTH_RELEASING_NS = 1000.0;

// Runs work(lib) under the instance's lock, without the GIL when the work is expected to take
// `expected_ns` or more (run), with it otherwise (run_briefly).
template <typename Work>
auto run_for(Instance& self, double expected_ns, Work&& work) {
  if (expected_ns >= WORTH_RELEASING_NS) return run(self, std::forward<Work>(work));
  return run_briefly(self, std::forward<Work>(work));
}

// An uninitialised one-dimensional array of `size` elements of dtype `dtype` (a reference the
// call takes over), made by numpy's own constructor without the shape and stride vectors
// py::array would build for it (needs the GIL).
py::array new_array_of(PyObject* dtype, std::size_t size) {
  if (dtype == nullptr) throw py::error_already_set();
  auto& api = py::detail::npy_api::get();
  const auto count = static_cast<Py_intptr_t>(size);
  PyObject* array =
      api.PyArray_NewFromDescr_(api.PyArray_Type_, dtype, 1, &count, nullptr, nullptr, 0, nullptr);
  if (array == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::array>(array);
}

template <typename T>
py::array_t<T> new_array(std::size_t size) {
  auto& api = py::detail::npy_api::get();
  PyObject* dtype = api.PyArray_DescrFromType_(py::detail::npy_format_descriptor<T>::value);
  return py::reinterpret_steal<py::array_t<T>>(new_array_of(dtype, size).release());
}

// The data of an array this module has just made (so C-contiguous, aligned and writeable).
template <typename T>
T* data_of(const py::array& array) {
  return static_cast<T*>(static_cast<void*>(py::detail::array_proxy(array.ptr())->data));
}

template <typename T>
std::span<T> span_of(py::array_t<T>& array) {
  return {data_of<T>(array), static_cast<std::size_t>(array.size())};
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

// Smooths channels 0 .. last into the calculated spectrum and returns a copy of it, made under
// the same lock. Smoothing takes about 0.3 ns per channel and the copy about 0.25 µs.
py::array_t<int32_t> smooth(Instance& self, int32_t type, int32_t width, int32_t last) {
  auto out = new_array<int32_t>(CHANNELS);
  int32_t* dest = data_of<int32_t>(out);
  const double expected_ns = 250.0 + 0.3 * (static_cast<double>(last) + 1.0);
  run_for(self, expected_ns, [&](morvex::Library& lib) {
    lib.smooth(type, width, last);
    const auto& calcspc = lib.channel_store().calcspc;
    std::copy(calcspc.begin(), calcspc.end(), dest);
  });
  return out;
}

// ---- methods called without pybind11's dispatcher ------------------------------------------
// smooth() and peak() run a few hundred nanoseconds of work on small arguments: the dispatcher's
// look-ups (the argument casters, the instance's type) would add a tenth of that. They are
// METH_FASTCALL methods of the class, converting their arguments themselves.

// The instance of `self`, which the method descriptor has checked is a Library.
Instance& instance_of(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  void* value = inst->get_value_and_holder().value_ptr();
  if (value == nullptr) throw py::type_error("the Library instance is not initialised");
  return *static_cast<Instance*>(value);
}

int32_t int32_argument(PyObject* value) {
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (v < INT32_MIN || v > INT32_MAX) throw py::value_error("argument outside the 32-bit range");
  return static_cast<int32_t>(v);
}

double double_argument(PyObject* value) {
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  return v;
}

std::size_t size_argument(PyObject* value) {
  const std::size_t v = PyLong_AsSize_t(value);
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred() != nullptr)
    throw py::error_already_set();
  return v;
}

// Calls method(instance, args) for a METH_FASTCALL method of `count` arguments, raising what it
// throws as pybind11 would.
template <std::size_t Count, typename Method>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, Method method) {
  try {
    if (nargs != static_cast<Py_ssize_t>(Count))
      throw py::type_error("expected " + std::to_string(Count) + " arguments, got " +
                           std::to_string(nargs));
    return method(instance_of(self), args).release().ptr();
  } catch (...) {
    py::detail::translate_exception(std::current_exception());
    return nullptr;
  }
}

// Adds `function` to the class as the method `name`.
void add_method(py::handle cls, PyMethodDef& def) {
  PyObject* method = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def);
  if (method == nullptr) throw py::error_already_set();
  cls.attr(def.ml_name) = py::reinterpret_steal<py::object>(method);
}

// One row of a peak table as Python sees it: a numpy structured array of these, dtype
// morvexcalc.PEAK_TABLE_DTYPE. Units: channels for the centroid, the width and the edges; counts
// for the areas and the net area's standard deviation.
using PeakRow = morvex::PeakEntry;

// An empty table of `count` rows (needs the GIL). The dtype is looked up once: finding a
// registered dtype costs as much as making the array.
py::array new_table(std::size_t count) {
  static PyObject* const dtype = py::dtype::of<PeakRow>().release().ptr();  // never freed
  Py_INCREF(dtype);  // the constructor takes one reference to it
  return new_array_of(dtype, count);
}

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
  PeakRow entry(std::size_t i) const { return storage_.entry(i); }

  // Rows first .. first + count - 1 as a structured array (needs the GIL).
  py::array rows(std::size_t first, std::size_t count) const {
    py::array out = new_table(count);
    auto* dest = data_of<PeakRow>(out);
    for (std::size_t i = 0; i < count; ++i) dest[i] = storage_.entry(first + i);
    return out;
  }

 private:
  std::size_t entries_;
  morvex::PeakTableStorage storage_;
};

// The number of rows a scan stored, which the table's size bounds (the Python layer sizes the
// table for every entry the scan can store; anything else is a fault of this module).
std::size_t stored_rows(int32_t count, std::size_t entries) {
  if (count < 0 || static_cast<std::size_t>(count) > entries)
    throw std::runtime_error("peak() stored " + std::to_string(count) +
                             " entries, expected at most " + std::to_string(entries));
  return static_cast<std::size_t>(count);
}

// What a scan of the channels first .. last is expected to cost, in nanoseconds: about 2 ns
// per channel on this library's vectorised path, plus a little for each peak analysed.
double scan_ns(double first, double last) {
  return last >= first ? 2.0 * (last - first + 1.0) : 0.0;
}

// The scan's entry count and the table of the entries stored. A count above the table's size
// (a refused scan answers the previous scan's count and writes nothing; the Python layer rules
// both out) shows as the shorter table.
py::tuple peak(Instance& self, double filter_type, double first, double last, double max_peaks,
               double factor, std::size_t entries) {
  // One buffer per thread, kept from call to call: a scan allocates nothing once it has grown.
  thread_local ScanBuffer buffer(0);
  buffer.reserve(entries);
  const morvex::PeakSearchParams params{filter_type, first, last, max_peaks, factor};
  const int32_t count = run_for(self, scan_ns(first, last), [&](morvex::Library& lib) {
    return lib.peak(params, buffer.table());
  });
  const std::size_t stored = count < 0 ? 0 : std::min(static_cast<std::size_t>(count), entries);
  py::array table = buffer.rows(0, stored);
  auto found = py::reinterpret_steal<py::object>(PyLong_FromLong(count));
  auto answer = py::reinterpret_steal<py::tuple>(PyTuple_New(2));
  if (!found || !answer) throw py::error_already_set();
  PyTuple_SET_ITEM(answer.ptr(), 0, found.release().ptr());
  PyTuple_SET_ITEM(answer.ptr(), 1, table.release().ptr());
  return answer;
}

// The spectra of peak_many() as views that need no GIL, and the arrays that keep their buffers
// alive: the rows of one two-dimensional array (one owner, no Python object per row), or the
// items of a sequence, each read where it lies. Raises for a spectrum that is not
// one-dimensional, holds no numbers or is longer than the library's spectrum.
struct Spectra {
  std::vector<py::object> owners;
  std::vector<CountsView> views;
};

Spectra spectra_of(const py::handle& spectra) {
  Spectra batch;
  if (py::isinstance<py::array>(spectra)) {
    const auto rows = py::reinterpret_borrow<py::array>(spectra);
    if (rows.ndim() != 2)
      throw py::value_error("spectra must be two-dimensional, got shape " +
                            py::str(rows.attr("shape")).cast<std::string>());
    batch.views = counts_rows(rows);
    batch.owners.push_back(rows);
  } else {
    std::size_t i = 0;
    for (const py::handle spectrum : spectra) {
      CountsSource source = counts_source(spectrum, "spectra[" + std::to_string(i++) + "]");
      batch.views.push_back(source.view);
      batch.owners.push_back(std::move(source.owner));
    }
  }
  for (std::size_t i = 0; i < batch.views.size(); ++i) {
    if (batch.views[i].size > CHANNELS)
      throw py::value_error("spectra[" + std::to_string(i) + "] has " +
                            std::to_string(batch.views[i].size) + " channels, more than " +
                            std::to_string(CHANNELS));
  }
  return batch;
}

// A worker's peak rows, in blocks that never move once written: the calling thread copies the
// rows of finished spectra while the worker goes on adding more.
class RowBlocks {
 public:
  // Room for `count` consecutive rows.
  PeakRow* room(std::size_t count) {
    if (blocks_.empty() || used_ + count > capacity_) {
      capacity_ = std::max<std::size_t>(ROWS_PER_BLOCK, count);
      blocks_.emplace_back(new PeakRow[capacity_]);
      used_ = 0;
    }
    PeakRow* rows = blocks_.back().get() + used_;
    used_ += count;
    return rows;
  }

  // Forgets every row, keeping the last block for the rows to come.
  void clear() {
    if (blocks_.size() > 1) blocks_.erase(blocks_.begin(), blocks_.end() - 1);
    used_ = 0;
  }

 private:
  static constexpr std::size_t ROWS_PER_BLOCK = 2048;
  std::vector<std::unique_ptr<PeakRow[]>> blocks_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// What the scan of one spectrum of a batch left for the thread that makes its table: its fault,
// or its entry count and rows.
struct Scanned {
  CountsCheck fault;
  int32_t count = 0;
  const PeakRow* rows = nullptr;
};

// The tools of one thread that scans spectra of a batch: an instance, a conversion buffer, a
// scan buffer and the rows kept for the tables. Needs no GIL.
class Scanner {
 public:
  // Ready for a batch of scans with `params` into tables of `entries` rows; forgets the rows kept
  // for the last batch.
  void start(const morvex::PeakSearchParams& params, std::size_t entries) {
    params_ = params;
    entries_ = entries;
    buffer_.reserve(entries);
    rows_.clear();
  }

  // Converts and scans one spectrum. Each replaces the whole input spectrum, so a shorter one
  // after a longer one (or after another batch) scans as it would on its own.
  void scan(const CountsView& spectrum, Scanned& s) {
    const std::span<const int32_t> counts = loadable_counts(spectrum, *converted_, s.fault);
    if (s.fault.fault != CountsFault::none) return;
    replace_spectrum(*lib_, counts);
    s.count = lib_->peak(params_, buffer_.table());
    const std::size_t stored =
        s.count < 0 ? 0 : std::min(static_cast<std::size_t>(s.count), entries_);
    PeakRow* rows = rows_.room(stored);
    for (std::size_t r = 0; r < stored; ++r) rows[r] = buffer_.entry(r);
    s.rows = rows;
  }

  // Forgets the rows kept so far (once their tables are made).
  void clear_rows() { rows_.clear(); }

 private:
  morvex::PeakSearchParams params_{};
  std::size_t entries_ = 0;
  std::unique_ptr<morvex::Library> lib_ = std::make_unique<morvex::Library>();
  std::unique_ptr<SpectrumBuffer> converted_ = std::make_unique<SpectrumBuffer>();
  ScanBuffer buffer_{0};
  RowBlocks rows_;
};

// A thread's scanner for one batch, kept from batch to batch so that the instance and the
// buffers are allocated once per thread. A batch that starts while another of the same thread
// is still making its tables (from a finaliser the garbage collector runs then) gets one of its
// own. The rows stay until the thread's next batch starts.
class ThreadScanner {
 public:
  ThreadScanner(const morvex::PeakSearchParams& params, std::size_t entries)
      : scanner_(std::move(kept())) {
    if (!scanner_) scanner_ = std::make_unique<Scanner>();
    scanner_->start(params, entries);
  }
  ~ThreadScanner() { kept() = std::move(scanner_); }
  ThreadScanner(const ThreadScanner&) = delete;
  ThreadScanner& operator=(const ThreadScanner&) = delete;

  Scanner& operator*() const { return *scanner_; }

 private:
  static std::unique_ptr<Scanner>& kept() {
    thread_local std::unique_ptr<Scanner> scanner;
    return scanner;
  }
  std::unique_ptr<Scanner> scanner_;
};

// The table of spectrum `i` from its scan, or the ValueError of its fault (needs the GIL).
PyObject* table_of(const Scanned& s, std::size_t i, std::size_t entries) {
  if (s.fault.fault != CountsFault::none)
    raise_counts_fault(s.fault, "spectra[" + std::to_string(i) + "]");
  const std::size_t count = stored_rows(s.count, entries);
  py::array table = new_table(count);
  if (count > 0) std::memcpy(data_of<PeakRow>(table), s.rows, count * sizeof(PeakRow));
  return table.release().ptr();
}

// Spectra handed out (or scanned on the calling thread) at a time.
constexpr std::size_t RUN = 32;
// What handing a batch to the pool costs, in nanoseconds, however short the batch: waking its
// threads and being woken by them took 140 to 170 µs on the virtual machine this was measured on.
constexpr double POOL_WAKE_NS = 200'000.0;

// Whether `workers` pool threads finish a batch of `batch_ns` of scanning sooner than the calling
// thread alone: when the time they save exceeds the cost of waking them.
bool worth_the_pool(std::size_t workers, double batch_ns) {
  return workers > 1 && batch_ns * (1.0 - 1.0 / static_cast<double>(workers)) > POOL_WAKE_NS;
}

// A batch scanned by the calling thread alone, in runs of RUN spectra: each run scans without
// the GIL (when it is long enough to be worth releasing it), then makes its tables with it. The
// first fault ends the batch: nothing after it is scanned.
void scan_here(const Spectra& sources, const morvex::PeakSearchParams& params, std::size_t entries,
               double ns_per_spectrum, PyObject* list) {
  const std::size_t n = sources.views.size();
  const ThreadScanner kept(params, entries);
  Scanner& scanner = *kept;
  std::array<Scanned, RUN> scanned;
  for (std::size_t begin = 0; begin < n; begin += RUN) {
    const std::size_t size = std::min(RUN, n - begin);
    std::size_t done = 0;
    const auto scan_run = [&] {
      for (; done < size; ++done) {
        scanner.scan(sources.views[begin + done], scanned[done]);
        if (scanned[done].fault.fault != CountsFault::none) {
          ++done;  // its table raises the fault
          return;
        }
      }
    };
    if (ns_per_spectrum * static_cast<double>(size) >= WORTH_RELEASING_NS) {
      const py::gil_scoped_release no_gil;
      scan_run();
    } else {
      scan_run();
    }
    for (std::size_t k = 0; k < done; ++k)
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(begin + k),
                      table_of(scanned[k], begin + k, entries));
    scanner.clear_rows();
  }
}

// The peak scan of many spectra at once: one morvex::Library per worker, `threads` workers on
// the pool's threads converting and scanning the spectra without the GIL. A call of peak() on
// one spectrum takes tens of microseconds, too short to share the GIL with other Python threads
// profitably; a batch is long enough. Meanwhile the calling thread makes the tables of the
// spectra finished so far, in order, taking the GIL only for that: the one part that needs the
// GIL runs beside the scans instead of after them. With one worker, or a batch too short to be
// worth waking the pool, the calling thread scans by itself (scan_here). Returns the table of
// each spectrum.
py::list peak_many(const py::handle& spectra, double filter_type, double first, double last,
                   double max_peaks, double factor, std::size_t entries, std::size_t threads) {
  const morvex::PeakSearchParams params{filter_type, first, last, max_peaks, factor};
  const Spectra sources = spectra_of(spectra);
  const std::size_t n = sources.views.size();
  PyObject* const list = PyList_New(static_cast<Py_ssize_t>(n));
  if (list == nullptr) throw py::error_already_set();
  py::list out = py::reinterpret_steal<py::list>(list);
  if (n == 0) return out;

  const std::size_t workers = std::max<std::size_t>(1, std::min(threads, n));
  // Loading a spectrum (converting the counts, replacing all 8192 channels) costs about 0.5 µs.
  const double ns_per_spectrum = scan_ns(first, last) + 500.0;
  if (!worth_the_pool(workers, ns_per_spectrum * static_cast<double>(n))) {
    scan_here(sources, params, entries, ns_per_spectrum, list);
    return out;
  }

  // `finished` says a spectrum's Scanned is there (release by the worker, acquire by the reader).
  std::vector<Scanned> scanned(n);
  const std::unique_ptr<std::atomic<int32_t>[]> finished(new std::atomic<int32_t>[n]());
  // Spectra are handed out in runs of up to RUN, shorter as the batch runs out, so that the
  // workers rarely meet on the counter and finish together. `progress` grows after each run (or
  // when a worker fails), and the calling thread waits on it.
  std::atomic<std::size_t> next{0};
  std::atomic<uint32_t> progress{0};
  std::atomic<bool> stop{false};    // the calling thread needs no more scans
  std::atomic<bool> failed{false};  // a worker stopped on an exception
  const auto announce = [&] {
    progress.fetch_add(1, std::memory_order_release);
    progress.notify_all();
  };
  // Each worker's rows stay in its thread's scanner until its next batch, which starts after the
  // calling thread has made this batch's tables.
  const auto work = [&](std::size_t) {
    try {
      const ThreadScanner kept(params, entries);
      Scanner& scanner = *kept;
      while (!stop.load(std::memory_order_relaxed)) {
        std::size_t begin = next.load(std::memory_order_relaxed);
        std::size_t size = 0;
        do {
          if (begin >= n) return;
          size = std::clamp<std::size_t>((n - begin) / (2 * workers), 1, RUN);
        } while (!next.compare_exchange_weak(begin, begin + size, std::memory_order_relaxed));
        for (std::size_t i = begin; i < begin + size; ++i) {
          scanner.scan(sources.views[i], scanned[i]);
          finished[i].store(1, std::memory_order_release);
        }
        announce();
      }
    } catch (...) {
      failed.store(true, std::memory_order_release);
      announce();
      throw;
    }
  };
  // The calling thread: with the GIL for each run of finished spectra, without it while it
  // waits. The first fault (in the order of the spectra) is raised as it is met.
  const auto make_tables = [&] {
    try {
      std::size_t i = 0;
      while (i < n) {
        for (;;) {
          const uint32_t seen = progress.load(std::memory_order_acquire);
          if (finished[i].load(std::memory_order_acquire) != 0) break;
          if (failed.load(std::memory_order_acquire)) return;  // its exception is rethrown
          progress.wait(seen, std::memory_order_acquire);
        }
        const py::gil_scoped_acquire gil;
        for (; i < n && finished[i].load(std::memory_order_acquire) != 0; ++i)
          PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), table_of(scanned[i], i, entries));
      }
    } catch (...) {
      stop.store(true, std::memory_order_relaxed);
      throw;
    }
  };
  {
    const py::gil_scoped_release no_gil;
    morvexcalc::python::run_beside_workers(workers, work, make_tables);
  }
  return out;
}

// Loads `values` into the instance. With `replace`, every channel outside first .. first + n - 1
// becomes 0; without, those channels keep their counts. The counts are converted from the
// caller's array in one pass; nothing is stored when one of them cannot be (ValueError).
void load(Instance& self, const py::handle& values, int32_t first, bool replace) {
  const CountsSource source = counts_source(values, "counts");
  const auto last = static_cast<int64_t>(first) + static_cast<int64_t>(source.view.size) - 1;
  if (first < 0 || last >= static_cast<int64_t>(CHANNELS)) {
    throw py::value_error("channels " + std::to_string(first) + " .. " + std::to_string(last) +
                          " do not all lie in 0 .. " + std::to_string(CHANNELS - 1));
  }
  CountsCheck check;
  {
    const py::gil_scoped_release no_gil;
    SpectrumBuffer converted;
    const std::span<const int32_t> counts = loadable_counts(source.view, converted, check);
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

PyObject* smooth_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return call_method<3>(self, args, nargs, [](Instance& instance, PyObject* const* a) {
    return smooth(instance, int32_argument(a[0]), int32_argument(a[1]), int32_argument(a[2]));
  });
}

PyObject* peak_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return call_method<6>(self, args, nargs, [](Instance& instance, PyObject* const* a) {
    return peak(instance, double_argument(a[0]), double_argument(a[1]), double_argument(a[2]),
                double_argument(a[3]), double_argument(a[4]), size_argument(a[5]));
  });
}

template <PyObject* (*Method)(PyObject*, PyObject* const*, Py_ssize_t)>
constexpr PyCFunction fast_call() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Method));
}

PyMethodDef smooth_def{"smooth", fast_call<smooth_method>(), METH_FASTCALL,
                       "smooth(type, width, last): the calculated spectrum, smoothed"};
PyMethodDef peak_def{"peak", fast_call<peak_method>(), METH_FASTCALL,
                     "peak(filter_type, first, last, max_peaks, factor, entries): the table"};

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

  py::class_<Instance> library(m, "Library");
  library.def(py::init<>())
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
      .def("comp", &comp)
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
  morvexcalc::python::refuse_calls_without_init(library);
  add_method(library, smooth_def);
  add_method(library, peak_def);

#ifdef MORVEXCALC_PYTHON_WITH_IO
  morvexcalc::python::bind_reading(m);
  morvexcalc::python::bind_analysis(m);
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
#ifdef MORVEXCALC_PYTHON_WITH_ACTIVITY
  morvexcalc::python::bind_activity(m);
  m.attr("HAS_ACTIVITY") = true;
#else
  m.attr("HAS_ACTIVITY") = false;
#endif
#ifdef MORVEXCALC_PYTHON_WITH_REPORT
  morvexcalc::python::bind_report(m);
  m.attr("HAS_REPORT") = true;
#else
  m.attr("HAS_REPORT") = false;
#endif
}
