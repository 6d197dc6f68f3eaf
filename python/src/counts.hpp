// Counts from any numeric numpy array into a library instance, converted in one pass.
#ifndef MORVEXCALC_PYTHON_COUNTS_HPP
#define MORVEXCALC_PYTHON_COUNTS_HPP

#include <pybind11/numpy.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "morvexcalc.hpp"

namespace morvexcalc::python {

// Element types a counts array may hold. Floating-point counts must be whole numbers.
enum class CountsKind : uint8_t { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

// A one-dimensional array of counts where it lies: its buffer, length, stride and element type.
// A plain view (no reference to a Python object), so threads without the GIL may copy it.
struct CountsView {
  const std::byte* data = nullptr;
  std::size_t size = 0;
  std::ptrdiff_t stride = 0;  // bytes from one count to the next
  CountsKind kind = CountsKind::i32;
  bool swapped = false;  // the counts are stored in the other byte order
};

// A view and the array that owns its buffer: holding `owner` keeps the buffer alive while
// threads read the view without the GIL. Copy and destroy sources only with the GIL held.
struct CountsSource {
  pybind11::array owner;
  CountsView view;
};

// `values` as a counts source (needs the GIL). Anything numpy.asarray() turns into a
// one-dimensional integer or floating-point array is accepted, in either byte order and with any
// strides, and read where it lies; raises TypeError for other element types and ValueError for
// other shapes, naming the argument `name`.
CountsSource counts_source(const pybind11::handle& values, const std::string& name);
// Every row of a two-dimensional array as a view, without a Python object per row (needs the
// GIL). The views are valid while `rows` is alive.
std::vector<CountsView> counts_rows(const pybind11::array& rows);

// Why a count cannot be stored, if one cannot.
enum class CountsFault : uint8_t { none, not_finite, not_whole, out_of_range };
struct CountsCheck {
  CountsFault fault = CountsFault::none;
  std::size_t index = 0;  // the first count at fault
  double value = 0.0;     // its value
};

// The counts of `source` as int32 in `dest` (at least source.size entries), checked and converted
// in one pass; needs no GIL. On a fault, dest holds nothing of use.
CountsCheck convert_counts(const CountsView& source, std::span<int32_t> dest) noexcept;

// The ValueError a fault raises, naming the argument `name`.
[[noreturn]] void raise_counts_fault(const CountsCheck& check, const std::string& name);

// The whole input spectrum of `lib` replaced by `counts` from channel `first` on (every other
// channel 0). Needs no GIL.
void replace_spectrum(morvex::Library& lib, std::span<const int32_t> counts,
                      int32_t first = 0) noexcept;

// A counts buffer as large as the spectrum.
using SpectrumBuffer = std::array<int32_t, static_cast<std::size_t>(morvex::SPC_CHANNELS)>;

// The counts of `source` (at most SPC_CHANNELS of them) as a span the library can load:
// contiguous int32 counts are used where they lie, anything else is converted into `buffer`.
// Needs no GIL. On a fault the span is empty.
std::span<const int32_t> loadable_counts(const CountsView& source, SpectrumBuffer& buffer,
                                         CountsCheck& check) noexcept;

}  // namespace morvexcalc::python

#endif
