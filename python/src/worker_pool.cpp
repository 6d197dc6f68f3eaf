#include "worker_pool.hpp"

#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace morvexcalc::python {

namespace {

class WorkerPool {
 public:
  void run(std::size_t workers, const std::function<void(std::size_t)>& task) {
    const std::lock_guard batch(batch_mutex_);  // one batch at a time
    std::exception_ptr failure;
    {
      std::unique_lock lock(mutex_);
      adopt_after_fork();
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

  // A child process made by fork() has this object but none of its threads: it starts its own.
  // The parent's threads' objects are left alone (they are not this process's to join).
  void adopt_after_fork() {
    const pid_t pid = getpid();
    if (pid == owner_) return;
    if (!threads_.empty()) {
      auto* abandoned = new std::vector<std::thread>(std::move(threads_));  // never destroyed
      static_cast<void>(abandoned);
      threads_.clear();
    }
    owner_ = pid;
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
  pid_t owner_ = getpid();
};

}  // namespace

void run_on_workers(std::size_t workers, const std::function<void(std::size_t)>& task) {
  if (workers <= 1) {
    task(0);
    return;
  }
  // Never destroyed: its threads wait for work until the process ends.
  static WorkerPool* const pool = new WorkerPool();
  pool->run(workers, task);
}

}  // namespace morvexcalc::python
