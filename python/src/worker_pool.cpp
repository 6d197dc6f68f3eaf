#include "worker_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace morvexcalc::python {

namespace {

class WorkerPool {
 public:
  // The process this pool's threads run in.
  pid_t owner() const noexcept { return owner_; }

  std::size_t kept() {
    const std::lock_guard lock(mutex_);
    return threads_.size();
  }

  // Runs tasks 0 .. started - 1 on worker threads and beside() on the calling thread.
  std::size_t run(std::size_t workers, const std::function<void(std::size_t)>& task,
                  const std::function<void()>& beside) {
    const std::lock_guard batch(batch_mutex_);  // one batch at a time
    std::exception_ptr failure;
    std::vector<std::thread> extra;  // this batch's threads above the kept ones
    std::size_t started = 0;
    {
      std::unique_lock lock(mutex_);
      const std::size_t keep = std::min(workers, kept_limit());
      while (threads_.size() < keep &&
             start([this, index = threads_.size()] { serve(index); }, threads_)) {
      }
      started = std::min(workers, threads_.size());
      task_ = &task;
      wanted_ = started;
      remaining_ = started;
      failure_ = nullptr;
      extra_released_ = false;
      ++generation_;
      // Threads beyond the kept ones run one task each and end; the count is raised before each
      // starts, so that the wait below includes it.
      if (started == threads_.size()) {
        while (started < workers) {
          ++remaining_;
          const std::size_t index = started;
          if (!start([this, index] { run_extra_task(index); }, extra)) {
            --remaining_;
            break;
          }
          ++started;
        }
      }
    }
    wake_.notify_all();
    if (started == 0) {  // no thread could be started: this one does the work first
      std::unique_lock lock(mutex_);
      ++remaining_;
      lock.unlock();
      run_task(0);
      started = 1;
    }
    try {
      beside();
    } catch (...) {
      failure = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return remaining_ == 0; });
    task_ = nullptr;
    if (!failure) failure = failure_;
    extra_released_ = true;
    lock.unlock();
    release_.notify_all();
    for (std::thread& t : extra) t.join();
    if (failure) std::rethrow_exception(failure);
    return started;
  }

 private:
  static std::size_t kept_limit() { return std::max(1u, std::thread::hardware_concurrency()); }

  // Starts a thread running `body` into `threads`; false when the system refuses one.
  template <class Body>
  static bool start(Body body, std::vector<std::thread>& threads) {
    try {
      threads.emplace_back(std::move(body));
      return true;
    } catch (const std::system_error&) {
      return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Task `index` of the current batch, its exception kept for the caller (call without mutex_).
  void run_task(std::size_t index) {
    std::exception_ptr failure;
    try {
      (*task_)(index);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard lock(mutex_);
    if (failure && !failure_) failure_ = failure;
    if (--remaining_ == 0) done_.notify_one();
  }

  // A thread of this batch only: it ends once the batch is over, not when its task returns,
  // since what the task leaves in the thread's own storage is read until then.
  void run_extra_task(std::size_t index) {
    run_task(index);
    std::unique_lock lock(mutex_);
    release_.wait(lock, [this] { return extra_released_; });
  }

  // Kept thread `index` (from 0) runs task `index` of each batch that has one for it.
  void serve(std::size_t index) {
    std::size_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (index >= wanted_) continue;  // this batch needs fewer threads
      lock.unlock();
      run_task(index);
      lock.lock();
    }
  }

  std::mutex batch_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::condition_variable release_;
  bool extra_released_ = false;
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

std::size_t run_beside_workers(std::size_t workers, const std::function<void(std::size_t)>& task,
                               const std::function<void()>& beside) {
  return this_process_pool().run(std::clamp<std::size_t>(workers, 1, MAX_WORKERS), task, beside);
}

std::size_t kept_worker_threads() {
  return this_process_pool().kept();
}

}  // namespace morvexcalc::python
