#include "worker_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace morvexcalc::python {

namespace {

class WorkerPool {
 public:
  // The process this pool's threads run in.
  pid_t owner() const noexcept { return owner_; }

  // Runs the tasks 0 .. workers - 1 on the pool's threads and beside() on the calling thread.
  void run(std::size_t workers, const std::function<void(std::size_t)>& task,
           const std::function<void()>& beside) {
    const std::lock_guard batch(batch_mutex_);  // one batch at a time
    std::exception_ptr failure;
    {
      std::unique_lock lock(mutex_);
      while (threads_.size() < workers) {
        const std::size_t index = threads_.size();
        threads_.emplace_back([this, index] { serve(index); });
      }
      task_ = &task;
      wanted_ = workers;
      remaining_ = workers;
      failure_ = nullptr;
      ++generation_;
    }
    wake_.notify_all();
    try {
      beside();
    } catch (...) {
      failure = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return remaining_ == 0; });
    task_ = nullptr;
    if (!failure) failure = failure_;
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // Pool thread `index` (from 0) runs task `index` of each batch that has one for it.
  void serve(std::size_t index) {
    std::size_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      const std::size_t task_index = index;
      if (task_index >= wanted_) continue;  // this batch needs fewer threads
      const auto* task = task_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*task)(task_index);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure && !failure_) failure_ = failure;
      if (--remaining_ == 0) done_.notify_one();
    }
  }

  std::mutex batch_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t wanted_ = 0;
  std::size_t remaining_ = 0;
  std::size_t generation_ = 0;
  std::exception_ptr failure_;
  const pid_t owner_ = getpid();
};

// A child made by fork() inherits the pool but none of its threads, and its mutexes and
// condition variables still count the parent's waiters: it makes a pool of its own. Pools are
// never destroyed: their threads wait for work until the process ends (and a parent's pool is
// not the child's to tear down).
WorkerPool& this_process_pool() {
  static std::atomic<WorkerPool*> current{nullptr};
  WorkerPool* pool = current.load();
  if (pool == nullptr || pool->owner() != getpid()) {
    auto* fresh = new WorkerPool();
    if (current.compare_exchange_strong(pool, fresh)) {
      pool = fresh;
    } else {
      delete fresh;  // another thread of this process made one first: `pool` is that one
    }
  }
  return *pool;
}

}  // namespace

void run_beside_workers(std::size_t workers, const std::function<void(std::size_t)>& task,
                        const std::function<void()>& beside) {
  this_process_pool().run(std::max<std::size_t>(workers, 1), task, beside);
}

}  // namespace morvexcalc::python
