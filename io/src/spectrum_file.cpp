// Reading a file and recognising its format by content.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "formats.hpp"
#include "reader_support.hpp"

namespace morvex::io {

namespace detail {
std::string_view skip_bom_and_blanks(std::string_view bytes) noexcept {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  const size_t start = bytes.find_first_not_of(" \t\r\n");
  return start == std::string_view::npos ? std::string_view{} : bytes.substr(start);
}
}  // namespace detail

const std::vector<std::string>& format_names() {
  static const std::vector<std::string> names = {"spe", "n42",     "chn", "spc",
                                                 "cnf", "radware", "text"};
  return names;
}

SpectrumFile parse_spectrum(std::string_view bytes, const std::string& name_for_messages) {
  using namespace detail;
  const std::string& name = name_for_messages;
  if (bytes.empty()) fail_file(name, "file is empty");
  // Binary formats first: their signatures are exact, and text never starts with them.
  if (looks_like_chn(bytes)) return parse_chn(bytes, name);
  if (looks_like_cnf(bytes)) return parse_cnf(bytes, name);
  if (looks_like_radware(bytes)) return parse_radware(bytes, name);
  if (looks_like_spc(bytes)) return parse_spc(bytes, name);
  if (looks_like_spe(bytes)) return parse_spe(bytes, name);
  if (looks_like_xml(bytes)) return parse_n42(bytes, name);
  if (looks_like_text(bytes)) return parse_text(bytes, name);
  if (skip_bom_and_blanks(bytes).empty()) fail_file(name, "file holds only blank space");
  // Not a format this reader knows: point at the first byte that is not text.
  size_t offset = 0;
  while (offset < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[offset]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') break;
    ++offset;
  }
  if (offset == bytes.size()) offset = 0;
  fail_at_byte(name, offset, "unrecognised binary data (not a spectrum format this tool reads)");
}

SpectrumFile read_spectrum_file(const std::string& path) {
  using detail::fail_file;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    fail_file(path, std::string("cannot read: ") + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) fail_file(path, "is a directory, not a spectrum file");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail_file(path, std::string("cannot open: ") + std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) fail_file(path, "read error");
  const std::string bytes = buffer.str();
  return parse_spectrum(bytes, path);
}

}  // namespace morvex::io
