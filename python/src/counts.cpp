#include "counts.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace py = pybind11;

namespace morvexcalc::python {

namespace {

constexpr std::size_t CHANNELS = static_cast<std::size_t>(morvex::SPC_CHANNELS);
constexpr SpectrumBuffer ZEROS{};

CountsKind kind_of(const py::dtype& dtype, const std::string& name) {
  const char kind = dtype.kind();
  const auto size = dtype.itemsize();
  if (kind == 'i') {
    switch (size) {
      case 1: return CountsKind::i8;
      case 2: return CountsKind::i16;
      case 4: return CountsKind::i32;
      case 8: return CountsKind::i64;
      default: break;
    }
  } else if (kind == 'u') {
    switch (size) {
      case 1: return CountsKind::u8;
      case 2: return CountsKind::u16;
      case 4: return CountsKind::u32;
      case 8: return CountsKind::u64;
      default: break;
    }
  } else if (kind == 'f') {
    if (size == 4) return CountsKind::f32;
    if (size == 8) return CountsKind::f64;
  }
  throw py::type_error(name + " must hold integer counts, got dtype " +
                       py::str(static_cast<const py::handle&>(dtype)).cast<std::string>());
}

// Reads one element: the buffer need not be aligned for its type.
template <typename T>
T element(const std::byte* p) noexcept {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// One pass over the counts: each is checked and converted. Integer types that always fit are
// copied; wider ones and floating-point counts are checked against the signed 32-bit range (and
// floating-point ones for being whole and finite).
template <typename T>
CountsCheck convert(const std::byte* data, std::size_t size, std::ptrdiff_t stride,
                    int32_t* dest) noexcept {
  constexpr auto low = static_cast<double>(std::numeric_limits<int32_t>::min());
  constexpr auto high = static_cast<double>(std::numeric_limits<int32_t>::max());
  bool ok = true;
  const auto at = [&](std::size_t i) {
    return element<T>(data + static_cast<std::ptrdiff_t>(i) * stride);
  };
  for (std::size_t i = 0; i < size; ++i) {
    const T v = at(i);
    if constexpr (std::is_floating_point_v<T>) {
      const auto d = static_cast<double>(v);
      const bool in_range = d >= low && d <= high;  // false for NaN
      const int32_t n = static_cast<int32_t>(in_range ? d : 0.0);
      ok &= in_range & (static_cast<double>(n) == d);
      dest[i] = n;
    } else if constexpr (std::is_signed_v<T> && sizeof(T) > 4) {
      ok &= v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
      dest[i] = static_cast<int32_t>(v);
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= 4) {
      ok &= v <= static_cast<T>(std::numeric_limits<int32_t>::max());
      dest[i] = static_cast<int32_t>(v);
    } else {
      dest[i] = static_cast<int32_t>(v);
    }
  }
  if (ok) return {};
  // Rare: find the first count at fault and say why.
  for (std::size_t i = 0; i < size; ++i) {
    const T v = at(i);
    const auto d = static_cast<double>(v);
    if constexpr (std::is_floating_point_v<T>) {
      if (!std::isfinite(d)) return {CountsFault::not_finite, i, d};
      if (d != std::trunc(d)) return {CountsFault::not_whole, i, d};
      if (d < low || d > high) return {CountsFault::out_of_range, i, d};
    } else if (static_cast<int64_t>(dest[i]) != static_cast<int64_t>(v) ||
               (std::is_unsigned_v<T> && dest[i] < 0)) {
      return {CountsFault::out_of_range, i, d};
    }
  }
  return {};  // not reached: some count failed the first pass
}

template <typename T>
CountsCheck convert_typed(const CountsSource& s, int32_t* dest) noexcept {
  // The contiguous case gets its own copy of the loop, with the stride known, so that the
  // compiler can vectorise it.
  if (s.stride == static_cast<std::ptrdiff_t>(sizeof(T)))
    return convert<T>(s.data, s.size, sizeof(T), dest);
  return convert<T>(s.data, s.size, s.stride, dest);
}

CountsSource source_of(py::array array, const std::string& name) {
  if (array.ndim() != 1) {
    throw py::value_error(name + " must be one-dimensional, got shape " +
                          py::str(array.attr("shape")).cast<std::string>());
  }
  CountsKind kind = kind_of(array.dtype(), name);
  if (array.dtype().attr("isnative").cast<bool>() == false) {
    array = array.attr("astype")(array.dtype().attr("newbyteorder")("="));
  }
  CountsSource s;
  s.data = static_cast<const std::byte*>(array.data());
  s.size = static_cast<std::size_t>(array.shape(0));
  s.stride = array.strides(0);
  s.kind = kind;
  s.owner = std::move(array);
  return s;
}

}  // namespace

CountsSource counts_source(const py::handle& values, const std::string& name) {
  if (py::isinstance<py::array>(values))
    return source_of(py::reinterpret_borrow<py::array>(values), name);
  const py::object asarray = py::module_::import("numpy").attr("asarray");
  return source_of(asarray(values), name);
}

CountsSource counts_row(const py::array& rows, std::size_t row) {
  CountsSource s;
  s.data =
      static_cast<const std::byte*>(rows.data()) + static_cast<py::ssize_t>(row) * rows.strides(0);
  s.size = static_cast<std::size_t>(rows.shape(1));
  s.stride = rows.strides(1);
  s.kind = kind_of(rows.dtype(), "spectra");
  s.owner = rows;
  return s;
}

CountsCheck convert_counts(const CountsSource& s, std::span<int32_t> dest) noexcept {
  int32_t* out = dest.data();
  switch (s.kind) {
    case CountsKind::i8: return convert_typed<int8_t>(s, out);
    case CountsKind::i16: return convert_typed<int16_t>(s, out);
    case CountsKind::i32: return convert_typed<int32_t>(s, out);
    case CountsKind::i64: return convert_typed<int64_t>(s, out);
    case CountsKind::u8: return convert_typed<uint8_t>(s, out);
    case CountsKind::u16: return convert_typed<uint16_t>(s, out);
    case CountsKind::u32: return convert_typed<uint32_t>(s, out);
    case CountsKind::u64: return convert_typed<uint64_t>(s, out);
    case CountsKind::f32: return convert_typed<float>(s, out);
    case CountsKind::f64: return convert_typed<double>(s, out);
  }
  return {};
}

std::span<const int32_t> loadable_counts(const CountsSource& source, SpectrumBuffer& buffer,
                                         CountsCheck& check) noexcept {
  const std::size_t size = std::min(source.size, CHANNELS);
  if (source.kind == CountsKind::i32 && source.stride == sizeof(int32_t) &&
      reinterpret_cast<std::uintptr_t>(source.data) % alignof(int32_t) == 0) {
    check = {};
    return {reinterpret_cast<const int32_t*>(source.data), size};
  }
  CountsSource limited = source;
  limited.size = size;
  check = convert_counts(limited, buffer);
  if (check.fault != CountsFault::none) return {};
  return {buffer.data(), size};
}

void raise_counts_fault(const CountsCheck& check, const std::string& name) {
  const std::string where = " (" + name + "[" + std::to_string(check.index) +
                            "] = " + py::repr(py::float_(check.value)).cast<std::string>() + ")";
  switch (check.fault) {
    case CountsFault::not_finite:
      throw py::value_error(name + " holds NaN or infinite values" + where);
    case CountsFault::not_whole:
      throw py::value_error(name + " holds values that are not whole counts" + where);
    case CountsFault::out_of_range:
      throw py::value_error(name + " holds values outside the signed 32-bit range" + where);
    case CountsFault::none: break;
  }
  throw py::value_error(name + " cannot be loaded");
}

void replace_spectrum(morvex::Library& lib, std::span<const int32_t> counts,
                      int32_t first) noexcept {
  const std::span<const int32_t> zeros(ZEROS);
  const auto start = static_cast<std::size_t>(first);
  lib.send_spectrum(zeros.first(start));
  lib.send_spectrum(counts, first);
  const std::size_t end = start + counts.size();
  if (end < CHANNELS) lib.send_spectrum(zeros.subspan(end), static_cast<int32_t>(end));
}

}  // namespace morvexcalc::python
