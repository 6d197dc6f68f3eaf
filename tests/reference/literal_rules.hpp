// Every routine of the library written out literally, one operation per line in the order the
// routine is defined, with no attempt at speed: every channel read goes through gch(), every loop
// runs over exactly the channels the routine reads, in the order it reads them. The equivalence
// tests hold the library to these forms on many spectra and the benchmarks time them against the
// library, so the optimised code is never the only readable statement of what a routine does;
// the golden vectors (tests/golden/) are what freezes the bits.
//
// Where a routine's definition leaves a case open, these forms make the library's choice:
// a channel outside 0..8191 reads 0, a double that does not fit 32 bits truncates to INT32_MIN,
// and a filter type without a table row (negative, or 6 and above) is refused by the scan.
#ifndef MORVEXCALC_TESTS_REFERENCE_LITERAL_RULES_HPP
#define MORVEXCALC_TESTS_REFERENCE_LITERAL_RULES_HPP

#include <cstdint>

#include "morvexcalc/shape_results.hpp"

namespace morvex::reference {

inline constexpr int32_t CHANNELS = 8192;

struct WidthFitResult {
  double fwhm;
  double height;
  double area;
};

using RegionResult = morvex::RegionOfInterest;

// The seven arrays of a peak table; each must hold max_peaks + 1 entries.
struct PeakArrays {
  double* centroids;
  double* net_areas;
  double* backgrounds;
  double* net_sigmas;
  double* fwhms;
  int32_t* left_edges;
  int32_t* right_edges;
};

// The whole module state of one library, zero at load like the real one.
struct LiteralLibrary {
  int32_t spc[CHANNELS] = {};
  int32_t calcspc[CHANNELS] = {};
  // SmoothWindow
  int32_t terms = 0;
  int32_t row = 0;
  // PeakSearchState
  int32_t candidate_pending = 0;
  int32_t analysis_armed = 0;
  int32_t peak_count = 0;
  int32_t response = 0;
  double variance = 0.0;
  double threshold = 0.0;
  int32_t filter_type = 0;
  int32_t coef_count = 0;
  int32_t prev_response = 0;
  int32_t prev_channel = 0;
  // FitMatrix[k][r] and FitSolutionColumn
  double fit_matrix[18][18] = {};
  int32_t fit_solution_column = 0;
  // LogFitX, LogFitY
  double log_fit_x[4096] = {};
  double log_fit_y[4096] = {};

  int32_t gch(int32_t ch) const;
  int32_t sendspc(int32_t ch, int32_t value);

  int32_t smooth(int32_t type, int32_t width, int32_t last);
  int32_t comp(int32_t channel, double factor);
  int32_t peak(const double* params, const PeakArrays& table);
  int32_t peak_find(int32_t channel, const PeakArrays& table);
  int32_t naipeak(int32_t window, int32_t min_run, int32_t start, int32_t stop, int32_t* peaks);
  RegionResult aroi(int32_t window, int32_t channel, int32_t last) const;
  int32_t fitdim(const double* x, const double* y, int32_t number, int32_t degree);
  double fitans(int32_t index) const;
  int32_t fitLOG(const double* values, int32_t first, int32_t number);
};

WidthFitResult comp_fwhm(double centroid, int32_t channel, double count1, double count2,
                         double count3, double count4);

}  // namespace morvex::reference

#endif
