// Reading a file and recognising its format by content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "formats.hpp"
#include "reader_support.hpp"

namespace morvex::io {

namespace detail {
std::string_view skip_bom_and_blanks(std::string_view bytes) noexcept {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  const size_t start = bytes.find_first_not_of(" \t\r\n");
  return start == std::string_view::npos ? std::string_view{} : bytes.substr(start);
}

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

SpectrumFile parse_xml(std::string_view bytes, const std::string& name, const ReadLimits& limits) {
  const std::string root = xml_root_name(bytes);
  std::string_view local = root;
  if (const size_t colon = local.find(':'); colon != std::string_view::npos)
    local.remove_prefix(colon + 1);
  if (local == "ResultDataFile") return parse_resultdata(bytes, name, limits);
  return parse_n42(bytes, name, limits);
}

SpectrumFile parse_known(std::string_view bytes, const std::string& name,
                         const ReadLimits& limits) {
  // Binary formats first: their signatures are exact, and text never starts with them.
  if (looks_like_chn(bytes)) return parse_chn(bytes, name, limits);
  if (looks_like_cnf(bytes)) return parse_cnf(bytes, name, limits);
  if (looks_like_radware(bytes)) return parse_radware(bytes, name, limits);
  if (looks_like_spc(bytes)) return parse_spc(bytes, name, limits);
  if (const auto kind = unsupported_kind(bytes)) fail_file(name, *kind + " is not supported");
  if (looks_like_spe(bytes)) return parse_spe(bytes, name, limits);
  if (looks_like_mca(bytes)) return parse_mca(bytes, name, limits);
  if (looks_like_xml(bytes)) return parse_xml(bytes, name, limits);
  if (looks_like_iec(bytes)) return parse_iec(bytes, name, limits);
  if (looks_like_ims(bytes)) return parse_ims(bytes, name, limits);
  if (looks_like_text(bytes)) return parse_text(bytes, name, limits);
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

}  // namespace detail

const std::vector<std::string>& format_names() {
  static const std::vector<std::string> names = {
      "spe", "n42", "chn", "spc", "cnf", "radware", "text", "resultdata", "mca", "iec", "ims"};
  return names;
}

ReadLimits ReadLimits::scaled_to(uint64_t max_file_bytes) noexcept {
  ReadLimits limits;
  limits.max_file_bytes = max_file_bytes;
  limits.max_total_channels = std::max(limits.max_total_channels, max_file_bytes / 4);
  limits.max_xml_markup = std::max(limits.max_xml_markup, max_file_bytes / 64);
  return limits;
}

SpectrumFile parse_spectrum(std::string_view bytes, const std::string& name_for_messages,
                            const ReadLimits& limits) {
  using namespace detail;
  const std::string& name = name_for_messages;
  if (bytes.empty()) fail_file(name, "file is empty");
  if (bytes.size() > limits.max_file_bytes) fail_file(name, too_many_bytes(bytes.size(), limits));
  SpectrumFile file = parse_known(bytes, name, limits);
  // Each reader keeps to the channel budget as it goes; this holds it for the file as a whole.
  uint64_t total = 0;
  for (const SpectrumRecord& record : file.spectra) total += record.counts.size();
  if (total > limits.max_total_channels) fail_file(name, too_many_channels(limits));
  for (SpectrumRecord& record : file.spectra) finish_record(record, name);
  return file;
}

namespace {

// Why a path that is not a regular file cannot be read, or empty when it is one.
std::string not_a_regular_file(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return {};
  if (S_ISDIR(info.st_mode)) return "is a directory, not a spectrum file";
  if (S_ISFIFO(info.st_mode)) return "is a pipe (FIFO), not a spectrum file; save it to a file";
  if (S_ISSOCK(info.st_mode)) return "is a socket, not a spectrum file";
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
    return "is a device, not a spectrum file; save its contents to a file";
  return "is not a regular file";
}

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Reads the regular file at path into the storage that room(size, keep) makes for size bytes
// (keeping its first keep bytes) and returns; gives the number of bytes read.
template <typename Room>
size_t read_regular_file(const std::string& path, const ReadLimits& limits, Room room) {
  using namespace detail;
  // Look before opening: opening a FIFO without a writer, or some devices, would block or act.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    fail_file(path, std::string("cannot read: ") + std::strerror(errno));
  if (const std::string why = not_a_regular_file(info); !why.empty()) fail_file(path, why);
  // O_NONBLOCK keeps the open from waiting should the path be swapped for a FIFO meanwhile;
  // the descriptor is then checked again.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) fail_file(path, std::string("cannot open: ") + std::strerror(errno));
  if (::fstat(fd.get(), &info) != 0)
    fail_file(path, std::string("cannot read: ") + std::strerror(errno));
  if (const std::string why = not_a_regular_file(info); !why.empty()) fail_file(path, why);
  const auto declared = static_cast<uint64_t>(info.st_size < 0 ? 0 : info.st_size);
  if (declared > limits.max_file_bytes) fail_file(path, too_many_bytes(declared, limits));

  // One buffer, sized from the file; should the file grow while it is read, what it gains is
  // appended in chunks, never past the limit.
  const auto size = static_cast<size_t>(declared);
  char* data = room(size, 0);
  size_t filled = 0;
  const auto read_some = [&](char* into, size_t wanted) -> size_t {
    for (;;) {
      const ssize_t got = ::read(fd.get(), into, wanted);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) fail_file(path, std::string("read error: ") + std::strerror(errno));
    }
  };
  while (filled < size) {
    const size_t got = read_some(data + filled, size - filled);
    if (got == 0) break;
    filled += got;
  }
  if (filled == size) {
    char chunk[16384];
    while (const size_t got = read_some(chunk, sizeof chunk)) {
      if (got > limits.max_file_bytes - filled)
        fail_file(path, too_many_bytes(filled + got, limits));
      data = room(filled + got, filled);
      std::memcpy(data + filled, chunk, got);
      filled += got;
    }
  }
  return filled;
}

}  // namespace

std::string read_file_bytes(const std::string& path, const ReadLimits& limits) {
  std::string bytes;
  const size_t size = read_regular_file(path, limits, [&](size_t n, size_t) {
    bytes.resize(n);
    return bytes.data();
  });
  bytes.resize(size);
  return bytes;
}

std::string_view FileReader::read(const std::string& path, const ReadLimits& limits) {
  // A buffer grown for one large file is given back once a smaller file follows it.
  constexpr size_t KEPT = size_t{4} << 20;
  const size_t size = read_regular_file(path, limits, [&](size_t n, size_t keep) {
    if (n > capacity_ || (capacity_ > KEPT && n <= KEPT && keep == 0)) {
      const size_t grown = keep == 0 ? n : std::max(n, capacity_ * 2);
      std::unique_ptr<char[]> bigger(new char[std::max<size_t>(grown, 1)]);
      if (keep > 0) std::memcpy(bigger.get(), buffer_.get(), keep);
      buffer_ = std::move(bigger);
      capacity_ = std::max<size_t>(grown, 1);
    }
    return buffer_.get();
  });
  return {buffer_.get(), size};
}

SpectrumFile read_spectrum_file(const std::string& path, const ReadLimits& limits,
                                FileReader& reader) {
  return parse_spectrum(reader.read(path, limits), path, limits);
}

SpectrumFile read_spectrum_file(const std::string& path, const ReadLimits& limits) {
  return parse_spectrum(read_file_bytes(path, limits), path, limits);
}

}  // namespace morvex::io
