// The writers' entry points: choosing a format by name and writing a file atomically.
#include "morvexcalc_io/spectrum_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

namespace {

// What no reader takes back is never written: a count or coefficient that is not a finite
// number, or an infinite or negative time (NaN stands for a time the file does not give).
void check_writable(const SpectrumRecord& record) {
  const auto finite = [](const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  };
  if (!finite(record.counts))
    throw WriteError("the spectrum holds a count that is not a finite number");
  if (!finite(record.energy_calibration) || !finite(record.fwhm_calibration))
    throw WriteError("the calibration holds a coefficient that is not a finite number");
  for (const double time : {record.live_time_s, record.real_time_s})
    if (std::isinf(time) || time < 0.0)
      throw WriteError("the live or real time " + detail::exact(time) + " s is not a duration");
}

}  // namespace

std::string format_spectrum(const SpectrumRecord& record, OutputFormat format) {
  check_writable(record);
  switch (format) {
    case OutputFormat::spe: return detail::format_spe(record);
    case OutputFormat::n42: return detail::format_n42(record);
    case OutputFormat::csv: break;
  }
  return detail::format_csv(record);
}

namespace {

[[noreturn]] void fail_write(const std::string& path, const std::string& what, int error) {
  throw WriteError(path + ": " + what + ": " + std::strerror(error));
}

// Every byte written to fd, or a WriteError.
void write_all(int fd, std::string_view bytes, const std::string& path) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail_write(path, "write failed", n < 0 ? errno : ENOSPC);
    written += static_cast<size_t>(n);
  }
}

// A target that is not a regular file (a device, a FIFO, /dev/stdout) is written in place:
// renaming over it would replace the device node or the link itself.
void write_in_place(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail_write(path, "cannot open", errno);
  try {
    write_all(fd, bytes, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail_write(path, "write failed", errno);
}

}  // namespace

void write_file_atomically(const std::string& path, std::string_view bytes) {
  // A link is followed to the file it names, so that the link stays a link; a link into /proc
  // or /dev (the standard streams) and anything that is not a regular file is written in place.
  std::string target = path;
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char first[4096];
    const ssize_t length = ::readlink(path.c_str(), first, sizeof first - 1);
    const std::string_view hop(first, length > 0 ? static_cast<size_t>(length) : 0);
    if (hop.rfind("/proc/", 0) == 0 || hop.rfind("/dev/", 0) == 0)
      return write_in_place(path, bytes);
    char* resolved = ::realpath(path.c_str(), nullptr);
    // A link to nothing is refused, as opening it for writing without creating a file is:
    // renaming over it would replace the link with a regular file.
    if (resolved == nullptr) {
      fail_write(path, errno == ENOENT ? "cannot open" : "cannot follow the link", errno);
    } else {
      target = resolved;
      std::free(resolved);
      if (target.rfind("/proc/", 0) == 0 || target.rfind("/dev/", 0) == 0)
        return write_in_place(path, bytes);
    }
  }
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    return write_in_place(path, bytes);

  // A name of this process and call that exists nowhere yet (O_EXCL), created with the
  // permissions the umask gives any new document: setting them afterwards would need the umask,
  // which cannot be read without changing it for every thread of the host.
  static std::atomic<unsigned long> serial{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fail_write(path, "cannot create a temporary file beside it", errno);
  const auto discard = [&](const std::string& what, int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    fail_write(path, what, error);
  };
  try {
    write_all(fd, bytes, path);
  } catch (const WriteError&) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::fsync(fd) != 0) discard("write failed", errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail_write(path, "write failed", error);
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail_write(path, "cannot replace the file", error);
  }
}

void write_spectrum_file(const SpectrumRecord& record, const std::string& path,
                         OutputFormat format) {
  if (record.counts.empty()) throw WriteError(path + ": the spectrum has no channels");
  std::string bytes;
  try {
    bytes = format_spectrum(record, format);
  } catch (const WriteError& e) {
    throw WriteError(path + ": " + e.what());
  }
  write_file_atomically(path, bytes);
}

}  // namespace morvex::io
