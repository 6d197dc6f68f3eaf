// Writing a spectrum record to a file that other programs read: IAEA/ORTEC ASCII .Spe, ANSI
// N42.42-2011 XML and CSV. Every writer keeps the counts, the live and real times, the energy
// calibration, the start time and the name; numbers are written in their shortest exact form,
// so that reading the file back gives the same values. Text fields are made safe for their
// format: line breaks are replaced in .Spe and CSV (a name cannot open a section or a row), and
// the XML writer escapes through pugixml.
#ifndef MORVEXCALC_IO_SPECTRUM_WRITER_HPP
#define MORVEXCALC_IO_SPECTRUM_WRITER_HPP

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::io {

enum class OutputFormat { spe, n42, csv };

// The format a file name asks for by its extension (.spe, .n42 or .xml, .csv), or by a name
// given on its own ("spe", "n42", "csv"); nullopt for anything else.
std::optional<OutputFormat> output_format_named(std::string_view name_or_path);

// The bytes of the record in the format. Throws WriteError, naming the field, for a record that
// no reader would take back: a count or calibration coefficient that is not a finite number, an
// infinite or negative time (a NaN time is one the record does not know, and is left out).
std::string format_spectrum(const SpectrumRecord& record, OutputFormat format);

// A file that could not be written; what() names the file and the reason.
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the record to path atomically: into a temporary file beside it, flushed, then renamed
// over path, so that a reader never sees half a file and a failed write leaves path as it was.
// Throws WriteError.
void write_spectrum_file(const SpectrumRecord& record, const std::string& path,
                         OutputFormat format);

// Writes bytes to path atomically in the same way. Throws WriteError.
void write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace morvex::io

#endif
