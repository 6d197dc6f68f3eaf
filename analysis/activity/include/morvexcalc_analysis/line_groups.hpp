// What a detector sees of a nuclide's lines, and what the peak list measured of them.
//
// Lines closer together than the detector can separate give one peak: neighbouring lines of a
// nuclide less than GROUP_WIDTHS detector FWHM apart form one group, whose emission probability
// is their sum and whose energy is their intensity-weighted mean (Ba-133's 276 and 303 keV in a
// scintillator, Eu-152's 1086 and 1090 keV in any detector). Annihilation radiation is left out:
// how many of a source's positrons annihilate in it depends on its encapsulation, not on the decay
// data. Groups under MIN_EMISSION photons per decay are left out too: their peaks, if any, are lost
// in the continuum of the strong ones.
//
// A row of the peak list counts for the group whose lines' span lies nearest to it, within
// MATCH_WIDTHS of the row's FWHM; the rows of a group add up. A group without a row is measured
// in a window from WINDOW_WIDTHS / 2 detector widths below its lowest line to as far above its
// highest, as the peak list measures a region (counts less a straight background from the three
// channels beside each edge), divided by the share of the group's counts such a window holds
// for Gaussian lines of the detector's width. Neighbouring groups without a row whose windows
// overlap are measured as one (their lines joined into one group). A window that overlaps the
// region of a row of the list (another line) holds that line's counts: it is not measured for a
// calibration, and for limits that line's counts are taken off (see measure_groups).
#ifndef MORVEXCALC_ANALYSIS_LINE_GROUPS_HPP
#define MORVEXCALC_ANALYSIS_LINE_GROUPS_HPP

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morvexcalc_analysis/background.hpp"
#include "morvexcalc_analysis/line_library.hpp"
#include "morvexcalc_analysis/peak_list.hpp"

namespace morvex::analysis {

inline constexpr double GROUP_WIDTHS = 1.0;
inline constexpr double MATCH_WIDTHS = 0.6;
inline constexpr double MIN_EMISSION = 0.005;

struct LineGroup {
  std::string nuclide;
  std::vector<double> line_energies_kev;
  std::vector<double> line_probabilities;  // photons per decay, per line
  double energy_kev = 0.0;                 // intensity-weighted mean of its lines
  double emission_probability = 0.0;       // photons per decay, summed
  // Relative standard uncertainty of the emission probability (its lines' absolute
  // uncertainties added in quadrature); NaN when the library lacks one of them.
  double emission_relative_sigma = NOT_KNOWN;
  bool xray = false;  // every line an X-ray
};

// The groups of `nuclide`'s lines inside energy_min..energy_max (keV), for a detector whose FWHM
// in keV at an energy is fwhm_kev_at(E) (NaN or <= 0: lines are grouped only when they coincide).
std::vector<LineGroup> line_groups(const LibraryNuclide& nuclide,
                                   const std::function<double(double)>& fwhm_kev_at,
                                   double energy_min_kev, double energy_max_kev);

// A peak's area as the activity takes it: counts with their standard deviation, and the counts
// under it that are not the line's (continuum and background), whose variance is what the area's
// variance holds beyond the Poisson variance of the gross counts.
struct PeakArea {
  double counts = NOT_KNOWN;
  double sigma_counts = NOT_KNOWN;
  double gross_counts = NOT_KNOWN;
  double under_counts = NOT_KNOWN;    // gross - counts
  double under_variance = NOT_KNOWN;  // sigma^2 - gross, at least 0
  bool fitted = false;                // the peak-shape fit's area
  double share = 1.0;                 // of a window: the share of the lines' counts inside it
};

// The area of a row: the area to use (area_to_use(), peak_list.hpp): the fitted area where the
// row has a good fit, else the summed region area.
inline PeakArea row_area(const PeakRow& row) {
  PeakArea area;
  const UsedValue used = area_to_use(row);
  area.counts = used.value;
  area.sigma_counts = used.sigma;
  area.fitted = values_from(row) == ValuesFrom::fit;
  area.gross_counts = row.gross_counts;
  area.under_counts = row.gross_counts - area.counts;
  area.under_variance = std::fmax(0.0, area.sigma_counts * area.sigma_counts - row.gross_counts);
  return area;
}

// The detector's FWHM in keV at an energy for a calibrated peak list: the width the resolution
// matching expects at that energy's channel (resolution.hpp), else the rows' widths grown as the
// square root of the energy (their median ratio); NaN when neither is known.
std::function<double(double)> detector_fwhm_kev(const PeakList& list,
                                                const io::SpectrumRecord& record);

// The input channel (fractional) of an energy under the list's calibration; NaN outside it.
double channel_of_energy_in(const PeakList& list, double energy_kev);

// For each group, the indices of the rows (with an energy) that count for it.
std::vector<std::vector<size_t>> match_rows(const std::vector<LineGroup>& groups,
                                            const std::vector<PeakRow>& rows);

// The group's counts measured in its window (see the top), less the background spectrum's
// counts in the same window when `background` is given; nullopt when the window does not lie
// inside the spectrum with its edge channels, or no width is known. `record` is the spectrum the
// list was found in.
std::optional<PeakArea> window_area(const PeakList& list, const io::SpectrumRecord& record,
                                    const LineGroup& group,
                                    const std::function<double(double)>& fwhm_kev,
                                    const BackgroundMatch* background);

// What was measured of one group (or of neighbouring groups joined, see the top).
struct GroupMeasurement {
  LineGroup group;
  std::vector<size_t> rows;         // the rows that count for it; empty: measured in its window
  std::optional<PeakArea> area;     // the rows' areas added, or the window's; nullopt: not measured
  std::string not_measured;         // why, when area is nullopt
  std::vector<double> under_peaks;  // energies of the rows whose counts were taken off
};

// Every group's measurement, in the order of the groups. `background` as for window_area().
// With other_peaks_under, a window that overlaps rows of the list is measured all the same, the
// share of each row's line (a Gaussian of its centroid and width) inside the window taken from
// its net counts and counted with the counts under it, so that a line hidden under another
// nuclide's peak still gets its (higher) limits; without, such a window is not measured. Rows in
// taken_elsewhere (indices into list.rows) belong to other nuclides' lines and count for no group.
std::vector<GroupMeasurement> measure_groups(const std::vector<LineGroup>& groups,
                                             const PeakList& list, const io::SpectrumRecord& record,
                                             const std::function<double(double)>& fwhm_kev,
                                             const BackgroundMatch* background,
                                             bool other_peaks_under = false,
                                             const std::vector<size_t>& taken_elsewhere = {});

}  // namespace morvex::analysis

#endif
