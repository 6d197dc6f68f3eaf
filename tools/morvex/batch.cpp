#include "batch.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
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
    auto lib = std::make_unique<morvex::Library>();
    for (size_t i = next++; i < inputs.size(); i = next++) {
      *lib = morvex::Library{};
      FileResult result;
      try {
        result = job(inputs[i], *lib);
      } catch (const std::exception& e) {
        result.file = inputs[i];
        result.error = inputs[i] + ": " + e.what();
      }
      std::lock_guard<std::mutex> lock(mutex);
      results[i] = std::move(result);
      ++done;
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work);
  if (progress_bar) {
    std::unique_lock<std::mutex> lock(mutex);
    while (done < inputs.size()) {
      draw_bar(done, inputs.size());
      changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    draw_bar(done, inputs.size());
    std::fprintf(stderr, "\r%*s\r", 60, "");
  }
  for (std::thread& t : pool) t.join();
  return results;
}

}  // namespace morvex::tool
