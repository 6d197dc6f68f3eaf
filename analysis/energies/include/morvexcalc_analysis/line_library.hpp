// The line library: energies and emission probabilities of the gamma-ray and X-ray lines of the
// nuclides met most often in gamma spectroscopy, with their half-lives and the evaluation each
// number comes from. It is compiled in from analysis/energies/data/lines.csv (that file names
// its sources); parse_line_library() reads another file of the same columns.
#ifndef MORVEXCALC_ANALYSIS_LINE_LIBRARY_HPP
#define MORVEXCALC_ANALYSIS_LINE_LIBRARY_HPP

#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::analysis {

enum class LineKind { gamma, xray, annihilation };

struct LibraryLine {
  double energy_kev = 0;
  double intensity_pct = 0;  // photons per 100 decays
  // Its standard uncertainty, in the same unit; NaN where the library does not give it.
  double intensity_sigma_pct = std::numeric_limits<double>::quiet_NaN();
  LineKind kind = LineKind::gamma;
  std::string source;  // the evaluation the numbers come from, keys explained in the data file
  // The copy of that evaluation the line was compared with ("no": never compared; empty: the file
  // has no such column).
  std::string checked;
};

struct LibraryNuclide {
  std::string name;                                               // "Cs-137"
  double half_life_s = std::numeric_limits<double>::quiet_NaN();  // NaN: not a nuclide (Pb-XR)
  double half_life_sigma_s = std::numeric_limits<double>::quiet_NaN();  // NaN: not given
  std::string series;              // "U-238", "Th-232", ...; empty when it stands alone
  double series_fraction = 1;      // fraction of the series' decays that reach this nuclide
  std::vector<LibraryLine> lines;  // by rising energy
};

class LineLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LineLibrary {
  std::vector<LibraryNuclide> nuclides;  // in the order of the file

  // The nuclide of that name (case-insensitive), or nullptr.
  const LibraryNuclide* find(std::string_view name) const;
  // The members of a series (the series' own head among them), in file order.
  std::vector<const LibraryNuclide*> series_members(std::string_view series) const;
  // Names of every series in the library, in file order.
  std::vector<std::string> series_names() const;
};

// The library compiled in.
const LineLibrary& line_library();

// Parses the CSV columns nuclide,energy_keV,intensity_pct,kind,half_life,unit,series,
// series_fraction,source[,checked[,intensity_sigma_pct,half_life_sigma]] ('#' comments, one header
// line naming them in that order; the bracketed ones may be left out, and the two uncertainties
// left empty). Throws LineLibraryError naming the line.
LineLibrary parse_line_library(std::string_view text);

// A line to look for: an energy with the nuclide it belongs to and how strong it is.
struct ReferenceLine {
  double energy_kev = 0;
  double intensity_pct = 0;  // 0 when not known (lines given by energy alone)
  std::string nuclide;       // empty for lines given by energy alone
  // What the line's strength is judged against: the series when a series was asked for, else
  // the nuclide (empty for lines given by energy alone).
  std::string group;
};

// The lines of the named nuclides or series ("Ba-133", "Th-232", "U-238"; a series stands for all
// its members, their intensities scaled by the fraction of the series' decays that reach them).
// Throws LineLibraryError for a name the library lacks, listing what it holds.
std::vector<ReferenceLine> lines_of_sources(const LineLibrary& library,
                                            const std::vector<std::string>& names);

}  // namespace morvex::analysis

#endif
