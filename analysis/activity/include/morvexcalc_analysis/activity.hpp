// Activities of the nuclides of a spectrum from its peak list and an efficiency curve.
//
// Per line group (line_groups.hpp) with a row: A = N / (t_live eps(E) p D), D the mean of the
// decay over the count's real time relative to its start, so that A is the activity at the start
// of the measurement. Its budget: counting (the area's sigma), efficiency (the curve's covariance
// at E), emission (the evaluation's). A nuclide's activity is the generalised weighted mean of
// its lines found: with a row, or, for a detector whose FWHM is below WINDOW_EVIDENCE_RESOLUTION
// of the energy, with a window WINDOW_EVIDENCE standard deviations above its background (a
// window on a scintillator's curved continuum is no evidence of a line) with the lines' full
// covariance (the efficiency part correlated between them through the curve), with chi2 = r' V^-1 r
// of the lines about it; where chi2/dof exceeds 1 its sigma is widened by sqrt(chi2/dof), and the
// lines count as consistent while the chi2's upper tail is at least CONSISTENT_TAIL. The
// half-life's part is added to the mean. At another date the mean is decayed there, the half-life's
// part growing with the interval.
//
// Detection: every line group of an asked or identified nuclide inside the efficiency curve's
// range gets a decision threshold and a detection limit (characteristic_limits.hpp) from the
// counts under it: a row's own (what its area's variance holds beyond its gross counts, a
// background spectrum's part included), or, where no row is, the line's window (line_groups.hpp),
// other rows' lines inside it counted with what lies under it. The
// nuclide's limits are those of the weighted mean of the lines with a row (of all its lines when
// none has one); it is detected when some line has a row and the mean exceeds its decision
// threshold. A nuclide not detected is reported with its limits and no activity: never a
// negative one.
//
// Peaks shared between nuclides: a peak that identification attributes to a nuclide with a line
// there is left to it. A peak that found lines of two reported nuclides still share is left out
// of the result of a nuclide with found lines of its own; a nuclide without gets the peak's counts
// less the others' expected counts there (see share_out_common_peaks in activity.cpp).
#ifndef MORVEXCALC_ANALYSIS_ACTIVITY_HPP
#define MORVEXCALC_ANALYSIS_ACTIVITY_HPP

#include <optional>
#include <string>
#include <vector>

#include "morvexcalc_analysis/characteristic_limits.hpp"
#include "morvexcalc_analysis/efficiency.hpp"
#include "morvexcalc_analysis/line_groups.hpp"
#include "morvexcalc_analysis/measurement_date.hpp"
#include "morvexcalc_analysis/peak_list.hpp"

namespace morvex::analysis {

inline constexpr double CONSISTENT_TAIL = 0.01;
// A line without a row counts as found when its window stands this many standard deviations
// above its background (the peak search's own significance factor) and the detector's FWHM is
// below this part of the energy (semiconductors, not scintillators).
inline constexpr double WINDOW_EVIDENCE = 4.0;
inline constexpr double WINDOW_EVIDENCE_RESOLUTION = 0.03;

class ActivityError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct MeasurementTimes {
  std::optional<TimePoint> start;  // needed for a reference date only
  double live_time_s = NOT_KNOWN;
  double real_time_s = NOT_KNOWN;
};

struct ActivityOptions {
  // Nuclides asked for; empty: those the peak list's rows are attributed to (their hints).
  std::vector<std::string> nuclides;
  std::optional<TimePoint> reference_date;
  LimitsOptions limits;
};

struct LineActivity {
  std::string nuclide;
  double energy_kev = 0.0;
  std::vector<double> line_energies_kev;
  double emission_probability = 0.0;
  double emission_relative = 0.0;  // 0 where the library lacks it (emission_known false)
  bool emission_known = true;
  bool found = false;        // a row of the peak list counts for it, or its window (see above)
  bool window_area = false;  // measured in its window: no row counts for it
  std::vector<size_t> rows;  // the rows of the peak list that count for it
  bool fitted_area = false;
  double counts = NOT_KNOWN;  // the rows' area, or the window's net counts over its share
  double counts_sigma = NOT_KNOWN;
  double under_counts = NOT_KNOWN;
  double under_variance = NOT_KNOWN;
  double efficiency = NOT_KNOWN;
  double efficiency_relative = NOT_KNOWN;
  double factor = NOT_KNOWN;       // Bq per count
  double activity_bq = NOT_KNOWN;  // found lines only
  double activity_sigma_bq = NOT_KNOWN;
  double counting_relative = NOT_KNOWN;
  double decision_threshold_bq = NOT_KNOWN;
  double detection_limit_bq = NOT_KNOWN;
  bool coincidence_summing = false;
};

// Standard uncertainties (Bq) of a nuclide's activity by cause.
struct ActivityBudget {
  double counting = 0.0;
  double efficiency = 0.0;
  double emission = 0.0;
  double half_life = 0.0;
  double consistency = 0.0;  // what the widening by sqrt(chi2/dof) added
};

struct NuclideActivity {
  std::string nuclide;
  bool asked = false;
  std::vector<LineActivity> lines;
  bool detected = false;
  // At the start of the measurement; NaN when not detected.
  double activity_bq = NOT_KNOWN;
  double activity_sigma_bq = NOT_KNOWN;
  ActivityBudget budget;
  // At the reference date, when one was given.
  double activity_at_date_bq = NOT_KNOWN;
  double activity_at_date_sigma_bq = NOT_KNOWN;
  double chi2 = NOT_KNOWN;
  int degrees_of_freedom = 0;
  double chi2_tail = NOT_KNOWN;
  bool consistent = true;
  int lines_used = 0;
  double decision_threshold_bq = NOT_KNOWN;
  double detection_limit_bq = NOT_KNOWN;
  bool detection_limit_exists = true;
  // The limits decayed to the reference date, when one was given.
  double decision_threshold_at_date_bq = NOT_KNOWN;
  double detection_limit_at_date_bq = NOT_KNOWN;
  std::vector<std::string> notes;
};

struct ActivityResult {
  std::vector<NuclideActivity> nuclides;
  MeasurementTimes times;
  std::optional<TimePoint> reference_date;
  LimitsOptions limits;
  std::vector<std::string> notes;
};

// `record` is the spectrum the list was found in; `background`, when given, a background
// spectrum whose counts in the windows of lines without a row are taken off as the rows' were
// (the rows themselves as the list holds them: after apply_background where one was applied).
// Throws ActivityError for a list without an energy calibration or a live time, a nuclide the
// library lacks, and a reference date without a start time.
ActivityResult compute_activities(const PeakList& list, const io::SpectrumRecord& record,
                                  const EfficiencyCurve& curve, const MeasurementTimes& times,
                                  const ActivityOptions& options, const LineLibrary& library,
                                  const io::SpectrumRecord* background = nullptr);

}  // namespace morvex::analysis

#endif
