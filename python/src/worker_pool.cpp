#include "worker_pool.hpp"

#include <unistd.h>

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

  void run(std::size_t workers, const std::function<void(std::size_t)>& task) {
    const std::lock_guard batch(batch_mutex_);  // one batch at a time
    std::exception_ptr failure;
    {
      std::unique_lock lock(mutex_);
      while (threads_.size() + 1 < workers) {
        const std::size_t index = threads_.size() + 1;
        threads_.emplace_back([this, index] { serve(index); });
      }
      task_ = &task;
      wanted_ = workers;
      remaining_ = workers - 1;
      failure_ = nullptr;
      ++generation_;
    }
    wake_.notify_all();
    try {
      task(0);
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
  void serve(std::size_t index) {
    std::size_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (index >= wanted_) continue;  // this batch needs fewer threads
      const auto* task = task_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*task)(index);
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

}  // namespace

void run_on_workers(std::size_t workers, const std::function<void(std::size_t)>& task) {
  if (workers <= 1) {
    task(0);
    return;
  }
  // A child made by fork() inherits the pool but none of its threads, and its mutexes and
  // condition variables still count the parent's waiters: it makes a pool of its own. Pools
  // are never destroyed: their threads wait for work until the process ends (and a parent's
  // pool is not the child's to tear down).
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
  pool->run(workers, task);
}

}  // namespace morvexcalc::python
