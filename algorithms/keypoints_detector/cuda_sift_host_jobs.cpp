#include "algorithms/keypoints_detector/cuda_sift_host_jobs.h"

#include <algorithm>
#include <cmath>

#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

void SiftHostJobArrays::resize(std::size_t capacity) {
  x.assign(capacity, 0.0F);
  y.assign(capacity, 0.0F);
  sigma.assign(capacity, 0.0F);
  angle.assign(capacity, 0.0F);
  response.assign(capacity, 0.0F);
  batch.assign(capacity, 0);
  priority.assign(capacity, 0U);
  count = 0;
}

SiftJobSlots SiftHostJobArrays::stage(std::size_t slots) {
  const std::size_t capacity = this->capacity();
  RASSERT(count <= capacity && slots <= capacity - count, 0x6b2f0e8d4a93c157ULL, "n_jobs", count, "batch_job_slots",
          slots, "capacity", capacity);
  return SiftJobSlots{x.data() + count, y.data() + count, sigma.data() + count, angle.data() + count,
                      response.data() + count, slots};
}

void SiftHostJobArrays::commit(std::span<const std::uint32_t> orientation_counts, std::int32_t batch_key) {
  const std::size_t slots = 4U * orientation_counts.size();
  RASSERT(count <= capacity() && slots <= capacity() - count, 0x2d9c4e71b08a5f36ULL, "n_jobs", count,
          "batch_job_slots", slots, "capacity", capacity());
  std::size_t kept = 0;
  for (std::size_t member = 0; member < orientation_counts.size(); ++member) {
    const std::uint32_t orientations =
        std::min<std::uint32_t>(orientation_counts[member], static_cast<std::uint32_t>(kernels::kMaximumOrientations));
    for (std::uint32_t slot = 0; slot < orientations; ++slot) {
      const std::size_t from = count + 4U * member + slot;
      const std::size_t to = count + kept;
      x[to] = x[from];
      y[to] = y[from];
      sigma[to] = sigma[from];
      angle[to] = angle[from];
      response[to] = response[from];
      batch[to] = batch_key;
      ++kept;
    }
  }
  count += kept;
}

float SiftHostJobArrays::octaveScale(std::size_t row) const {
  return std::pow(2.0F, static_cast<float>(batch[row] / 256));
}

void SiftHostJobArrays::dropIgnored(const SiftDetectionRegion& region) {
  if (region.ignored == nullptr) {
    return;
  }
  RASSERT(count <= x.size() && count <= y.size() && count <= sigma.size() && count <= angle.size() &&
              count <= response.size() && count <= batch.size(),
          0x41e7a09d6c3b2f85ULL, count, x.size());
  std::size_t kept = 0;
  for (std::size_t row = 0; row < count; ++row) {
    const float s = octaveScale(row);
    if (!region.allows(s * x[row], s * y[row])) {
      continue;
    }
    x[kept] = x[row];
    y[kept] = y[row];
    sigma[kept] = sigma[row];
    angle[kept] = angle[row];
    response[kept] = response[row];
    batch[kept] = batch[row];
    ++kept;
  }
  count = kept;
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
