// The efficiency calibration and the activities of spectra, from the spectrum records to the
// results: what the tool's `efficiency` and `activity` subcommands and the Python module run.
#ifndef MORVEXCALC_ANALYSIS_SPECTRUM_ACTIVITY_HPP
#define MORVEXCALC_ANALYSIS_SPECTRUM_ACTIVITY_HPP

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvexcalc.hpp"
#include "morvexcalc_analysis/activity.hpp"
#include "morvexcalc_analysis/efficiency.hpp"
#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::analysis {

// One row of a sources file: the columns file,nuclide,activity_bq,reference_date and the
// optional measured, activity_uncertainty_percent and background, named by its header in any
// order.
struct SourceEntry {
  std::string file;
  std::string nuclide;
  double activity_bq = 0.0;
  double activity_relative_sigma = NOT_KNOWN;
  TimePoint reference{};
  std::optional<TimePoint> measured;
  std::string background;  // empty: none given
  size_t line = 0;
};

inline constexpr size_t MOST_SOURCES = 10000;

// Parses a sources CSV ('#' comments and blank lines skipped, one header line). Throws
// EfficiencyError "sources: line N: ..." for a missing column, an activity that is not a positive
// number, an uncertainty outside 0..100 %, a date that is not a date, more than MOST_SOURCES rows.
std::vector<SourceEntry> parse_sources(std::string_view text);

// The times that count a spectrum: its live time, else its real time (the one time some files
// give, whose dead time is negligible at the rates they are made for), with a note saying so;
// the real time, else the live time. NaN when the file gives neither.
MeasurementTimes counting_times(const io::SpectrumRecord& record, std::vector<std::string>& notes);

// The record's start time, parsed; nullopt when it has none or it is no date.
std::optional<TimePoint> start_time(const io::SpectrumRecord& record);

// The peak list of a spectrum as the activity module takes it: found (with the record's own
// calibration), its rows less the background spectrum's counts when one is given, each row
// attributed to its best nuclide. Throws ActivityError when the background cannot be matched.
PeakList activity_peak_list(morvex::Library& lib, const io::SpectrumRecord& record,
                            const io::SpectrumRecord* background, std::vector<std::string>& notes);

// The efficiency points of one source's spectrum. The start is `measured` when given, else the
// record's own start time. Throws EfficiencyError when there is neither, or the list cannot give
// points (no calibration, no live time).
std::vector<EfficiencyPoint> source_points(morvex::Library& lib, const io::SpectrumRecord& record,
                                           const io::SpectrumRecord* background,
                                           const SourceEntry& source, const LineLibrary& library,
                                           std::vector<std::string>& notes);

// The activities of a spectrum; `measured` overrides the record's start time.
ActivityResult spectrum_activities(morvex::Library& lib, const io::SpectrumRecord& record,
                                   const io::SpectrumRecord* background,
                                   const EfficiencyCurve& curve, const ActivityOptions& options,
                                   std::optional<TimePoint> measured, const LineLibrary& library);

// From files, as the tool and the Python module take them.

struct SourcesCalibration {
  EfficiencyCurve curve;
  std::vector<std::string> notes;
};
// The curve of the sources a sources file lists: each spectrum file (paths relative to the
// sources file's folder) read with `limits`, its spectrum `spectrum` ("" the first, else an index
// from 0 or a name), its background the file the row names, else the one the file holds. Throws
// io::ReadError for a file that cannot be read, EfficiencyError (naming the row) for the rest.
SourcesCalibration calibrate_from_sources(const std::string& sources_path,
                                          const EfficiencyFitOptions& options,
                                          const io::ReadLimits& limits = {},
                                          const std::string& spectrum = "");

// The background a spectrum of `file` is measured against: the first spectrum of
// `background_file` that is marked as a background (else its first) when one is given, else
// one that `file` itself marks as background (never `record` itself); nullptr for none.
const io::SpectrumRecord* background_for(const io::SpectrumFile& file,
                                         const io::SpectrumRecord& record,
                                         const io::SpectrumFile* background_file);

}  // namespace morvex::analysis

#endif
