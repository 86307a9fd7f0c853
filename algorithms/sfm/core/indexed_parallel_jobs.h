#pragma once

// Bounded indexed parallel jobs on OpenMP threads. Every job index 0 .. job_count - 1 runs exactly once,
// on a thread team of at most maximum_workers threads; a failing job never stops the others, and the
// exception that reaches the caller is the one of the lowest failing job index, whichever thread threw
// first. Callers make their results independent of scheduling by letting job i write only result slot
// i and combining the slots afterwards in index order.
//
//   std::vector<double> partial(workers);
//   runBoundedIndexedOpenMpJobs(workers, workers, [&](std::uint64_t i) { partial[i] = sumOfRange(i); });
//   double total = 0.0;
//   for (const double value : partial) total += value;   // slot order, whatever the team did
//
// The calling thread is thread 0 of the team. With one requested worker everything runs on the calling
// thread in increasing index order. The returned team size can be below the request when the OpenMP
// runtime grants fewer threads (OMP_THREAD_LIMIT, an enclosing parallel region); every index still runs.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <vector>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace indexed_jobs_detail {

// The first failure of one team thread: all bits set in first_failed_job means none.
struct JobFailureSlot {
  std::uint64_t first_failed_job = std::numeric_limits<std::uint64_t>::max();
  std::exception_ptr failure;
};

// Rethrows the failure of the slot with the smallest first_failed_job (the lower slot on a tie), when
// that slot holds one; returns otherwise.
void rethrowLowestJobFailure(const std::vector<JobFailureSlot>& slots);

}  // namespace indexed_jobs_detail

// Runs job(i) for every i in [0, job_count) on at most maximum_workers OpenMP threads and returns the
// size of the thread team that ran them (1 when job_count is 0 or the calling thread ran alone).
// maximum_workers < 1 or job_count >= 2^63 raise RuntimeAssertError before any job runs.
template <class Job>
std::int32_t runBoundedIndexedOpenMpJobs(std::uint64_t job_count, std::int32_t maximum_workers, Job&& job) {
  // The failure text is part of the runner's contract, down to the blank after the opening parenthesis.
  // clang-format off
  RASSERT(maximum_workers >= 1 && job_count <= static_cast<std::size_t>(
              std::numeric_limits<std::int64_t>::max()),
          0x5b0e3c9a71d24f86ULL, maximum_workers, job_count);
  // clang-format on
  if (job_count == 0U) {
    return 1;
  }
  const auto workers = static_cast<std::int32_t>(
      std::max<std::uint64_t>(1U, std::min<std::uint64_t>(job_count, static_cast<std::uint64_t>(maximum_workers))));
  std::vector<indexed_jobs_detail::JobFailureSlot> slots(static_cast<std::size_t>(workers));
  std::int32_t team_size = 1;
  const auto count = static_cast<std::int64_t>(job_count);
#pragma omp parallel num_threads(workers) if (workers > 1) default(none) shared(slots, team_size, count, job)
  {
    const auto thread = static_cast<std::size_t>(omp_get_thread_num());
#pragma omp single
    team_size = static_cast<std::int32_t>(omp_get_num_threads());
    // The single construct ends with a barrier: team_size is written before any job runs.
#pragma omp for schedule(static)
    for (std::int64_t index = 0; index < count; ++index) {
      try {
        job(static_cast<std::uint64_t>(index));
      } catch (...) {
        indexed_jobs_detail::JobFailureSlot& slot = slots[thread];
        if (static_cast<std::uint64_t>(index) < slot.first_failed_job) {
          slot.first_failed_job = static_cast<std::uint64_t>(index);
          slot.failure = std::current_exception();
        }
      }
    }
  }
  indexed_jobs_detail::rethrowLowestJobFailure(slots);
  return team_size;
}

}  // namespace halvestra::algorithms::sfm
