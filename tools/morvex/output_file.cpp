#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace morvex::tool {

namespace {

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool under_system_folder(const std::string& path) {
  return path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0;
}

// The file a rename must replace: the path itself, or what a symbolic link at it points to, so
// that the link stays a link. Empty when the target is to be written in place: a device, a FIFO,
// anything reached through /dev or /proc (/dev/stdout is a link to /proc/self/fd/1, which may
// well resolve to a regular file that the shell opened; renaming over either would replace the
// link or the shell's file instead of writing to the stream).
std::string rename_target(const std::string& path) {
  if (under_system_folder(path)) return {};
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return path;  // nothing there yet
  if (S_ISLNK(info.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return {};  // a dangling link: written in place, as open() does
    std::string target(resolved);
    std::free(resolved);
    if (under_system_folder(target) || ::stat(target.c_str(), &info) != 0) return {};
    return S_ISREG(info.st_mode) ? target : std::string();
  }
  return S_ISREG(info.st_mode) ? path : std::string();
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  if (path_.empty() || path_.back() == '/') fail("not a file name", EISDIR);
  target_ = rename_target(path_);
  if (target_.empty()) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot open", errno);
    return;
  }
  // Hidden, unique to this process and call, and never an existing file (O_EXCL).
  static std::atomic<unsigned long> serial{0};
  const std::string stem =
      folder_of(target_) + "/." + name_of(target_) + ".tmp-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = stem + std::to_string(serial++);
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd_ >= 0) return;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  temporary_.clear();
  fail("cannot create a file in " + folder_of(target_), error);
}

OutputFile::~OutputFile() {
  discard();
}

void OutputFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

void OutputFile::fail(const std::string& what, int error) const {
  throw OutputError("cannot write " + path_ + ": " + what + ": " + std::strerror(error));
}

void OutputFile::write(const void* data, size_t size) {
  if (fd_ < 0) fail("file already closed", EBADF);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = ::write(fd_, bytes, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      discard();
      fail("write failed", error);
    }
    bytes += done;
    size -= static_cast<size_t>(done);
  }
}

void OutputFile::commit() {
  if (fd_ < 0) fail("file already closed", EBADF);
  // fsync reports what the disk refused after write() accepted it. Devices and pipes written in
  // place may not sync at all, which is no failure.
  if (::fsync(fd_) != 0) {
    const int error = errno;
    const bool unsyncable = temporary_.empty() && (error == EINVAL || error == ENOTSUP);
    if (!unsyncable) {
      discard();
      fail("flush to disk failed", error);
    }
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int error = errno;
    discard();
    fail("close failed", error);
  }
  if (temporary_.empty()) return;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    discard();
    fail("cannot put the file in place", error);
  }
  temporary_.clear();
  // Make the rename itself durable; a folder that cannot be synced is no failure of the file.
  const int folder = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

void write_output_file(const std::string& path, std::string_view content) {
  OutputFile file(path);
  file.write(content);
  file.commit();
}

}  // namespace morvex::tool
