#include "batch.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace morvex::tool {

namespace {

void draw_bar(size_t done, size_t total) {
  constexpr size_t width = 40;
  const size_t filled = total == 0 ? width : done * width / total;
  std::string bar(filled, '#');
  bar.resize(width, '.');
  std::fprintf(stderr, "\r[%s] %zu/%zu files", bar.c_str(), done, total);
  std::fflush(stderr);
}

}  // namespace

std::vector<FileResult> run_batch(const std::vector<std::string>& inputs, unsigned workers,
                                  bool progress_bar, const Job& job) {
  std::vector<FileResult> results(inputs.size());
  if (inputs.empty()) return results;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  if (workers > inputs.size()) workers = static_cast<unsigned>(inputs.size());

  std::atomic<size_t> next{0};
  size_t done = 0;
  std::mutex mutex;
  std::condition_variable changed;
  auto work = [&] {
    std::unique_ptr<morvex::Library> lib;
    try {
      lib = std::make_unique<morvex::Library>();
    } catch (const std::bad_alloc&) {
      return;  // this worker takes nothing; the others, or the caller, do the work
    }
    for (size_t i = next++; i < inputs.size(); i = next++) {
      *lib = morvex::Library{};
      FileResult result;
      try {
        result = job(inputs[i], *lib);
      } catch (const std::exception& e) {
        result.file = inputs[i];
        result.error = inputs[i] + ": " + e.what();
      } catch (...) {
        result.file = inputs[i];
        result.error = inputs[i] + ": failed with an unknown error";
      }
      std::lock_guard<std::mutex> lock(mutex);
      results[i] = std::move(result);
      ++done;
      changed.notify_all();
    }
  };
  // A system short of threads or memory starts fewer workers; with none, this thread works.
  std::vector<std::thread> pool;
  try {
    pool.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work);
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "morvex: warning: started %zu of %u worker threads (%s); going on with %s\n",
                 pool.size(), workers, e.what(), pool.empty() ? "this one" : "those");
  }
  if (progress_bar && !pool.empty()) {
    std::unique_lock<std::mutex> lock(mutex);
    while (done < inputs.size()) {
      draw_bar(done, inputs.size());
      changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    draw_bar(done, inputs.size());
    std::fprintf(stderr, "\r%*s\r", 60, "");
  }
  for (std::thread& t : pool) t.join();
  // Whatever no worker took (none started, or none had memory for its library).
  if (next < inputs.size()) {
    work();
    if (next < inputs.size()) throw std::bad_alloc();
  }
  return results;
}

}  // namespace morvex::tool
