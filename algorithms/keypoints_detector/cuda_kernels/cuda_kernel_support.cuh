#pragma once

// What every CUDA SIFT kernel unit shares: the grid-stride loop and the launch with a shape of
// cuda_sift_launch_geometry.h on the default stream.

#include <cstdint>

#include "algorithms/keypoints_detector/cuda_sift_launch_geometry.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

// Calls body(i) for the elements i < count this thread covers in a grid-stride loop.
template <class Body>
__device__ inline void forEachGridElement(std::int64_t count, Body body) {
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  for (std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < count; i += stride) {
    body(i);
  }
}

// Launches kernel with the shape, or nothing when the shape says so. Errors are left to the next
// synchronisation.
template <class... Params, class... Args>
void launchWithShape(const LaunchShape& shape, void (*kernel)(Params...), Args... args) {
  if (!shape.launched) {
    return;
  }
  kernel<<<shape.grid, shape.block, static_cast<unsigned>(shape.dynamic_shared_bytes)>>>(args...);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
