#include "base/parallel/parallel_for.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace halvestra::base::parallel {

std::size_t parallelForThreadCount(std::size_t count, std::size_t grain) {
  const std::size_t hardware = std::max<std::size_t>(1U, std::thread::hardware_concurrency());
  const std::size_t chunks = std::max<std::size_t>(1U, count / std::max<std::size_t>(grain, 1U));
  return std::min(hardware, chunks);
}

void parallelForChunks(std::size_t count, std::size_t grain,
                       const std::function<void(std::size_t begin, std::size_t end)>& body) {
  if (count == 0U) {
    return;
  }
  const std::size_t threads = parallelForThreadCount(count, grain);
  if (threads == 1U) {
    body(0, count);
    return;
  }
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto run_chunk = [&](std::size_t chunk) {
    const std::size_t begin = count * chunk / threads;
    const std::size_t end = count * (chunk + 1U) / threads;
    try {
      body(begin, end);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) {
        failure = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads - 1U);
    for (std::size_t chunk = 1; chunk < threads; ++chunk) {
      workers.emplace_back(run_chunk, chunk);
    }
    run_chunk(0);
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace halvestra::base::parallel
