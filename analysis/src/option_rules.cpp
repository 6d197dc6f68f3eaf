/*
 * Holds the limits of the analysis options and turns a value outside them into an OptionError that
 * names the option, the value given and what it must be. Two bounds tables, one for doubles and
 * one for integers, feed both the checks and the requirement texts, so a changed limit shows up in
 * the message too. Channel range and calibration have rules across several values and get checks
 * of their own. The checks return nothing on success and throw at the first breach; they keep no
 * state.
 */
#include "morvexcalc_analysis/option_rules.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "morvexcalc_analysis/peak_list.hpp"

namespace morvex::analysis {
namespace {

// The shortest text that reads back as the same double.
std::string shortest(double v) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, v);
  // to_chars writes no terminating null, so the string's end comes from result.ptr.
  return std::string(text, result.ptr);
}

struct NumberBounds {
  double lowest;
  double highest;
  bool lowest_included;
};
// Only for options holding a double: any option without a case here gets the live time's bounds,
// where 0 itself is refused.
NumberBounds number_bounds(Option option) {
  switch (option) {
    case Option::factor: return {FACTOR_LOWEST, FACTOR_HIGHEST, true};
    case Option::fwhm_ch: return {FWHM_LOWEST_CH, FWHM_HIGHEST_CH, true};
    case Option::detection_sigma: return {0.0, DETECTION_SIGMA_HIGHEST, true};
    default: return {0.0, std::numeric_limits<double>::max(), false};  // live_time_s
  }
}

struct IntegerBounds {
  int64_t lowest;
  int64_t highest;
};
// Only for options holding an integer; channel numbers and the offset fall to the default, bounded
// below by 0 alone.
IntegerBounds integer_bounds(Option option) {
  switch (option) {
    case Option::filter: return {0, FILTER_HIGHEST};
    case Option::rebin: return {0, REBIN_HIGHEST};
    case Option::max_peaks: return {1, MAX_PEAKS_HIGHEST};
    default: return {0, std::numeric_limits<int64_t>::max()};  // channels, offset
  }
}

}  // namespace

std::string_view option_name(Option option) noexcept {
  switch (option) {
    case Option::factor: return "factor";
    case Option::fwhm_ch: return "fwhm_ch";
    case Option::filter: return "filter";
    case Option::first_ch: return "first_ch";
    case Option::last_ch: return "last_ch";
    case Option::rebin: return "rebin";
    case Option::offset: return "offset";
    case Option::max_peaks: return "max_peaks";
    case Option::live_time_s: return "live_time_s";
    case Option::calibration: return "calibration";
    case Option::detection_sigma: return "detection_sigma";
  }
  return "option";
}

std::optional<Option> option_named(std::string_view name) noexcept {
  for (const Option o :
       {Option::factor, Option::fwhm_ch, Option::filter, Option::first_ch, Option::last_ch,
        Option::rebin, Option::offset, Option::max_peaks, Option::live_time_s, Option::calibration})
    if (option_name(o) == name) return o;
  return std::nullopt;
}

// The base class is initialised first, so the message is built from v and r before the members
// take them by move.
OptionError::OptionError(Option o, std::string v, std::string r)
    : std::invalid_argument(std::string(option_name(o)) + " " + v + ": must be " + r),
      option(o),
      value(std::move(v)),
      requirement(std::move(r)) {}

std::string requirement(Option option) {
  switch (option) {
    case Option::factor:
    case Option::detection_sigma:
    case Option::fwhm_ch: {
      const NumberBounds b = number_bounds(option);
      return "a finite number from " + shortest(b.lowest) + " to " + shortest(b.highest);
    }
    // Worded apart from the options above because its lower bound is exclusive: "from 0" would
    // admit 0.
    case Option::live_time_s: return "a finite number of seconds above 0";
    case Option::calibration:
      return std::to_string(CALIBRATION_TERMS_LOWEST) + " to " +
             std::to_string(CALIBRATION_TERMS_HIGHEST) +
             " finite coefficients (a0 a1 [a2 ...]), not all zero";
    case Option::first_ch:
    case Option::last_ch:
    case Option::offset: return "a whole number of channels from 0";
    // Reached by filter, rebin and max_peaks.
    default: {
      const IntegerBounds b = integer_bounds(option);
      return "a whole number from " + std::to_string(b.lowest) + " to " + std::to_string(b.highest);
    }
  }
}

void check_number(Option option, double value) {
  const NumberBounds b = number_bounds(option);
  const bool above_lowest = b.lowest_included ? value >= b.lowest : value > b.lowest;
  if (!(std::isfinite(value) && above_lowest && value <= b.highest))  // NaN fails every test
    throw OptionError(option, shortest(value), requirement(option));
}

void check_integer(Option option, int64_t value) {
  const IntegerBounds b = integer_bounds(option);
  if (value < b.lowest || value > b.highest)
    throw OptionError(option, std::to_string(value), requirement(option));
}

// The loop runs through all coefficients even after a bad one, so that the message can show the
// whole list: 0 and 0 are refused as "[0 0]". An empty list is refused as well, since no
// coefficient differs from zero.
void check_calibration(std::span<const double> coefficients) {
  bool finite = true;
  bool any = false;
  std::string given;
  for (const double c : coefficients) {
    finite = finite && std::isfinite(c);
    any = any || c != 0.0;
    given += (given.empty() ? "" : " ") + shortest(c);
  }
  if (!finite || !any || coefficients.size() < CALIBRATION_TERMS_LOWEST ||
      coefficients.size() > CALIBRATION_TERMS_HIGHEST)
    throw OptionError(Option::calibration, "[" + given + "]", requirement(Option::calibration));
}

// Either end may be absent and is then not compared. Equal ends are refused: 100 and 100 give
// "first_ch 100: must be below the last channel (100)".
void check_range(std::optional<int64_t> first, std::optional<int64_t> last) {
  if (first) check_integer(Option::first_ch, *first);
  if (last) check_integer(Option::last_ch, *last);
  if (first && last && *first >= *last)
    throw OptionError(Option::first_ch, std::to_string(*first),
                      "below the last channel (" + std::to_string(*last) + ")");
}

// With several bad options, the order here decides which one is reported. Optional settings left
// unset are skipped.
void check_peak_list_options(const PeakListOptions& options) {
  check_number(Option::factor, options.factor);
  check_number(Option::detection_sigma, options.detection_sigma);
  if (options.fwhm_ch) check_number(Option::fwhm_ch, *options.fwhm_ch);
  if (options.filter) check_integer(Option::filter, *options.filter);
  check_range(options.first_ch, options.last_ch);
  check_integer(Option::rebin, options.rebin);
  check_integer(Option::offset, options.offset);
  if (options.calibration) check_calibration(*options.calibration);
}

}  // namespace morvex::analysis
