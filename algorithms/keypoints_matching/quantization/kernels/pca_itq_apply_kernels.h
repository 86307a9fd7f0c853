#pragma once

// The CUDA kernel launchers of the GPU apply (pca_itq_apply_kernels.cu): the current device's default
// stream, 256 threads a block, no dynamic shared memory. A launcher whose guard fails launches
// nothing; the launch status is left for the caller to read.

#include <cstdint>

namespace halvestra::algorithms::detail {

// center_project_kernel over rows * k outputs; nothing when rows, d or k <= 0.
void launchCenterProject(const float* descriptors, const float* mean, const float* components_t, float* projected,
                         std::int32_t rows, std::int32_t d, std::int32_t k);
// rotate_kernel over rows * k outputs; nothing when rows or k <= 0.
void launchRotate(const float* projected, const float* rotation, float* rotated, std::int32_t rows, std::int32_t k);
// pack_binary_kernel over rows; nothing when rows or count <= 0.
void launchPackBinary(const float* rotated, std::int32_t rows, std::int32_t in_stride, std::int32_t bit_offset,
                      std::int32_t count, std::int32_t out_stride, std::uint8_t* packed);

}  // namespace halvestra::algorithms::detail
