#pragma once

// The block scan of the stable tile kernels: one block of 256 lanes per tile, each lane one slot; an
// inclusive Hillis-Steele scan of the kept flags in shared memory, with the phases of the shared bodies.

#include "algorithms/keypoints_detector/kernels/sift_extrema_bodies.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

// The parameters with the input kind the kernel variant was built for.
template <bool kRefined>
__device__ inline kernels::StableCompactParameters stableVariantParameters(kernels::StableCompactParameters params) {
  params.input = kRefined ? kernels::Input::Refined : kernels::Input::Flags;
  return params;
}

// Leaves the inclusive scan of the block's tile in scan; every lane of the block must call it.
__device__ inline void scanStableTile(const std::uint8_t* flags, const RefinedRecord* records,
                                      const kernels::StableCompactParameters& params, int slot, std::uint32_t* scan) {
  const int lane = static_cast<int>(threadIdx.x);
  scan[lane] = kernels::stableSlotKept(flags, records, params, slot);
  __syncthreads();
  for (int distance = 1; distance < kernels::kStableTileLanes; distance *= 2) {
    const std::uint32_t partner = kernels::stableScanPartner(scan, lane, distance);
    __syncthreads();
    scan[lane] += partner;
    __syncthreads();
  }
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
