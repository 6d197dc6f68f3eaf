// Output files that never appear half written. The bytes go to a temporary file in the target's
// folder; only after every write, the flush to disk and the close have succeeded is it renamed
// over the target, in one step. A failure anywhere (a full disk, a quota, an I/O error) leaves the
// target exactly as it was and raises OutputError. Targets that are not regular files (a device
// such as /dev/stdout or /dev/full, a FIFO) are written in place, with every write checked.
#ifndef MORVEX_TOOL_OUTPUT_FILE_HPP
#define MORVEX_TOOL_OUTPUT_FILE_HPP

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvex::tool {

// "cannot write PATH: REASON".
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  // Creates the temporary file beside path (permissions as the umask gives a new file).
  explicit OutputFile(std::string path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // A file never committed is removed; the target is left alone.
  ~OutputFile();

  void write(const void* data, size_t size);
  void write(std::string_view text) { write(text.data(), text.size()); }
  // Syncs, closes and renames the file into place. Nothing may be written after it.
  void commit();

  const std::string& path() const noexcept { return path_; }

 private:
  [[noreturn]] void fail(const std::string& what, int error) const;
  void discard() noexcept;

  std::string path_;
  std::string target_;     // the file the rename replaces; empty when writing in place
  std::string temporary_;  // empty when writing the target in place
  int fd_ = -1;
};

// The whole content at once, as above.
void write_output_file(const std::string& path, std::string_view content);

}  // namespace morvex::tool

#endif
