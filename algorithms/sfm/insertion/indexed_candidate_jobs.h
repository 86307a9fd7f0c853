#pragma once

// Indexed jobs on plain threads started per call: runs job(i) once for every i in [0, job_count) on
// min(worker_budget, job_count) threads that take the next index from one shared atomic counter. Camera
// insertion fans its candidate phases out through it; the caller makes results independent of thread
// timing by letting job i write only the slot of index i.
//
//   std::vector<CameraInsertionEvidence> evidence(candidates.size());
//   runIndexedCandidateJobs(candidates.size(), threads, [&](std::uint64_t i) { evidence[i] = build(i); });
//
// With one worker the jobs run on the calling thread in index order and a failure leaves at once. With
// more, a failure does not stop the other jobs: the first failure caught is rethrown after every thread
// has been joined. A worker_budget of 0 raises RuntimeAssertError even with no jobs.

#include <cstdint>
#include <functional>

namespace halvestra::algorithms::sfm {

void runIndexedCandidateJobs(std::uint64_t job_count, std::uint64_t worker_budget,
                             const std::function<void(std::uint64_t)>& job);

}  // namespace halvestra::algorithms::sfm
