// 200: centre the detector's descriptors and project them onto the PCA components.

#include "algorithms/keypoints_detector/itq_encoding_launchers.h"
#include "algorithms/keypoints_detector/kernels/itq_encoding_bodies.h"

namespace halvestra::algorithms::itq_encoding {

namespace {

__global__ void itq_center_project_kernel(const float* __restrict__ descriptors, const float* __restrict__ mean,
                                          const float* __restrict__ components, float* __restrict__ projected,
                                          std::int32_t rows, std::int32_t d, std::int32_t k) {
  const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < static_cast<std::int64_t>(rows) * k) {
    projected[i] = itqCenterProjectAt(descriptors, mean, components, i, d, k);
  }
}

}  // namespace

void launchItqCenterProject(const float* descriptors, const float* mean, const float* components, float* projected,
                            std::int32_t rows, std::int32_t d, std::int32_t k) {
  if (rows <= 0 || d <= 0) {
    return;
  }
  const auto blocks = static_cast<unsigned>(itqCenterProjectBlocks(rows, d, k));
  itq_center_project_kernel<<<blocks, kItqEncodingBlock>>>(descriptors, mean, components, projected, rows, d, k);
}

}  // namespace halvestra::algorithms::itq_encoding
