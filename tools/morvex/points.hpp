// The fit subcommand: x,y points from the command line and from files, fitted with fitdim()
// or, with --log, fitLOG().
#ifndef MORVEX_TOOL_POINTS_HPP
#define MORVEX_TOOL_POINTS_HPP

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "morvexcalc.hpp"
#include "table.hpp"

namespace morvex::tool {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FitRequest {
  std::vector<std::string> files;
  std::vector<std::string> points;  // "X,Y"
  int32_t degree = 1;
  bool log = false;
};

// Points of a file: two numbers per line (comma, tab or blank separated), '#' comments, one
// header line allowed. Throws io::ReadError naming the line.
std::vector<std::pair<double, double>> read_points(const std::string& path);

// Fits into the result: coefficients with their standard errors as the table; the model, point
// count, residuals and reduced chi-square as notes (and JSON fields). Throws UsageError for points
// given on the command line that do not parse or do not suit --log, io::ReadError for bad files,
// analysis::FitError for points that no polynomial of the degree fits (too few distinct x).
void run_fit(const FitRequest& request, morvex::Library& lib, FileResult& result);

}  // namespace morvex::tool

#endif
