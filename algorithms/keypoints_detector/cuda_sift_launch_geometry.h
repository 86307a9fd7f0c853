#pragma once

// Launch geometry of the CUDA SIFT kernels: for each launcher, whether it launches at all (its guard)
// and with how many blocks, threads per block and bytes of dynamic shared memory. The launchers of
// cuda_kernels/ launch with exactly these shapes, and the emulated device of the tests records them.
//
// Grid-stride kernels get a capped grid of min(ceil(n / 256), 128) blocks of 256 threads, so one thread
// covers many elements; the stable tile kernels need one 256-thread block per tile of 256 slots; the
// refinement, orientation, descriptor and packing kernels run one thread or one block per item and are
// never capped. Plain host code, also compiled by nvcc.

#include <cstdint>

#include "algorithms/keypoints_detector/sift_execution_policy.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

struct LaunchShape {
  // False when the launcher's guard holds and nothing is launched.
  bool launched = false;
  // Blocks of the grid (one dimension).
  std::int32_t grid = 0;
  // Threads per block.
  std::int32_t block = 0;
  // Bytes of dynamic shared memory per block.
  std::int32_t dynamic_shared_bytes = 0;

  friend constexpr bool operator==(const LaunchShape&, const LaunchShape&) = default;
};

// Threads per block of the grid-stride kernels and their largest grid.
inline constexpr std::int32_t kGridStrideBlock = 256;
inline constexpr std::int32_t kGridStrideMaximumBlocks = 128;
// Threads per block of the refinement, orientation and job kernels.
inline constexpr std::int32_t kItemBlock = 128;
// Largest grid of the job kernel.
inline constexpr std::int32_t kJobMaximumBlocks = 256;
// Threads per block of the legacy (shared-atomic) descriptor kernel.
inline constexpr std::int32_t kLegacyDescriptorBlock = 256;
// Bytes of the orientation kernel's dynamic histogram: 36 floats, or 36 x 32 lane columns.
inline constexpr std::int32_t kOrientationSharedBytes = 36 * 4;
inline constexpr std::int32_t kLanePrivateOrientationSharedBytes = 36 * 32 * 4;

constexpr LaunchShape noLaunch() { return LaunchShape{}; }

// min(ceil(n / 256), 128) blocks of 256 threads.
constexpr LaunchShape cappedGridShape(std::int64_t n) {
  const std::int64_t blocks = (n + kGridStrideBlock - 1) / kGridStrideBlock;
  return LaunchShape{true, static_cast<std::int32_t>(blocks < kGridStrideMaximumBlocks ? blocks : kGridStrideMaximumBlocks),
                     kGridStrideBlock, 0};
}

// The scale-space, extremum, candidate-row and gradient kernels over a width x height plane.
constexpr LaunchShape planeShape(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) {
    return noLaunch();
  }
  return cappedGridShape(static_cast<std::int64_t>(width) * height);
}

constexpr LaunchShape blurShape(std::int32_t radius, std::int32_t width, std::int32_t height) {
  return radius < 0 ? noLaunch() : planeShape(width, height);
}

// Over the (src_width / 2) x (src_height / 2) output; nothing for a source below 2 x 2.
constexpr LaunchShape downsampleShape(std::int32_t src_width, std::int32_t src_height) {
  if (src_width < 2 || src_height < 2) {
    return noLaunch();
  }
  return cappedGridShape(static_cast<std::int64_t>(src_width / 2) * (src_height / 2));
}

// One block of 256 threads per tile of 256 slots, not capped.
constexpr LaunchShape stableTileShape(std::int32_t count) {
  if (count < 1) {
    return noLaunch();
  }
  return LaunchShape{true, (count - 1) / kGridStrideBlock + 1, kGridStrideBlock, 0};
}

// One thread per candidate, 128 per block.
constexpr LaunchShape refineShape(std::int32_t count) {
  if (count <= 0) {
    return noLaunch();
  }
  return LaunchShape{true, static_cast<std::int32_t>((static_cast<std::int64_t>(count) + kItemBlock - 1) / kItemBlock),
                     kItemBlock, 0};
}

// The refined-row counter and scatter: capped over the records.
constexpr LaunchShape refinedRowsShape(std::int32_t count) {
  return count <= 0 ? noLaunch() : cappedGridShape(count);
}

// One block of 128 threads per keypoint; the histogram lives in dynamic shared memory.
constexpr LaunchShape orientationShape(std::int32_t count, SiftHistogramSchedule schedule) {
  if (count <= 0) {
    return noLaunch();
  }
  return LaunchShape{true, count, kItemBlock,
                     schedule == SiftHistogramSchedule::Repeatable ? kLanePrivateOrientationSharedBytes
                                                                   : kOrientationSharedBytes};
}

// min(ceil(4 count / 128), 256) blocks of 128 threads over the 4 count job slots.
constexpr LaunchShape jobShape(std::int32_t count) {
  if (count <= 0) {
    return noLaunch();
  }
  const std::int64_t blocks = (4 * static_cast<std::int64_t>(count) + kItemBlock - 1) / kItemBlock;
  return LaunchShape{true, static_cast<std::int32_t>(blocks < kJobMaximumBlocks ? blocks : kJobMaximumBlocks),
                     kItemBlock, 0};
}

// One block per job: 128 threads for the lane-private variant, 256 for the shared-atomic one; the
// histograms are static shared arrays.
constexpr LaunchShape descriptorShape(std::int32_t count, SiftHistogramSchedule schedule) {
  if (count <= 0) {
    return noLaunch();
  }
  return LaunchShape{true, count,
                     schedule == SiftHistogramSchedule::Repeatable ? kItemBlock : kLegacyDescriptorBlock, 0};
}

// One thread per element of count x dimension, not capped.
constexpr LaunchShape packShape(std::int32_t count, std::int32_t dimension) {
  if (count < 1 || dimension < 1) {
    return noLaunch();
  }
  const std::int64_t elements = static_cast<std::int64_t>(count) * dimension;
  return LaunchShape{true, static_cast<std::int32_t>((elements + kGridStrideBlock - 1) / kGridStrideBlock),
                     kGridStrideBlock, 0};
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
