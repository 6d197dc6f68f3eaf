// Runs one job per input on a pool of threads, each with its own morvex::Library, and hands
// the results to the calling thread in input order once each one and all before it are done
// (the calling thread takes what is ready in runs, looking at least every millisecond while it
// waits, rather than being woken for every result). At most a window of results (64 per worker) is
// held at any time, whatever the number of inputs: a worker that runs that far ahead of the
// printing waits. One input, or one worker, runs on the calling thread with no pool at all. A
// progress bar goes to stderr when asked for.
#ifndef MORVEX_TOOL_BATCH_HPP
#define MORVEX_TOOL_BATCH_HPP

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morvexcalc.hpp"
#include "table.hpp"

namespace morvex::tool {

// The job gets its worker's library reset to the state of a fresh instance, so no result
// depends on which worker ran it or what ran there before.
using Job = std::function<FileResult(const std::string& input, morvex::Library& lib)>;

// The job's result, or the input's error when the job throws.
FileResult run_job(const Job& job, const std::string& input, morvex::Library& lib);

// Workers for count inputs when requested were asked for (0: one per core).
unsigned batch_workers(size_t count, unsigned requested);
// Results held at most, done but not yet delivered. Wide enough that a worker the system
// stops for a while (a busy machine) rarely holds the others up: all but it may run this far
// ahead of the result it owes. A slot is a result's text, a few kilobytes.
inline size_t batch_window(unsigned workers) {
  return size_t{64} * std::max(workers, 1u);
}

// The scheduling under run_batch(): produce(i, slot, lib) runs input i on a worker and keeps its
// result in slot (i modulo window); deliver(i, slot) takes it on the calling thread, in input
// order. A slot is produced into again only after its delivery has returned. An exception from
// produce or deliver stops the batch and is rethrown here once every worker has ended.
void run_ordered(size_t count, unsigned workers, size_t window, bool progress_bar,
                 const std::function<void(size_t, size_t, morvex::Library&)>& produce,
                 const std::function<void(size_t, size_t)>& deliver);

// work(i, lib) -> Result on a worker; deliver(i, Result&&) on the calling thread, in order.
template <class Result, class Work, class Deliver>
void run_batch(size_t count, unsigned requested, bool progress_bar, const Work& work,
               const Deliver& deliver) {
  if (count == 0) return;
  const unsigned workers = batch_workers(count, requested);
  std::vector<std::optional<Result>> slots(std::min(batch_window(workers), count));
  run_ordered(
      count, workers, slots.size(), progress_bar,
      [&](size_t i, size_t slot, morvex::Library& lib) { slots[slot].emplace(work(i, lib)); },
      [&](size_t i, size_t slot) {
        Result result = std::move(*slots[slot]);
        slots[slot].reset();
        deliver(i, std::move(result));
      });
}

}  // namespace morvex::tool

#endif
