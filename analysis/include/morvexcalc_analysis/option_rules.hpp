// The rules for the analysis' options and their defaults, in one place for every front end. An
// option is named here as the analysis names it ("factor", "fwhm_ch"); each front end shows it
// its own way (the tool as "--factor", the Python module as "factor="), and says the same
// requirement in the same words.
#ifndef MORVEXCALC_ANALYSIS_OPTION_RULES_HPP
#define MORVEXCALC_ANALYSIS_OPTION_RULES_HPP

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvex::analysis {

struct PeakListOptions;

enum class Option {
  factor,    // significance factor of the scan
  fwhm_ch,   // the detector's FWHM in input channels
  filter,    // 0..5
  first_ch,  // range of rows, input channels (library channels for the library's own scan)
  last_ch,
  rebin,            // input channels summed into one library channel; 0 chooses
  offset,           // input channels skipped
  max_peaks,        // entries of the library's own scan
  live_time_s,      // the measurement's live time
  calibration,      // energy calibration coefficients for input channels
  detection_sigma,  // the detection criterion, in standard deviations of the net area
};
// "factor", "fwhm_ch", ...
std::string_view option_name(Option option) noexcept;
// The option of that name; nullopt for none.
std::optional<Option> option_named(std::string_view name) noexcept;

// Bounds of the numeric options (inclusive).
inline constexpr double FACTOR_LOWEST = 0.01;
inline constexpr double FACTOR_HIGHEST = 1000.0;
inline constexpr double DETECTION_SIGMA_HIGHEST = 1000.0;
inline constexpr double FWHM_LOWEST_CH = 0.1;
inline constexpr double FWHM_HIGHEST_CH = 1.0e6;
inline constexpr int64_t FILTER_HIGHEST = 5;
inline constexpr int64_t REBIN_HIGHEST = int64_t{1} << 24;
inline constexpr int64_t MAX_PEAKS_HIGHEST = 100000;
inline constexpr size_t CALIBRATION_TERMS_LOWEST = 2;
inline constexpr size_t CALIBRATION_TERMS_HIGHEST = 8;
// Most worker threads a batch may ask for (the tool's -j, the module's threads=); 0 asks for one
// per processor.
inline constexpr int64_t THREADS_HIGHEST = 4096;

// The significance factor every search starts from.
inline constexpr double DEFAULT_FACTOR = 4.0;
// The library's own scan as a host runs it without the peak list (the tool's --raw): the
// 13-point filter over library channels 20..8170, at most 200 entries.
struct LibraryScanDefaults {
  int32_t filter = 2;
  int32_t first = 20;
  int32_t last = 8170;
  int32_t max_peaks = 200;
  double factor = DEFAULT_FACTOR;
};
inline constexpr LibraryScanDefaults LIBRARY_SCAN{};

// A value an option cannot take: which option, the value as given, and what it must be
// ("a finite number from 0.01 to 1000"). what() reads "factor nan: must be a finite number from
// 0.01 to 1000".
class OptionError : public std::invalid_argument {
 public:
  OptionError(Option option, std::string value, std::string requirement);
  Option option;
  std::string value;
  std::string requirement;
};

// What an option must be, in words: "a finite number from 0.01 to 1000".
std::string requirement(Option option);

// Each throws OptionError when the value breaks its option's rule.
void check_number(Option option, double value);  // factor, fwhm_ch, live_time_s
void check_integer(Option option,
                   int64_t value);  // filter, first_ch, last_ch, rebin, offset, max_peaks
void check_calibration(std::span<const double> coefficients);
// A range whose first channel does not lie below its last.
void check_range(std::optional<int64_t> first, std::optional<int64_t> last);

// Every rule above that applies to the peak list's options.
void check_peak_list_options(const PeakListOptions& options);

}  // namespace morvex::analysis

#endif
