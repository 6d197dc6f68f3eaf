// What the writers share: exact number text and text fields made safe for line formats.
#ifndef MORVEXCALC_IO_WRITER_SUPPORT_HPP
#define MORVEXCALC_IO_WRITER_SUPPORT_HPP

#include <string>
#include <string_view>

#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::io::detail {

// The shortest text that reads back as the same double.
std::string exact(double value);

// One line of text: control characters (line breaks included) become spaces, and the line is
// trimmed, so that a value cannot start a section, a comment or a row of its own.
std::string one_line(std::string_view text);

std::string format_spe(const SpectrumRecord& record);
std::string format_n42(const SpectrumRecord& record);
std::string format_csv(const SpectrumRecord& record);

}  // namespace morvex::io::detail

#endif
