#include "morvexcalc_io/channel_fit.hpp"

#include "common/cpu_features.hpp"
#include "whole_counts.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvex::io {

std::vector<double> substitute_channel(const std::vector<double>& calibration, double a, double b) {
  // c(a + b k) = sum_i c_i (a + b k)^i, expanded by the binomial theorem.
  std::vector<double> out(calibration.size(), 0.0);
  for (size_t i = 0; i < calibration.size(); ++i) {
    double binomial = 1.0;  // C(i, j)
    for (size_t j = 0; j <= i; ++j) {
      out[j] += calibration[i] * binomial * std::pow(a, static_cast<double>(i - j)) *
                std::pow(b, static_cast<double>(j));
      binomial = binomial * static_cast<double>(i - j) / static_cast<double>(j + 1);
    }
  }
  return out;
}

namespace {

// Every path below applies the same rule to each count: in range (ordered compares, false for
// NaN), truncated, and equal to the count once converted back; they differ only in how many
// counts one instruction takes.
constexpr double WHOLE_TOP = std::numeric_limits<int32_t>::max();
constexpr double WHOLE_BOTTOM = std::numeric_limits<int32_t>::min();

bool whole_block_baseline(const double* count, int32_t* whole, size_t n) noexcept {
#if defined(__SSE2__)
  // Two at a time.
  const __m128d lo = _mm_set1_pd(WHOLE_BOTTOM);
  const __m128d hi = _mm_set1_pd(WHOLE_TOP);
  __m128d all = _mm_castsi128_pd(_mm_set1_epi32(-1));
  for (size_t j = 0; j < n; j += 2) {
    const __m128d v = _mm_loadu_pd(count + j);
    const __m128d inside = _mm_and_pd(_mm_cmpge_pd(v, lo), _mm_cmple_pd(v, hi));
    const __m128i w = _mm_cvttpd_epi32(_mm_and_pd(v, inside));
    all = _mm_and_pd(all, _mm_and_pd(inside, _mm_cmpeq_pd(_mm_cvtepi32_pd(w), v)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(whole + j), w);
  }
  return _mm_movemask_pd(all) == 3;
#else
  int all = 1;
  for (size_t j = 0; j < n; ++j) {
    const double v = count[j];
    const int inside =
        static_cast<int>(v >= WHOLE_BOTTOM) & static_cast<int>(v <= WHOLE_TOP);  // 0: NaN
    const auto w = static_cast<int32_t>(inside != 0 ? v : 0.0);
    all &= inside & static_cast<int>(static_cast<double>(w) == v);
    whole[j] = w;
  }
  return all != 0;
#endif
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVEXCALC_IO_WIDE_PATHS 1

// Four at a time.
__attribute__((target("avx2"))) bool whole_block_avx2(const double* count, int32_t* whole,
                                                      size_t n) noexcept {
  const __m256d lo = _mm256_set1_pd(WHOLE_BOTTOM);
  const __m256d hi = _mm256_set1_pd(WHOLE_TOP);
  __m256d all = _mm256_castsi256_pd(_mm256_set1_epi32(-1));
  for (size_t j = 0; j < n; j += 4) {
    const __m256d v = _mm256_loadu_pd(count + j);
    const __m256d inside =
        _mm256_and_pd(_mm256_cmp_pd(v, lo, _CMP_GE_OQ), _mm256_cmp_pd(v, hi, _CMP_LE_OQ));
    const __m128i w = _mm256_cvttpd_epi32(_mm256_and_pd(v, inside));
    all = _mm256_and_pd(all,
                        _mm256_and_pd(inside, _mm256_cmp_pd(_mm256_cvtepi32_pd(w), v, _CMP_EQ_OQ)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(whole + j), w);
  }
  return _mm256_movemask_pd(all) == 15;
}

// Eight at a time.
__attribute__((target("avx2,avx512f"))) bool whole_block_avx512(const double* count, int32_t* whole,
                                                                size_t n) noexcept {
  const __m512d lo = _mm512_set1_pd(WHOLE_BOTTOM);
  const __m512d hi = _mm512_set1_pd(WHOLE_TOP);
  __mmask8 all = 0xff;
  for (size_t j = 0; j < n; j += 8) {
    const __m512d v = _mm512_loadu_pd(count + j);
    const __mmask8 inside = static_cast<__mmask8>(_mm512_cmp_pd_mask(v, lo, _CMP_GE_OQ) &
                                                  _mm512_cmp_pd_mask(v, hi, _CMP_LE_OQ));
    const __m256i w = _mm512_maskz_cvttpd_epi32(inside, v);
    // Converted back in the zero-masked form, all lanes set (gcc warns of the unmasked one).
    all = static_cast<__mmask8>(
        all & inside & _mm512_cmp_pd_mask(_mm512_maskz_cvtepi32_pd(0xff, w), v, _CMP_EQ_OQ));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(whole + j), w);
  }
  return all == 0xff;
}
#endif

std::vector<detail::WholeCountsPath> supported_paths() {
  std::vector<detail::WholeCountsPath> paths = {{"baseline", whole_block_baseline}};
#if defined(MORVEXCALC_IO_WIDE_PATHS)
  // The library's rule for what the processor runs (asked once for the whole process).
  const CpuVectorLevel level = cpu_vector_level();
  if (level >= CpuVectorLevel::Avx2) paths.push_back({"avx2", whole_block_avx2});
  if (level >= CpuVectorLevel::Avx512) paths.push_back({"avx512", whole_block_avx512});
#endif
  return paths;
}

// The widest path, chosen at the first call.
bool whole_block(const double* count, int32_t* whole, size_t n) {
  static const detail::WholeCounts widest = detail::whole_counts_paths().back().convert;
  return widest(count, whole, n);
}

// A summed count that is not whole or not in the 32-bit range, as the library takes it: rounded
// to the nearest integer, clamped to the range, and counted. A NaN has no nearest integer (its
// conversion would be undefined): refused, naming the first input channel of its bin.
int32_t unusual_count(double sum, int64_t from, int64_t& rounded, int64_t& clamped) {
  constexpr double top = std::numeric_limits<int32_t>::max();
  constexpr double bottom = std::numeric_limits<int32_t>::min();
  if (std::isnan(sum))
    throw std::invalid_argument("input channel " + std::to_string(from) +
                                " holds a count that is not a number");
  if (sum != std::trunc(sum)) {
    sum = std::round(sum);
    ++rounded;
  }
  if (sum > top || sum < bottom) {
    sum = sum > top ? top : bottom;
    ++clamped;
  }
  return static_cast<int32_t>(sum);
}

}  // namespace

const std::vector<detail::WholeCountsPath>& detail::whole_counts_paths() {
  static const std::vector<WholeCountsPath> paths = supported_paths();
  return paths;
}

bool counts_are_finite(std::span<const double> counts) noexcept {
  constexpr double largest = std::numeric_limits<double>::max();
  const double* c = counts.data();
  const size_t n = counts.size();
  size_t i = 0;
  bool finite = true;
#if defined(__SSE2__)
  // |x| <= the largest double, false for an infinity and (unordered) for a NaN; two
  // accumulated masks so that consecutive pairs do not wait on each other.
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m128d top = _mm_set1_pd(largest);
  __m128d even = _mm_cmpeq_pd(top, top);
  __m128d odd = even;
  for (; i + 4 <= n; i += 4) {
    even = _mm_and_pd(even, _mm_cmple_pd(_mm_and_pd(_mm_loadu_pd(c + i), magnitude), top));
    odd = _mm_and_pd(odd, _mm_cmple_pd(_mm_and_pd(_mm_loadu_pd(c + i + 2), magnitude), top));
  }
  finite = _mm_movemask_pd(_mm_and_pd(even, odd)) == 3;
#endif
  for (; i < n; ++i) finite &= std::fabs(c[i]) <= largest;
  return finite;
}

LibrarySpectrum fit_to_library(const SpectrumRecord& record, const ChannelFitOptions& options) {
  if (options.rebin < 0) throw std::invalid_argument("--rebin must be 1 or more");
  if (options.offset < 0) throw std::invalid_argument("--offset must be 0 or more");
  LibrarySpectrum out;
  out.input_channels = static_cast<int64_t>(record.counts.size());
  out.offset = options.offset;
  if (options.offset > 0 && options.offset >= out.input_channels)
    throw std::invalid_argument("--offset " + std::to_string(options.offset) +
                                " lies past the spectrum's " + std::to_string(out.input_channels) +
                                " channels");
  const int64_t remaining = out.input_channels - options.offset;
  out.rebin = options.rebin;
  if (out.rebin == 0) {
    out.rebin =
        remaining <= LIBRARY_CHANNELS ? 1 : (remaining + LIBRARY_CHANNELS - 1) / LIBRARY_CHANNELS;
    if (out.rebin > 1)
      out.warnings.push_back(std::to_string(out.input_channels) + " channels: summed " +
                             std::to_string(out.rebin) + " channels into each of 8192 (the " +
                             "default; choose with --rebin N or --offset C)");
  }
  const int64_t needed = (remaining + out.rebin - 1) / out.rebin;
  out.filled_channels = needed < LIBRARY_CHANNELS ? needed : LIBRARY_CHANNELS;
  if (needed > LIBRARY_CHANNELS) {
    const int64_t first_dropped = options.offset + LIBRARY_CHANNELS * out.rebin;
    out.warnings.push_back("input channels " + std::to_string(first_dropped) + ".." +
                           std::to_string(out.input_channels - 1) +
                           " lie past library channel 8191 and are not used");
  }

  out.counts.assign(LIBRARY_CHANNELS, 0);
  int64_t k = 0;
  // Channel by channel, in blocks whose counts are all whole and in range, the usual case: each
  // count converted without a branch and the block tested once. The first block that is not
  // goes to the general loop below, from its start.
  if (out.rebin == 1) {
    constexpr int64_t BLOCK = 64;
    const double* in = record.counts.data() + options.offset;
    int32_t* to = out.counts.data();
    for (; k + BLOCK <= out.filled_channels; k += BLOCK) {
      if (!whole_block(in + k, to + k, static_cast<size_t>(BLOCK))) break;
    }
  }
  int64_t rounded = 0;
  int64_t clamped = 0;
  const double* counts = record.counts.data();
  // Whole counts in range, the usual case, as they are; the others by the rule for them.
  const auto settle = [&](int64_t bin, double sum) {
    int32_t& to = out.counts[static_cast<size_t>(bin)];
    if (sum >= WHOLE_BOTTOM && sum <= WHOLE_TOP) {
      to = static_cast<int32_t>(sum);
      if (static_cast<double>(to) == sum) return;
    }
    to = unusual_count(sum, options.offset + bin * out.rebin, rounded, clamped);
  };
  // Summed channels eight bins at a time: each bin's channels are added in their order, as one
  // by one, but the eight sums do not wait on each other.
  constexpr int64_t BINS = 8;
  for (; k + BINS <= out.filled_channels &&
         options.offset + (k + BINS) * out.rebin <= out.input_channels;
       k += BINS) {
    const double* in = counts + options.offset + k * out.rebin;
    double sum[BINS] = {};
    for (int64_t i = 0; i < out.rebin; ++i)
      for (int64_t j = 0; j < BINS; ++j) sum[j] += in[j * out.rebin + i];
    for (int64_t j = 0; j < BINS; ++j) settle(k + j, sum[j]);
  }
  for (; k < out.filled_channels; ++k) {
    double sum = 0.0;
    const int64_t from = options.offset + k * out.rebin;
    for (int64_t i = from; i < from + out.rebin && i < out.input_channels; ++i) sum += counts[i];
    settle(k, sum);
  }
  if (rounded > 0)
    out.warnings.push_back(std::to_string(rounded) +
                           " channels held non-integer counts: rounded to the nearest integer");
  if (clamped > 0)
    out.warnings.push_back(std::to_string(clamped) +
                           " channels held counts outside the 32-bit range: clamped to "
                           "-2147483648..2147483647");
  if (!record.energy_calibration.empty()) {
    const double centre =
        static_cast<double>(options.offset) + static_cast<double>(out.rebin - 1) / 2.0;
    out.energy_calibration =
        out.rebin == 1 && options.offset == 0
            ? record.energy_calibration
            : substitute_channel(record.energy_calibration, centre, static_cast<double>(out.rebin));
  }
  return out;
}

std::optional<int32_t> channel_of_energy(const std::vector<double>& calibration, double energy_kev,
                                         int32_t last) {
  if (calibration.empty() || last < 1 || !std::isfinite(energy_kev)) return std::nullopt;
  // Rising over the whole range: checked channel by channel, as a calibration of higher
  // degree may turn.
  double previous = channel_energy(calibration, 0.0);
  for (int32_t ch = 1; ch <= last; ++ch) {
    const double e = channel_energy(calibration, ch);
    if (!(e > previous)) return std::nullopt;
    previous = e;
  }
  if (energy_kev < channel_energy(calibration, 0.0) ||
      energy_kev > channel_energy(calibration, last))
    return std::nullopt;
  int32_t lo = 0;
  int32_t hi = last;
  while (hi - lo > 1) {
    const int32_t mid = lo + (hi - lo) / 2;
    (channel_energy(calibration, mid) <= energy_kev ? lo : hi) = mid;
  }
  const double below = energy_kev - channel_energy(calibration, lo);
  const double above = channel_energy(calibration, hi) - energy_kev;
  return above < below ? hi : lo;
}

}  // namespace morvex::io
