// Reading a file and recognising its format by content.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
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

namespace detail {
std::string xml_root_name(std::string_view bytes) {
  std::string_view text = skip_bom_and_blanks(bytes);
  while (!text.empty() && text.front() == '<') {
    std::string_view close = ">";
    if (text.substr(0, 4) == "<!--") {
      close = "-->";
    } else if (text.substr(0, 2) == "<?") {
      close = "?>";
    } else if (text.substr(0, 2) == "<!") {
      // A DOCTYPE may hold an internal subset in brackets.
      const size_t bracket = text.find('[');
      const size_t end = text.find('>');
      if (bracket != std::string_view::npos && bracket < end) close = "]>";
    } else {
      const size_t end = text.find_first_of(" \t\r\n/>", 1);
      return std::string(text.substr(1, (end == std::string_view::npos ? text.size() : end) - 1));
    }
    const size_t end = text.find(close);
    if (end == std::string_view::npos) return {};
    text = skip_bom_and_blanks(text.substr(end + close.size()));
  }
  return {};
}
}  // namespace detail

namespace {

// Kinds of file that are recognised by their signature but not read.
std::optional<std::string> unsupported_kind(std::string_view bytes) {
  static const std::pair<std::string_view, const char*> signatures[] = {
      {"\x89HDF\r\n\x1a\n", "HDF5"},
      {"PK\x03\x04", "a ZIP archive"},
      {"\x1f\x8b", "a gzip-compressed file"},
      {"%PDF", "PDF"},
  };
  for (const auto& [signature, kind] : signatures)
    if (bytes.substr(0, signature.size()) == signature) return kind;
  return std::nullopt;
}

SpectrumFile parse_xml(std::string_view bytes, const std::string& name) {
  const std::string root = detail::xml_root_name(bytes);
  std::string_view local = root;
  if (const size_t colon = local.find(':'); colon != std::string_view::npos)
    local.remove_prefix(colon + 1);
  if (local == "ResultDataFile") return detail::parse_resultdata(bytes, name);
  return detail::parse_n42(bytes, name);
}

SpectrumFile recognise_and_parse(std::string_view bytes, const std::string& name) {
  using namespace detail;
  if (bytes.empty()) fail_file(name, "file is empty");
  // Binary formats first: their signatures are exact, and text never starts with them.
  if (looks_like_chn(bytes)) return parse_chn(bytes, name);
  if (looks_like_cnf(bytes)) return parse_cnf(bytes, name);
  if (looks_like_radware(bytes)) return parse_radware(bytes, name);
  if (looks_like_spc(bytes)) return parse_spc(bytes, name);
  if (const auto kind = unsupported_kind(bytes)) fail_file(name, *kind + " is not supported");
  if (looks_like_spe(bytes)) return parse_spe(bytes, name);
  if (looks_like_mca(bytes)) return parse_mca(bytes, name);
  if (looks_like_xml(bytes)) return parse_xml(bytes, name);
  if (looks_like_iec(bytes)) return parse_iec(bytes, name);
  if (looks_like_ims(bytes)) return parse_ims(bytes, name);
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

}  // namespace

const std::vector<std::string>& format_names() {
  static const std::vector<std::string> names = {
      "spe", "n42", "chn", "spc", "cnf", "radware", "text", "resultdata", "mca", "iec", "ims"};
  return names;
}

SpectrumFile parse_spectrum(std::string_view bytes, const std::string& name_for_messages) {
  SpectrumFile file = recognise_and_parse(bytes, name_for_messages);
  for (SpectrumRecord& record : file.spectra) detail::finish_record(record, name_for_messages);
  return file;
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
