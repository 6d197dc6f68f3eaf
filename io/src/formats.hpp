// One parser per format, each in its own file. looks_like_* decide by content alone; parse_*
// assume their format, raise ReadError on anything malformed, and keep to the ReadLimits they
// are given (channel_room() in reader_support.hpp says how many channels a spectrum may have).
#ifndef MORVEXCALC_IO_FORMATS_HPP
#define MORVEXCALC_IO_FORMATS_HPP

#include <string>
#include <string_view>

#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::io::detail {

bool looks_like_spe(std::string_view bytes) noexcept;
SpectrumFile parse_spe(std::string_view bytes, const std::string& name, const ReadLimits& limits);

bool looks_like_xml(std::string_view bytes) noexcept;
SpectrumFile parse_n42(std::string_view bytes, const std::string& name, const ReadLimits& limits);

bool looks_like_chn(std::string_view bytes) noexcept;
SpectrumFile parse_chn(std::string_view bytes, const std::string& name, const ReadLimits& limits);

bool looks_like_spc(std::string_view bytes) noexcept;
SpectrumFile parse_spc(std::string_view bytes, const std::string& name, const ReadLimits& limits);

bool looks_like_cnf(std::string_view bytes) noexcept;
SpectrumFile parse_cnf(std::string_view bytes, const std::string& name, const ReadLimits& limits);

bool looks_like_radware(std::string_view bytes) noexcept;
SpectrumFile parse_radware(std::string_view bytes, const std::string& name,
                           const ReadLimits& limits);

bool looks_like_text(std::string_view bytes) noexcept;
SpectrumFile parse_text(std::string_view bytes, const std::string& name, const ReadLimits& limits);
// The same reading with every line split into fields by the general reader, none read in one
// pass: what parse_text must give for any bytes, the same spectrum or the same error.
SpectrumFile parse_text_by_lines(std::string_view bytes, const std::string& name,
                                 const ReadLimits& limits);

// The root element of an XML document has this name (a ResultDataFile export).
SpectrumFile parse_resultdata(std::string_view bytes, const std::string& name,
                              const ReadLimits& limits);

bool looks_like_mca(std::string_view bytes) noexcept;
SpectrumFile parse_mca(std::string_view bytes, const std::string& name, const ReadLimits& limits);

bool looks_like_iec(std::string_view bytes) noexcept;
SpectrumFile parse_iec(std::string_view bytes, const std::string& name, const ReadLimits& limits);

bool looks_like_ims(std::string_view bytes) noexcept;
SpectrumFile parse_ims(std::string_view bytes, const std::string& name, const ReadLimits& limits);

// The name of an XML document's root element, found by a linear scan past the declaration,
// comments, processing instructions and the DOCTYPE; empty when there is none.
std::string xml_root_name(std::string_view bytes);

// The text after a UTF-8 byte-order mark and leading blank space.
std::string_view skip_bom_and_blanks(std::string_view bytes) noexcept;

}  // namespace morvex::io::detail

#endif
