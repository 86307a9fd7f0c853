#pragma once

// The CUDA runtime behind CudaSiftDevice: cudaMalloc, blocking cudaMemcpy, cudaMemset and
// cudaDeviceSynchronize on the calling thread's current device and its default stream, and the kernel
// launchers of cuda_kernels/. Stateless; the production device of CudaSiftPipeline. Without a CUDA
// driver every call fails with the runtime's own error text.

#include <memory>

#include "algorithms/keypoints_detector/cuda_sift_device.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

// The one runtime device of the process.
std::shared_ptr<CudaSiftDevice> cudaRuntimeSiftDevice();

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
