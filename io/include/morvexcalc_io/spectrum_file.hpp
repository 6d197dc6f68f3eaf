// Readers for the spectrum files that detectors and acquisition programs write.
//
// This is host code: it reads files and throws exceptions, which the library itself never does.
// The command-line tool and the Python module both use it. Every reader recognises its format by
// content (a file's extension is never trusted on its own), keeps counts as stored, and reports
// every malformed input as a ReadError naming the file and the line or byte offset.
#ifndef MORVEXCALC_IO_SPECTRUM_FILE_HPP
#define MORVEXCALC_IO_SPECTRUM_FILE_HPP

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvex::io {

// One spectrum of a file.
struct SpectrumRecord {
  // Detector or spectrum id: the N42 detector name, the $SPEC_ID line, the RadWare name.
  std::string name;
  // Per channel, as stored; float counts (RadWare) are kept as read.
  std::vector<double> counts;
  // Seconds; NaN when the file does not say.
  double live_time_s = std::numeric_limits<double>::quiet_NaN();
  double real_time_s = std::numeric_limits<double>::quiet_NaN();
  // keV = c0 + c1 ch + c2 ch^2 + ... with ch the index into counts (from 0, whatever numbering
  // the file uses); empty when the file has none (or only zeros). The format's default when the
  // file holds several.
  std::vector<double> energy_calibration;
  // Every energy calibration the file holds, by the name the format gives it (an SPE file's
  // "MCA_CAL" and "ENER_FIT"), in the same channel indices; the default among them is the one in
  // energy_calibration. Empty for formats that hold one at most.
  std::vector<std::pair<std::string, std::vector<double>>> energy_calibrations;
  // Line width in channels, FWHM = f0 + f1 ch + f2 ch^2 + ... (SPE $SHAPE_CAL, N42 FWHM
  // calibration in channels); empty when the file has none (or only zeros).
  std::vector<double> fwhm_calibration;
  // As in the file; ISO 8601 where the format gives date and time in fields of its own.
  std::string start_time;
  // Inclusive channel ranges.
  std::vector<std::pair<int64_t, int64_t>> rois;
  // Other header fields, in file order.
  std::vector<std::pair<std::string, std::string>> metadata;
  // A background measurement stored beside the spectrum it belongs to (the embedded background
  // of a handheld export, an N42 measurement of class Background). Background subtraction finds
  // the background of a file's foreground spectra by this flag.
  bool is_background = false;
  // Questionable data the reader accepted (negative counts, a live time longer than the real
  // time, a calibration of zeros that was ignored), one sentence each.
  std::vector<std::string> warnings;
};

struct SpectrumFile {
  std::string path;    // as given to the reader
  std::string format;  // one of the names format_names() lists
  std::vector<SpectrumRecord> spectra;
};

// A malformed, unreadable or unsupported input. what() reads "FILE: line N: ...",
// "FILE: byte N: ..." or "FILE: ..." (the last for whole-file problems such as a directory).
class ReadError : public std::runtime_error {
 public:
  enum class Where { file, line, byte };
  ReadError(const std::string& file, Where where, uint64_t position, const std::string& message);

  const std::string& file() const noexcept { return file_; }
  Where where() const noexcept { return where_; }
  uint64_t position() const noexcept { return position_; }  // 1-based line, 0-based byte
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string file_;
  Where where_;
  uint64_t position_;
  std::string reason_;
};

// Bounds that every reader holds to, whatever a file declares, so that a hostile or corrupt
// file costs at most a bounded amount of memory and time. Past any of them the read fails with a
// ReadError that names the limit. The defaults fit every measured spectrum by a wide margin;
// scaled_to() raises all of them together for a genuinely large file.
struct ReadLimits {
  // Bytes of one file: a longer one is refused before any of it is read. Default 64 MiB.
  uint64_t max_file_bytes = uint64_t{64} << 20;
  // Channels of all the spectra of one file together, the zero runs of counted-zeroes data and
  // the channels a file leaves out included: a bound on the memory the counts take, 8 bytes a
  // channel. Default 2^25, 256 MiB of counts: a portal monitor's file of a thousand spectra of
  // 16384 channels (17 million) reads, and a few hundred bytes of zero runs cost no more. One
  // spectrum never holds more than 2^24 channels whatever this says.
  uint64_t max_total_channels = uint64_t{1} << 25;
  // Markup of one XML document: its '<' and '=' characters, which bound the elements,
  // attributes and text nodes the parser builds. Default 2^20 (about 100 MiB of parsed tree).
  uint64_t max_xml_markup = uint64_t{1} << 20;

  // Limits for files of up to max_file_bytes: the channel and markup caps grow in proportion
  // (one channel per 4 bytes, one markup character per 64), never below their defaults.
  static ReadLimits scaled_to(uint64_t max_file_bytes) noexcept;
};

// Reads a regular file; its format is recognised by content. FIFOs, devices, sockets and
// directories are refused without being opened for reading (nothing blocks). The file is read
// once into one buffer of at most limits.max_file_bytes. Throws ReadError.
SpectrumFile read_spectrum_file(const std::string& path, const ReadLimits& limits = {});

// The bytes of a regular file, read as read_spectrum_file() reads them (same refusals, same
// byte limit), for other inputs of the tools. Throws ReadError.
std::string read_file_bytes(const std::string& path, const ReadLimits& limits = {});

// Reads files one after another into one buffer it keeps, for a host that reads many (a worker
// of a batch): no allocation per file once the largest has been read, and none of the zeroing a
// new buffer costs. The same refusals and limits as read_file_bytes(). Not shared between
// threads: one per thread.
class FileReader {
 public:
  // The bytes of the file, valid until the next read(). Throws ReadError.
  std::string_view read(const std::string& path, const ReadLimits& limits = {});

 private:
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
};

// read_spectrum_file() with the file's bytes read into the reader's buffer.
SpectrumFile read_spectrum_file(const std::string& path, const ReadLimits& limits,
                                FileReader& reader);

// Parses bytes already in memory; name_for_messages stands for the file in messages and in
// SpectrumFile::path. Throws ReadError.
SpectrumFile parse_spectrum(std::string_view bytes, const std::string& name_for_messages,
                            const ReadLimits& limits = {});

// The format names parse_spectrum() may report: "spe", "n42", "chn", "spc", "cnf", "radware",
// "text", "resultdata" (handheld XML exports), "mca" (Amptek), "iec" (IEC 61455), "ims" (IMS
// 1.0/2.0 pulse-height data).
const std::vector<std::string>& format_names();

// The spectra of a multi-detector file added channel by channel, as one record: every spectrum
// that is not a background, all with the same number of channels and a live time. Calibrations
// must agree to within one channel over the whole range (the first spectrum's calibration is
// kept). The sum's live time and real time are the sums of the spectra's, so the sum's count
// rate is the mean rate per detector; its start time is the earliest. Throws
// std::invalid_argument with the reason when the spectra cannot be summed.
SpectrumRecord sum_spectra(const SpectrumFile& file);

// Energy in keV of a (possibly fractional) channel; NaN when the calibration is empty.
double channel_energy(const std::vector<double>& calibration, double channel) noexcept;

}  // namespace morvex::io

#endif
