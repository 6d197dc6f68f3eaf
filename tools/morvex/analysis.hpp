// The subcommands' work on one input: pick the spectrum, fit it into a morvex::Library, run the
// routine, and lay out the result as a table.
#ifndef MORVEX_TOOL_ANALYSIS_HPP
#define MORVEX_TOOL_ANALYSIS_HPP

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc_analysis/option_rules.hpp"
#include "morvexcalc_analysis/peak_list.hpp"
#include "morvexcalc_io/channel_fit.hpp"
#include "morvexcalc_io/spectrum_file.hpp"
#include "table.hpp"

namespace morvex::tool {

// A problem with one input that is not a malformed file (a spectrum the file lacks, an energy
// the calibration cannot place): the input fails, the batch goes on.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SpectrumChoice {
  std::string selector;  // index (from 0) or name; empty: the first spectrum
  io::ChannelFitOptions fit;
  io::ReadLimits limits;
  // Energy calibration to use instead of the file's (keV for the input channels), if any.
  std::vector<double> calibration;
  // Which of the file's own calibrations to use ("ENER_FIT"); empty: the format's default.
  std::string file_calibration;
};

// The spectrum of a file that the selector names, fitted into the library's channels.
struct LoadedSpectrum {
  io::SpectrumFile file;
  size_t index = 0;
  io::LibrarySpectrum library;
  const io::SpectrumRecord& record() const { return file.spectra[index]; }
};
LoadedSpectrum load_spectrum(const std::string& path, const SpectrumChoice& choice);

// The index of the spectrum a selector names in a file read from path: its name, its index
// from 0, or "sum" (unless a spectrum has that name), which appends the sum of the file's
// spectra (io::sum_spectra) and names it. Empty: the first. Throws InputError.
size_t select_spectrum(io::SpectrumFile& file, const std::string& selector,
                       const std::string& path);

struct PeakOptions {
  int32_t filter = analysis::LIBRARY_SCAN.filter;
  int32_t first = analysis::LIBRARY_SCAN.first;
  int32_t last = analysis::LIBRARY_SCAN.last;
  int32_t max_peaks = analysis::LIBRARY_SCAN.max_peaks;
  double factor = analysis::LIBRARY_SCAN.factor;
};

// The peak list's rows, and its rejected entries, as tables (the layer decides; this lays out).
// The rows' table ends with each row's nuclide hint (an empty cell for none).
Table peak_list_table(const analysis::PeakList& list);
Table rejected_table(const analysis::PeakList& list);
Table below_threshold_table(const analysis::PeakList& list);
// What the search ran with, as notes beside the rows.
void note_peak_list(const analysis::PeakList& list, FileResult& result);
// The library's own table of a scan over options.first..options.last (library channels), as
// peak() stores it: `morvex peaks --raw`.
std::vector<PeakEntry> library_peaks(morvex::Library& lib, const PeakOptions& options);
Table raw_peak_table(const std::vector<PeakEntry>& peaks, const std::vector<double>& calibration);

struct RoiOptions {
  std::optional<int32_t> channel;
  std::optional<double> energy_kev;
  int32_t window = 8;
  int32_t last = 8191;
};
// The channel an option names: --channel as given, --energy through the calibration.
int32_t target_channel(const std::optional<int32_t>& channel, const std::optional<double>& energy,
                       const std::vector<double>& calibration);
Table roi_table(const RegionOfInterest& roi, const std::vector<double>& calibration);

struct SmoothOptions {
  int32_t type = 0;
  int32_t width = 5;
  int32_t last = 8191;
};
Table spectrum_table(const morvex::Library& lib, int32_t last, bool calculated);

struct DerivativeOptions {
  int32_t window = 7;
  int32_t min_run = 2;
  int32_t start = 0;
  int32_t stop = 8192;
};
Table derivative_table(const morvex::Library& lib, const std::vector<int32_t>& peaks,
                       const std::vector<double>& calibration);

Table centroid_table(const morvex::Library& lib, int32_t channel,
                     const std::vector<double>& calibration);

Table info_table(const io::SpectrumFile& file, const io::ChannelFitOptions& fit);

// Energy of a fractional channel, NaN without a calibration.
double energy_of(const std::vector<double>& calibration, double channel);
// Width in keV of a width in channels at a centroid, NaN without a calibration.
double width_kev(const std::vector<double>& calibration, double centroid, double width);

}  // namespace morvex::tool

#endif
