// The threads peak_many() scans with: a bounded set kept between batches (so that a batch does not
// pay for creating and joining them), and for a batch that asks for more, threads of its own that
// end with it.
#ifndef MORVEXCALC_PYTHON_WORKER_POOL_HPP
#define MORVEXCALC_PYTHON_WORKER_POOL_HPP

#include <cstddef>
#include <functional>

namespace morvexcalc::python {

// Most workers a batch may ask for: the analysis' bound on threads (the tool's -j), held to it
// where the analysis is built.
inline constexpr std::size_t MAX_WORKERS = 4096;

// Runs task(w) for w in 0 .. started - 1 on worker threads, while the calling thread runs
// beside() (for work of its own on what the tasks produce), and returns `started`: `workers`, or
// fewer when the system cannot start that many threads (with none, the calling thread runs task 0
// before beside()). So each task must take its share of the work from what is left, not a fixed
// part. One thread per processor is kept for later batches; threads above that end with the
// batch. Batches from several callers run one after the other. Returns when beside() and all the
// tasks have returned, also when one of them throws; the exception of beside(), else a task's
// (the first, if several), is rethrown. Call without the GIL: the tasks run without it.
std::size_t run_beside_workers(std::size_t workers, const std::function<void(std::size_t)>& task,
                               const std::function<void()>& beside);

// Threads the pool keeps between batches (for the tests: it never exceeds one per processor).
std::size_t kept_worker_threads();

}  // namespace morvexcalc::python

#endif
