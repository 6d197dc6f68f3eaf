#include "batch.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

namespace morvex::tool {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto BAR_PERIOD = std::chrono::milliseconds(100);
// The calling thread takes the results that are ready at least this often. A worker wakes it
// sooner only when an eighth of the window (8 results a worker) waits or the last result is in:
// a wake-up per result would cost each hand-off a system call and a switch, as much as a small
// file's work.
constexpr auto HANDOFF_PERIOD = std::chrono::milliseconds(1);

// Drawn and erased by the calling thread only, so it never tears a line of the results: the
// line is erased before results are delivered and drawn again at most every BAR_PERIOD.
class ProgressBar {
 public:
  ProgressBar(bool on, size_t total) : on_(on), total_(total) {}
  void show(size_t done, bool now = false) {
    if (!on_) return;
    const auto time = Clock::now();
    if (!now && shown_ && time - drawn_ < BAR_PERIOD) return;
    constexpr size_t width = 40;
    const size_t filled = total_ == 0 ? width : done * width / total_;
    std::string bar(filled, '#');
    bar.resize(width, '.');
    std::fprintf(stderr, "\r[%s] %zu/%zu files", bar.c_str(), done, total_);
    std::fflush(stderr);
    shown_ = true;
    drawn_ = time;
  }
  void hide() {
    if (!shown_) return;
    std::fprintf(stderr, "\r%*s\r", 60, "");
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  bool on_;
  size_t total_;
  bool shown_ = false;
  Clock::time_point drawn_{};
};

// Back to the state of a fresh instance: every channel and all state 0, written in place (an
// assignment from a temporary would zero the temporary and then copy it).
void reset(morvex::Library& lib) noexcept {
  static_assert(std::is_trivially_destructible_v<morvex::Library>);
  std::construct_at(&lib);
}

// Inputs from first on, one after the other on this thread.
void run_here(size_t first, size_t count, size_t window, ProgressBar& bar,
              const std::function<void(size_t, size_t, morvex::Library&)>& produce,
              const std::function<void(size_t, size_t)>& deliver) {
  auto lib = std::make_unique<morvex::Library>();  // a fresh instance: no reset for the first
  for (size_t i = first; i < count; ++i) {
    if (i > first) reset(*lib);
    produce(i, i % window, *lib);
    bar.hide();
    deliver(i, i % window);
    bar.show(i + 1, i + 1 == count);
  }
}

}  // namespace

FileResult run_job(const Job& job, const std::string& input, morvex::Library& lib) {
  try {
    return job(input, lib);
  } catch (const std::exception& e) {
    FileResult result;
    result.file = input;
    result.error = input + ": " + e.what();
    return result;
  } catch (...) {
    FileResult result;
    result.file = input;
    result.error = input + ": failed with an unknown error";
    return result;
  }
}

unsigned batch_workers(size_t count, unsigned requested) {
  unsigned workers = requested == 0 ? std::max(1u, std::thread::hardware_concurrency()) : requested;
  if (workers > count) workers = static_cast<unsigned>(std::max<size_t>(count, 1));
  return workers;
}

void run_ordered(size_t count, unsigned workers, size_t window, bool progress_bar,
                 const std::function<void(size_t, size_t, morvex::Library&)>& produce,
                 const std::function<void(size_t, size_t)>& deliver) {
  if (count == 0) return;
  ProgressBar bar(progress_bar, count);
  if (workers <= 1) {
    bar.show(0, true);
    run_here(0, count, window, bar, produce, deliver);
    bar.hide();
    return;
  }

  // Input i may start once i < delivered + window, so its slot's last result has been taken.
  std::mutex mutex;
  std::condition_variable room;   // workers wait here for the window to move
  std::condition_variable ready;  // the calling thread waits here for the next result
  size_t next = 0;                // the next input to start
  size_t delivered = 0;           // inputs before it are delivered
  size_t done = 0;                // results produced, for the bar
  std::vector<bool> filled(window, false);
  unsigned running = 0;  // workers that may still produce
  unsigned waiting = 0;  // workers waiting for room in the window
  bool taking = true;    // the calling thread is taking results, not waiting for them
  bool stop = false;
  std::exception_ptr failure;

  // The workers' libraries in one block, given back once they have ended: one mapping for all,
  // where one each would be mapped and unmapped by threads that run beside the others (an
  // unmapping interrupts every processor that runs one of them). Each worker makes its own
  // in it, so the pages are first touched in parallel. Without memory for the block, each
  // worker allocates its own.
  const std::unique_ptr<std::byte[]> block(
      new (std::nothrow) std::byte[size_t{workers} * sizeof(morvex::Library)]);
  auto work = [&](unsigned w) {
    std::unique_ptr<morvex::Library> own;
    morvex::Library* lib = nullptr;
    if (block) {
      lib = std::construct_at(
          reinterpret_cast<morvex::Library*>(block.get() + size_t{w} * sizeof(morvex::Library)));
    } else {
      try {
        own = std::make_unique<morvex::Library>();
        lib = own.get();
      } catch (const std::bad_alloc&) {
        // This worker takes nothing; the others, or the calling thread, do the work.
      }
    }
    bool fresh = true;
    std::unique_lock<std::mutex> lock(mutex);
    while (lib) {
      ++waiting;
      room.wait(lock, [&] { return stop || next >= count || next < delivered + window; });
      --waiting;
      if (stop || next >= count) break;
      const size_t i = next++;
      lock.unlock();
      try {
        if (!fresh) reset(*lib);
        fresh = false;
        produce(i, i % window, *lib);
      } catch (...) {
        lock.lock();
        if (!failure) failure = std::current_exception();
        stop = true;
        room.notify_all();
        break;
      }
      lock.lock();
      filled[i % window] = true;
      ++done;
      if (!taking && (done == count || done - delivered >= std::max<size_t>(window / 8, 1)))
        ready.notify_one();
    }
    --running;
    ready.notify_one();
  };

  // A system short of threads or memory starts fewer workers; with none, this thread works.
  std::vector<std::thread> pool;
  try {
    pool.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++running;
      }
      try {
        pool.emplace_back(work, w);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        throw;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "morvex: warning: started %zu of %u worker threads (%s); going on with %s\n",
                 pool.size(), workers, e.what(), pool.empty() ? "this one" : "those");
  }

  auto end_workers = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    room.notify_all();
    for (std::thread& t : pool) t.join();
  };
  try {
    std::unique_lock<std::mutex> lock(mutex);
    bar.show(done, true);
    while (delivered < count && !failure) {
      const size_t slot = delivered % window;
      if (filled[slot]) {
        filled[slot] = false;
        const size_t i = delivered;
        lock.unlock();
        bar.hide();
        deliver(i, slot);
        lock.lock();
        ++delivered;
        if (waiting > 0) room.notify_all();
        bar.show(done);
        continue;
      }
      if (running == 0) break;  // what is left was never started: no worker is left to run it
      taking = false;
      ready.wait_for(lock, HANDOFF_PERIOD);
      taking = true;
      bar.show(done);
    }
  } catch (...) {
    bar.hide();
    end_workers();
    throw;
  }
  end_workers();
  if (failure) {
    bar.hide();
    std::rethrow_exception(failure);
  }
  // Whatever no worker took (none started, or none had memory for its library).
  if (delivered < count) run_here(delivered, count, window, bar, produce, deliver);
  bar.show(count, true);
  bar.hide();
}

}  // namespace morvex::tool
