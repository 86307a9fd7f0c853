#include "algorithms/sfm/core/indexed_parallel_jobs.h"

namespace halvestra::algorithms::sfm::indexed_jobs_detail {

void rethrowLowestJobFailure(const std::vector<JobFailureSlot>& slots) {
  const JobFailureSlot* lowest = nullptr;
  for (const JobFailureSlot& slot : slots) {
    if (lowest == nullptr || slot.first_failed_job < lowest->first_failed_job) {
      lowest = &slot;
    }
  }
  if (lowest != nullptr && lowest->failure) {
    std::rethrow_exception(lowest->failure);
  }
}

}  // namespace halvestra::algorithms::sfm::indexed_jobs_detail
