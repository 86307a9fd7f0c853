#pragma once

// Launchers of the detector-side ITQ encoding kernels, one per unit (200_itq_center_project.cu,
// 210_itq_rotate.cu, 220_itq_pack_binary.cu): 256 threads a block on the default stream of the calling
// thread's current device, the grids of itq_encoding_bodies.h, nothing launched when a guard holds.
// They report nothing; the launch status is left for the caller's next check or synchronisation.
// Pointers are device addresses.

#include <cstdint>

namespace halvestra::algorithms::itq_encoding {

void launchItqCenterProject(const float* descriptors, const float* mean, const float* components, float* projected,
                            std::int32_t rows, std::int32_t d, std::int32_t k);
// The block count is passed on to the kernel, which does not need it.
void launchItqRotate(const float* projected, const float* rotation, float* rotated, std::int32_t rows, std::int32_t k,
                     std::int32_t bd, std::int32_t blocks);
void launchItqPackBinary(const float* rotated, std::uint8_t* packed, std::int32_t rows, std::int32_t bits);

}  // namespace halvestra::algorithms::itq_encoding
