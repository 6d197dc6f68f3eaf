#include "counts.hpp"

#include "common/cpu_features.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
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

// Reads one element, stored in the other byte order when Swapped: the buffer need not be aligned
// for its type.
template <typename T, bool Swapped = false>
T element(const std::byte* p) noexcept {
  if constexpr (Swapped && sizeof(T) > 1) {
    using Bits = std::conditional_t<sizeof(T) == 2, uint16_t,
                                    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    Bits bits;
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (sizeof(T) == 2) {
      bits = __builtin_bswap16(bits);
    } else if constexpr (sizeof(T) == 4) {
      bits = __builtin_bswap32(bits);
    } else {
      bits = __builtin_bswap64(bits);
    }
    return std::bit_cast<T>(bits);
  } else {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
  }
}

// One count as int32, and whether it is not exactly that count. Written without branches, so
// that the compiler vectorises the loops of the integer types (the floating-point ones and int64
// have the SSE2 blocks below): a floating-point count is clamped into the 32-bit range (NaN
// becomes the low end) before it is truncated, and is at fault unless the integer converts back
// to exactly the count.
template <typename T>
inline int32_t to_int32(T v, uint32_t& bad) noexcept {
  if constexpr (std::is_floating_point_v<T>) {
    constexpr auto low = static_cast<double>(std::numeric_limits<int32_t>::min());
    constexpr auto high = static_cast<double>(std::numeric_limits<int32_t>::max());
    const auto d = static_cast<double>(v);
    double clamped = d > low ? d : low;
    clamped = clamped < high ? clamped : high;
    const auto n = static_cast<int32_t>(clamped);
    bad |= static_cast<uint32_t>(static_cast<double>(n) != d);
    return n;
  } else if constexpr (std::is_signed_v<T> && sizeof(T) > 4) {
    bad |= static_cast<uint32_t>(v < std::numeric_limits<int32_t>::min()) |
           static_cast<uint32_t>(v > std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(v);
  } else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= 4) {
    bad |= static_cast<uint32_t>(v > static_cast<T>(std::numeric_limits<int32_t>::max()));
    return static_cast<int32_t>(v);
  } else {
    return static_cast<int32_t>(v);  // every value fits
  }
}

// The first count at fault and why (a rare path, after the fast pass found one).
template <typename T, bool Swapped>
CountsCheck first_fault(const std::byte* data, std::size_t size, std::ptrdiff_t stride) noexcept {
  for (std::size_t i = 0; i < size; ++i) {
    const T v = element<T, Swapped>(data + static_cast<std::ptrdiff_t>(i) * stride);
    uint32_t bad = 0;
    to_int32(v, bad);
    if (bad == 0) continue;
    const auto d = static_cast<double>(v);
    if constexpr (std::is_floating_point_v<T>) {
      if (!std::isfinite(d)) return {CountsFault::not_finite, i, d};
      if (d != std::trunc(d)) return {CountsFault::not_whole, i, d};
    }
    return {CountsFault::out_of_range, i, d};
  }
  return {};
}

#if defined(__SSE2__)
// Four counts at a time where the compiler's vectoriser gives up (conversions between lanes of
// different widths): the same clamp, truncation and round-trip test as to_int32(), in SSE2,
// which every x86-64 processor has. Returns how many counts were done; `bad` is nonzero when one
// of them is at fault.
// Four counts from two pairs of doubles, clamped to 32 bits and truncated, into dest; a lane
// whose count comes back different (not whole, out of range, NaN) is marked in faults.
// max(x, low) gives low for NaN (the second operand), as the scalar clamp does.
inline void store_four(__m128d a, __m128d b, int32_t* dest, __m128d& faults) noexcept {
  const __m128d low = _mm_set1_pd(static_cast<double>(std::numeric_limits<int32_t>::min()));
  const __m128d high = _mm_set1_pd(static_cast<double>(std::numeric_limits<int32_t>::max()));
  const __m128i ia = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(a, low), high));
  const __m128i ib = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(b, low), high));
  faults = _mm_or_pd(faults, _mm_cmpneq_pd(_mm_cvtepi32_pd(ia), a));
  faults = _mm_or_pd(faults, _mm_cmpneq_pd(_mm_cvtepi32_pd(ib), b));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dest), _mm_unpacklo_epi64(ia, ib));
}

std::size_t convert_block(const double* source, std::size_t size, int32_t* dest,
                          uint32_t& bad) noexcept {
  __m128d faults = _mm_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4)
    store_four(_mm_loadu_pd(source + i), _mm_loadu_pd(source + i + 2), dest + i, faults);
  bad |= static_cast<uint32_t>(_mm_movemask_pd(faults));
  return i;
}

std::size_t convert_block(const float* source, std::size_t size, int32_t* dest,
                          uint32_t& bad) noexcept {
  __m128d faults = _mm_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    const __m128 four = _mm_loadu_ps(source + i);
    store_four(_mm_cvtps_pd(four), _mm_cvtps_pd(_mm_movehl_ps(four, four)), dest + i, faults);
  }
  bad |= static_cast<uint32_t>(_mm_movemask_pd(faults));
  return i;
}

// A 64-bit count fits in 32 bits when its high half is the sign of its low half.
std::size_t convert_block(const int64_t* source, std::size_t size, int32_t* dest,
                          uint32_t& bad) noexcept {
  __m128i faults = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 2));
    const __m128i lows = _mm_unpacklo_epi64(_mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)),
                                            _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
    const __m128i highs = _mm_unpackhi_epi64(_mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)),
                                             _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
    faults = _mm_or_si128(faults, _mm_xor_si128(highs, _mm_srai_epi32(lows, 31)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), lows);
  }
  bad |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi32(faults, _mm_setzero_si128())) !=
                               0xFFFF);
  return i;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The floating-point blocks on eight lanes where the processor and the system have AVX2: the
// same clamp, truncation and round-trip test as store_four() (max gives its second operand,
// low, for NaN; a NaN count never compares equal to the integer it became).
#define MORVEXCALC_COUNTS_AVX2 1
__attribute__((target("avx2"))) inline void store_eight(__m256d a, __m256d b, int32_t* dest,
                                                        __m256d& faults) noexcept {
  const __m256d low = _mm256_set1_pd(static_cast<double>(std::numeric_limits<int32_t>::min()));
  const __m256d high = _mm256_set1_pd(static_cast<double>(std::numeric_limits<int32_t>::max()));
  const __m128i ia = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(a, low), high));
  const __m128i ib = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(b, low), high));
  faults = _mm256_or_pd(faults, _mm256_cmp_pd(_mm256_cvtepi32_pd(ia), a, _CMP_NEQ_UQ));
  faults = _mm256_or_pd(faults, _mm256_cmp_pd(_mm256_cvtepi32_pd(ib), b, _CMP_NEQ_UQ));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest),
                      _mm256_inserti128_si256(_mm256_castsi128_si256(ia), ib, 1));
}

__attribute__((target("avx2"))) std::size_t convert_block_avx2(const double* source,
                                                               std::size_t size, int32_t* dest,
                                                               uint32_t& bad) noexcept {
  __m256d faults = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8)
    store_eight(_mm256_loadu_pd(source + i), _mm256_loadu_pd(source + i + 4), dest + i, faults);
  bad |= static_cast<uint32_t>(_mm256_movemask_pd(faults));
  return i;
}

__attribute__((target("avx2"))) std::size_t convert_block_avx2(const float* source,
                                                               std::size_t size, int32_t* dest,
                                                               uint32_t& bad) noexcept {
  __m256d faults = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    store_eight(_mm256_cvtps_pd(_mm_loadu_ps(source + i)),
                _mm256_cvtps_pd(_mm_loadu_ps(source + i + 4)), dest + i, faults);
  }
  bad |= static_cast<uint32_t>(_mm256_movemask_pd(faults));
  return i;
}

// The library's rule for what the processor runs, which includes the system's saving of the
// YMM registers (asked once for the whole process).
bool avx2_usable() noexcept {
  return morvex::cpu_vector_level() >= morvex::CpuVectorLevel::Avx2;
}
#endif

// Counts in the other byte order: contiguous ones in a loop the compiler vectorises, others one
// element at a time.
template <typename T>
CountsCheck convert_swapped(const CountsView& s, int32_t* dest) noexcept {
  uint32_t bad = 0;
  if (s.stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
    for (std::size_t i = 0; i < s.size; ++i)
      dest[i] = to_int32(element<T, true>(s.data + i * sizeof(T)), bad);
  } else {
    for (std::size_t i = 0; i < s.size; ++i)
      dest[i] = to_int32(element<T, true>(s.data + static_cast<std::ptrdiff_t>(i) * s.stride), bad);
  }
  if (bad == 0) return {};
  return first_fault<T, true>(s.data, s.size, s.stride);
}

template <typename T>
CountsCheck convert_typed(const CountsView& s, int32_t* dest) noexcept {
  if (s.swapped) return convert_swapped<T>(s, dest);
  uint32_t bad = 0;
  if (s.stride == static_cast<std::ptrdiff_t>(sizeof(T)) &&
      reinterpret_cast<std::uintptr_t>(s.data) % alignof(T) == 0) {
    // Contiguous and aligned, as numpy makes arrays: blocks of four where there is a block
    // kernel, and a plain loop (which the compiler vectorises for the other types) for the rest.
    const T* source = reinterpret_cast<const T*>(s.data);
    std::size_t i = 0;
#if defined(MORVEXCALC_COUNTS_AVX2)
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
      if (avx2_usable()) i = convert_block_avx2(source, s.size, dest, bad);
    }
#endif
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float> ||
                  std::is_same_v<T, int64_t>)
      i += convert_block(source + i, s.size - i, dest + i, bad);
#endif
    for (; i < s.size; ++i) dest[i] = to_int32(source[i], bad);
  } else {
    for (std::size_t i = 0; i < s.size; ++i)
      dest[i] = to_int32(element<T>(s.data + static_cast<std::ptrdiff_t>(i) * s.stride), bad);
  }
  if (bad == 0) return {};
  return first_fault<T, false>(s.data, s.size, s.stride);
}

// Whether an array's elements are stored in the other byte order than this machine's: read from
// the descriptor, which says '=' (or '|' for single bytes) for this machine's order.
bool swapped_order(const py::dtype& dtype) {
  constexpr char other = std::endian::native == std::endian::little ? '>' : '<';
  return py::detail::array_descriptor_proxy(dtype.ptr())->byteorder == other;
}

CountsSource source_of(py::array array, const std::string& name) {
  if (array.ndim() != 1) {
    throw py::value_error(name + " must be one-dimensional, got shape " +
                          py::str(array.attr("shape")).cast<std::string>());
  }
  const py::dtype dtype = array.dtype();
  CountsSource s;
  s.view = {static_cast<const std::byte*>(array.data()), static_cast<std::size_t>(array.shape(0)),
            array.strides(0), kind_of(dtype, name), swapped_order(dtype)};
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

std::vector<CountsView> counts_rows(const py::array& rows) {
  if (rows.shape(0) == 0) return {};  // no row: the element type does not matter
  const py::dtype dtype = rows.dtype();
  const CountsKind kind = kind_of(dtype, "spectra");
  const bool swapped = swapped_order(dtype);
  const auto* data = static_cast<const std::byte*>(rows.data());
  const auto size = static_cast<std::size_t>(rows.shape(1));
  const py::ssize_t row_stride = rows.strides(0);
  const py::ssize_t stride = rows.strides(1);
  std::vector<CountsView> views(static_cast<std::size_t>(rows.shape(0)));
  for (std::size_t i = 0; i < views.size(); ++i)
    views[i] = {data + static_cast<py::ssize_t>(i) * row_stride, size, stride, kind, swapped};
  return views;
}

CountsCheck convert_counts(const CountsView& s, std::span<int32_t> dest) noexcept {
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

std::span<const int32_t> loadable_counts(const CountsView& source, SpectrumBuffer& buffer,
                                         CountsCheck& check) noexcept {
  const std::size_t size = std::min(source.size, CHANNELS);
  if (source.kind == CountsKind::i32 && !source.swapped && source.stride == sizeof(int32_t) &&
      reinterpret_cast<std::uintptr_t>(source.data) % alignof(int32_t) == 0) {
    check = {};
    return {reinterpret_cast<const int32_t*>(source.data), size};
  }
  CountsView limited = source;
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
