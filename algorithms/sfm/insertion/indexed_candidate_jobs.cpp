#include "algorithms/sfm/insertion/indexed_candidate_jobs.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

void runIndexedCandidateJobs(std::uint64_t job_count, std::uint64_t worker_budget,
                             const std::function<void(std::uint64_t)>& job) {
  RASSERT(worker_budget >= 1U, 0x2e6f94c1b8a07d53ULL, job_count, worker_budget);
  if (job_count == 0U) {
    return;
  }
  const std::uint64_t workers = std::min(worker_budget, job_count);
  if (workers == 1U) {
    for (std::uint64_t index = 0; index < job_count; ++index) {
      job(index);
    }
    return;
  }
  std::atomic<std::uint64_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto loop = [&next, job_count, &job, &failure_mutex, &failure]() {
    for (;;) {
      const std::uint64_t index = next.fetch_add(1U);
      if (index >= job_count) {
        return;
      }
      try {
        job(index);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) {
          failure = std::current_exception();
        }
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(workers));
  std::exception_ptr start_failure;
  for (std::uint64_t w = 0; w < workers; ++w) {
    try {
      threads.emplace_back(loop);
    } catch (...) {
      // A thread that cannot start: let the started ones finish every index, then report the error.
      start_failure = std::current_exception();
      break;
    }
  }
  if (threads.empty()) {
    std::rethrow_exception(start_failure);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (start_failure) {
    std::rethrow_exception(start_failure);
  }
}

}  // namespace halvestra::algorithms::sfm
