// The threads peak_many() scans with: started once, kept for the process's life, so a batch does
// not pay for creating and joining threads.
#ifndef MORVEXCALC_PYTHON_WORKER_POOL_HPP
#define MORVEXCALC_PYTHON_WORKER_POOL_HPP

#include <cstddef>
#include <functional>

namespace morvexcalc::python {

// Runs task(w) for every w in 0 .. workers - 1 on the pool's threads, while the calling thread
// runs beside() (for work of its own on what the tasks produce). Batches from several callers run
// one after the other. Returns when beside() and all the tasks have returned, also when one of
// them throws; the exception of beside(), else a task's (the first, if several), is rethrown.
// Call without the GIL: the tasks run without it.
void run_beside_workers(std::size_t workers, const std::function<void(std::size_t)>& task,
                        const std::function<void()>& beside);

}  // namespace morvexcalc::python

#endif
