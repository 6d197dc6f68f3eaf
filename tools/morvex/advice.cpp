/*
 * Translates between the analysis layer's enums and the command line, and checks typed option
 * values against that layer's rules. Suggestions go out through note_text, which hands both
 * setting switches to the layer as callbacks, and refusals through option_error_text. Typed values
 * come in through option_rule, whose validator parses the text and then leaves the verdict to
 * check_integer or check_number, which refuse by throwing OptionError. The ranges therefore stay
 * in the analysis layer and none is repeated here.
 */
#include "advice.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace morvex::tool {
namespace {

// How the tool suggests each setting.
std::string setting_text(analysis::Setting setting) {
  switch (setting) {
    case analysis::Setting::fwhm: return "--fwhm CH with the detector's FWHM in channels";
    case analysis::Setting::rebin: return "--rebin N (sum more channels for wide lines)";
    case analysis::Setting::offset: return "--offset C";
    case analysis::Setting::lower_factor: return "a lower --factor";
    case analysis::Setting::rejected: return "--show-rejected";
    case analysis::Setting::library_table: return "--raw";
    case analysis::Setting::lower_detection_sigma: return "a lower --detection-sigma";
  }
  return {};
}

// Whole numbers are the default: a new floating-point option has to join the list, or option_rule
// would refuse a value such as 2.5 for it.
bool is_integer_option(analysis::Option option) {
  switch (option) {
    case analysis::Option::factor:
    case analysis::Option::detection_sigma:
    case analysis::Option::fwhm_ch:
    case analysis::Option::live_time_s:
    case analysis::Option::calibration: return false;
    default: return true;
  }
}

// The short counterpart of setting_text: "a lower" and the explanations are dropped, while --fwhm,
// --rebin and --offset keep the placeholder for their value.
std::string setting_flag(analysis::Setting setting) {
  switch (setting) {
    case analysis::Setting::fwhm: return "--fwhm CH";
    case analysis::Setting::rebin: return "--rebin N";
    case analysis::Setting::offset: return "--offset C";
    case analysis::Setting::lower_factor: return "--factor";
    case analysis::Setting::rejected: return "--show-rejected";
    case analysis::Setting::library_table: return "--raw";
    case analysis::Setting::lower_detection_sigma: return "--detection-sigma";
  }
  return {};
}

}  // namespace

std::optional<double> parse_double(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so one leading '+' is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "12x" parses as 12 but stops before the x. "inf" and
  // "nan" do parse, so a caller that needs a finite number has to check for it.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string option_flag(analysis::Option option) {
  switch (option) {
    case analysis::Option::factor: return "--factor";
    case analysis::Option::fwhm_ch: return "--fwhm";
    case analysis::Option::filter: return "--filter";
    case analysis::Option::first_ch: return "--first";
    case analysis::Option::last_ch: return "--last";
    case analysis::Option::rebin: return "--rebin";
    case analysis::Option::offset: return "--offset";
    case analysis::Option::max_peaks: return "--max-peaks";
    case analysis::Option::live_time_s: return "the live time";
    case analysis::Option::calibration: return "--calibration";
    case analysis::Option::detection_sigma: return "--detection-sigma";
  }
  return "option";
}

std::string note_text(const analysis::Note& note) {
  return analysis::note_with_settings(note, setting_text, setting_flag);
}

std::string option_error_text(const analysis::OptionError& e) {
  return option_flag(e.option) + " " + e.value + ": must be " + e.requirement;
}

CLI::Validator option_rule(analysis::Option option) {
  const bool whole = is_integer_option(option);
  // CLI11 takes an empty string as acceptance and other text as the error message. The lambda
  // copies option and whole because it runs after this function has returned.
  return CLI::Validator(
      [option, whole](std::string& text) -> std::string {
        try {
          if (whole) {
            std::string_view digits = text;
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            int64_t value = 0;
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // An overflow shows up in ec: 9223372036854775808, one past the largest int64_t, gets
            // the same message as text that is no integer.
            if (digits.empty() || end != digits.data() + digits.size() || ec != std::errc{})
              return "Value " + text + ": must be " + analysis::requirement(option);
            analysis::check_integer(option, value);
          } else {
            const std::optional<double> value = parse_double(text);
            if (!value) return "Value " + text + " is not a number";
            analysis::check_number(option, *value);
          }
        } catch (const analysis::OptionError& e) {
          return "Value " + text + ": must be " + e.requirement;
        }
        return {};
      },
      whole ? "INT" : "FLOAT");
}

}  // namespace morvex::tool
