// The golden vectors: a committed file of calls of the fifteen exports, each with its results in
// exact form, written once by make_golden_vectors and replayed by every way of calling the
// library. The file holds everything a call needs (spectra and arrays by value), so a replay in
// any language depends on nothing but the file.
//
// One line per item, tokens separated by single spaces:
//   spectrum NAME c0 c1 ... c8191      channel counts, by value
//   values NAME v0 v1 ...              an array of doubles (hexadecimal floating point)
//   session NAME                       the calls below run on a fresh instance
//   CALL ARGS... = RESULTS...          one call and what it returns
// Doubles are written as C's %a writes them ("nan" for every NaN: results are exact up to a
// NaN's payload); integers in decimal; arrays and the calculated spectrum by checksum, a 64-bit
// FNV-1a over their values, each value one 64-bit word (int32 zero-extended from its unsigned
// form, double by its bits with every NaN as 0x7ff8000000000000), the count first.
//
// The calls and what is written for them:
//   load NAME                          sends the spectrum; the input spectrum's checksum
//   spc, calc                          checksum of the input or the calculated spectrum
//   sendspc, gch, getspc, getCalcspc   the return value
//   smooth T W LAST                    return value, calc=checksum
//   peakfch T CH Y1..Y6                the centroid
//   comp CH FACTOR                     the return value
//   peak T FIRST LAST MAX FACTOR       count, cap=table capacity, written=entries the call
//                                      wrote, checksum of those entries column by column
//   peak -                             the count a missing parameter block answers
//   peak_find CH K                     return value, and entry=J with its seven fields for
//                                      each entry written (K: the entry it may write)
//   comp_fwhm C CH Y1..Y4              return value, width, height, area
//   aroi W CH LAST                     status, peak, left, right, the five doubles
//   naipeak W RUN START STOP           count, checksum of the peaks, calc=checksum
//   fitdim N DEGREE X Y                the return value (X, Y: values names, - for null)
//   fitans I                           status and coefficient; fitans I - only the status
//   fitLOG FIRST N V                   the return value (V: values name, - for null)
#ifndef MORVEXCALC_TESTS_GOLDEN_GOLDEN_CALLS_HPP
#define MORVEXCALC_TESTS_GOLDEN_GOLDEN_CALLS_HPP

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/engines.hpp"

namespace morvex::golden {

struct Call {
  std::string text;      // the call as written, without its results
  std::string expected;  // the results as written; empty while generating
  int line = 0;
};

struct Session {
  std::string name;
  std::vector<Call> calls;
};

struct GoldenFile {
  std::map<std::string, std::vector<int32_t>> spectra;
  std::map<std::string, std::vector<double>> values;
  std::vector<Session> sessions;
};

// Reads a golden file; throws std::runtime_error naming the line of anything malformed.
GoldenFile read_golden_file(const std::string& path);

// Runs one call on `engine` and returns its results in the file's form. Throws for a call the
// file's grammar does not know.
std::string run_call(testing::Engine& engine, const GoldenFile& file, const std::string& call);

// Text forms shared by the generator and the replay.
std::string format_double(double value);
std::string format_checksum(uint64_t checksum);

// Entries a replay allocates at most for one peak table: more than any scan of 8192 channels
// can store, far fewer than a huge max_peaks would ask for.
inline constexpr std::size_t TABLE_LIMIT = 8704;

}  // namespace morvex::golden

#endif
