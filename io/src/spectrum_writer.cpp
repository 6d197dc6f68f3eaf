// The writers' entry points: choosing a format by name and writing a file atomically.
#include "morvexcalc_io/spectrum_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "reader_support.hpp"
#include "writer_support.hpp"

namespace morvex::io {

namespace detail {

std::string exact(double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc{} ? std::string(buffer, end) : std::string("nan");
}

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return std::string(trim(out));
}

}  // namespace detail

std::optional<OutputFormat> output_format_named(std::string_view name_or_path) {
  const size_t dot = name_or_path.find_last_of('.');
  const size_t slash = name_or_path.find_last_of('/');
  std::string_view extension = name_or_path;
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    extension = name_or_path.substr(dot + 1);
  const std::string kind = detail::lower(extension);
  if (kind == "spe") return OutputFormat::spe;
  if (kind == "n42" || kind == "xml") return OutputFormat::n42;
  if (kind == "csv") return OutputFormat::csv;
  return std::nullopt;
}

std::string format_spectrum(const SpectrumRecord& record, OutputFormat format) {
  switch (format) {
    case OutputFormat::spe: return detail::format_spe(record);
    case OutputFormat::n42: return detail::format_n42(record);
    case OutputFormat::csv: break;
  }
  return detail::format_csv(record);
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
  auto fail = [&](const std::string& what) {
    throw WriteError(path + ": " + what + ": " + std::strerror(errno));
  };
  // A target that is not a regular file (/dev/stdout, a FIFO, a device) is written in place:
  // renaming over it would replace the device or link with a file.
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
    const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (out < 0) fail("cannot open");
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(out, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = errno;
        ::close(out);
        errno = error;
        fail("write failed");
      }
      done += static_cast<size_t>(n);
    }
    if (::close(out) != 0) fail("write failed");
    return;
  }
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) fail("cannot create a temporary file beside it");
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      errno = error;
      fail("write failed");
    }
    written += static_cast<size_t>(n);
  }
  // mkstemp makes the file private; a spectrum is an ordinary document.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = error;
    fail("write failed");
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    fail("write failed");
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    fail("cannot replace the file");
  }
}

void write_spectrum_file(const SpectrumRecord& record, const std::string& path,
                         OutputFormat format) {
  if (record.counts.empty()) throw WriteError(path + ": the spectrum has no channels");
  write_file_atomically(path, format_spectrum(record, format));
}

}  // namespace morvex::io
