// The CUDA kernels of the GPU apply: thin grid-stride wrappers around the shared bodies.

#include "algorithms/keypoints_matching/quantization/kernels/pca_itq_apply_bodies.h"
#include "algorithms/keypoints_matching/quantization/kernels/pca_itq_apply_kernels.h"

namespace halvestra::algorithms::detail {

namespace {

constexpr int kThreadsPerBlock = 256;

unsigned int blocksFor(std::int64_t items) {
  return static_cast<unsigned int>((items + kThreadsPerBlock - 1) / kThreadsPerBlock);
}

}  // namespace

__global__ void center_project_kernel(const float* descriptors, const float* mean, const float* components_t,
                                      float* projected, std::int32_t rows, std::int32_t d, std::int32_t k) {
  const std::int64_t total = static_cast<std::int64_t>(rows) * k;
  const std::int64_t step = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  for (std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < total; i += step) {
    projected[i] = quantization_kernels::centerProjectValue(descriptors, mean, components_t, i, d, k);
  }
}

__global__ void rotate_kernel(const float* projected, const float* rotation, float* rotated, std::int32_t rows,
                              std::int32_t k) {
  const std::int64_t total = static_cast<std::int64_t>(rows) * k;
  const std::int64_t step = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  for (std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < total; i += step) {
    rotated[i] = quantization_kernels::rotateValue(projected, rotation, i, k);
  }
}

__global__ void pack_binary_kernel(const float* rotated, std::int32_t rows, std::int32_t in_stride,
                                   std::int32_t bit_offset, std::int32_t count, std::int32_t out_stride,
                                   std::uint8_t* packed) {
  const std::int64_t step = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  for (std::int64_t r = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; r < rows; r += step) {
    quantization_kernels::packBinaryRow(rotated, r, in_stride, bit_offset, count, out_stride, packed);
  }
}

void launchCenterProject(const float* descriptors, const float* mean, const float* components_t, float* projected,
                         std::int32_t rows, std::int32_t d, std::int32_t k) {
  if (rows <= 0 || d <= 0 || k <= 0) {
    return;
  }
  center_project_kernel<<<blocksFor(static_cast<std::int64_t>(rows) * k), kThreadsPerBlock>>>(
      descriptors, mean, components_t, projected, rows, d, k);
}

void launchRotate(const float* projected, const float* rotation, float* rotated, std::int32_t rows, std::int32_t k) {
  if (rows <= 0 || k <= 0) {
    return;
  }
  rotate_kernel<<<blocksFor(static_cast<std::int64_t>(rows) * k), kThreadsPerBlock>>>(projected, rotation, rotated,
                                                                                      rows, k);
}

void launchPackBinary(const float* rotated, std::int32_t rows, std::int32_t in_stride, std::int32_t bit_offset,
                      std::int32_t count, std::int32_t out_stride, std::uint8_t* packed) {
  if (rows <= 0 || count <= 0) {
    return;
  }
  pack_binary_kernel<<<blocksFor(rows), kThreadsPerBlock>>>(rotated, rows, in_stride, bit_offset, count, out_stride,
                                                            packed);
}

}  // namespace halvestra::algorithms::detail
