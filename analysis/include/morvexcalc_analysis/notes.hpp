// What the analysis tells its caller beside its answer: a code, a plain sentence of its own, the
// values behind it, and the settings worth trying next. The sentence never names a command-line
// option or a keyword: each front end renders the settings to try in its own terms (the tool as
// "--fwhm CH", the Python module as "fwhm_ch=").
#ifndef MORVEXCALC_ANALYSIS_NOTES_HPP
#define MORVEXCALC_ANALYSIS_NOTES_HPP

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morvex::analysis {

// A value of a note, a column or a setting. A double that is NaN is not known; a list of doubles
// is a calibration's coefficients or a set of factors.
using FieldValue = std::variant<int64_t, double, std::string, std::vector<double>>;

enum class NoteCode {
  library_fit,           // fitting the spectrum into the library's channels (rounded, dropped, ...)
  channels_summed,       // the line width chose to sum channels: input_channels, rebin, fwhm
  narrower_searches,     // lines widen with channel: further searches at the factors in `rebins`
  nothing_found,         // no row: what was searched, and what the data showed
  below_criterion,       // rows below the detection criterion, not listed: rows, detection_sigma
  header_value_ignored,  // a value of the file's header that the counts contradict: field, ...
};
// "library_fit", "channels_summed", ...
std::string_view note_code_name(NoteCode code) noexcept;

// A setting the caller may change to get a different answer.
enum class Setting {
  fwhm,                   // give the detector's FWHM in input channels
  rebin,                  // choose the summing factor
  offset,                 // skip input channels
  lower_factor,           // a lower significance factor
  rejected,               // look at the rejected entries
  library_table,          // look at the library's own table
  lower_detection_sigma,  // a lower detection criterion
};

// "fwhm", "rebin", ...
std::string_view setting_name(Setting setting) noexcept;

struct Note;
// How a front end names a setting: at length ("--fwhm CH with the detector's FWHM in channels")
// and briefly ("--fwhm CH").
using SettingWords = std::string (*)(Setting setting);
// The note's sentence followed by the settings worth trying in a front end's words: briefly, as
// "(A or B choose otherwise)", after a choice the analysis made (the summing, the detection
// criterion); at length after any other note (". Try A, B, or C" when nothing was found).
std::string note_with_settings(const Note& note, SettingWords at_length, SettingWords briefly);

struct Note {
  NoteCode code = NoteCode::library_fit;
  std::string text;  // the analysis' own sentence
  std::vector<std::pair<std::string, FieldValue>> values;
  std::vector<Setting> try_next;
};

}  // namespace morvex::analysis

#endif
