// 190: float descriptors to IEEE half precision, nearest with ties to even.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

__global__ void pack_descriptors_fp16_kernel(const float* __restrict__ descriptors, std::uint16_t* __restrict__ packed,
                                             int element_count) {
  const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < element_count) {
    packed[i] = kernels::packHalfNearestEven(descriptors[i]);
  }
}

}  // namespace

void launchPackDescriptorsFp16(const float* descriptors, std::uint16_t* packed, int count, int dimension) {
  launchWithShape(packShape(count, dimension), pack_descriptors_fp16_kernel, descriptors, packed, count * dimension);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
