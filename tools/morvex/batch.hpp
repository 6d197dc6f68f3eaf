// Runs one job per input on a pool of threads, each with its own morvex::Library, and hands
// the results back in input order. A progress bar goes to stderr when asked for.
#ifndef MORVEX_TOOL_BATCH_HPP
#define MORVEX_TOOL_BATCH_HPP

#include <functional>
#include <string>
#include <vector>

#include "morvexcalc.hpp"
#include "table.hpp"

namespace morvex::tool {

// The job gets its worker's library reset to the state of a fresh instance, so no result
// depends on which worker ran it or what ran there before.
using Job = std::function<FileResult(const std::string& input, morvex::Library& lib)>;

std::vector<FileResult> run_batch(const std::vector<std::string>& inputs, unsigned workers,
                                  bool progress_bar, const Job& job);

}  // namespace morvex::tool

#endif
