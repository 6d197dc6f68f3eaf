// ORTEC binary .Spc (the record-structured integer and real spectrum files). Their layout is
// not described publicly in enough detail to read them without guessing, so they are recognised
// and refused with a message that says what to do instead.
//
// Recognition: the file is a whole number of 128-byte records and its first two 16-bit words
// are the information type 1 and the file type 1 (integer counts) or 5 (real counts).
#include "formats.hpp"
#include "reader_support.hpp"

namespace morvex::io::detail {

bool looks_like_spc(std::string_view bytes) noexcept {
  if (bytes.size() < 256 || bytes.size() % 128 != 0) return false;
  const auto word = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                 (static_cast<uint8_t>(bytes[at + 1]) << 8));
  };
  return word(0) == 1 && (word(2) == 1 || word(2) == 5);
}

SpectrumFile parse_spc(std::string_view, const std::string& name, const ReadLimits&) {
  fail_file(name,
            "ORTEC .Spc binary spectra are not supported; export the spectrum as .Chn or ASCII "
            ".Spe and read that");
}

}  // namespace morvex::io::detail
