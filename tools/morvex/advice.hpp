// The analysis layer's notes and option rules in the tool's words: each setting it suggests and
// each option it names becomes the tool's own option ("--fwhm CH").
#ifndef MORVEX_TOOL_ADVICE_HPP
#define MORVEX_TOOL_ADVICE_HPP

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "morvexcalc_analysis/notes.hpp"
#include "morvexcalc_analysis/option_rules.hpp"

namespace morvex::tool {

// A number as the tool reads it: decimal or with an exponent, a leading '+' allowed, nothing
// after it; nullopt otherwise.
std::optional<double> parse_double(std::string_view text);

// "--factor", "--fwhm", ...; the live time, which the tool takes from the file, as "the live
// time".
std::string option_flag(analysis::Option option);
// The note's sentence, then the tool's options worth trying ("; try --fwhm CH with ...").
std::string note_text(const analysis::Note& note);
// "--factor nan: must be a finite number from 0.01 to 1000".
std::string option_error_text(const analysis::OptionError& e);
// A CLI check of an option by the analysis' rule for it: refuses what is not a number (or, for
// whole-number options, not an integer within 64 bits) and what breaks the rule.
CLI::Validator option_rule(analysis::Option option);

}  // namespace morvex::tool

#endif
