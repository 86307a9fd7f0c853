// 085: kept slots per tile of 256, for the order-preserving compaction.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_kernels/stable_tile_scan.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

template <bool kRefined>
__global__ void stable_tile_counts(const std::uint8_t* __restrict__ flags, const RefinedRecord* __restrict__ records,
                                   int* __restrict__ tile_counts, StableCompactParameters params) {
  __shared__ std::uint32_t scan[kernels::kStableTileLanes];
  const StableCompactParameters variant = stableVariantParameters<kRefined>(params);
  scanStableTile(flags, records, variant, static_cast<int>(blockIdx.x) * kernels::kStableTileLanes + threadIdx.x,
                 scan);
  if (threadIdx.x == 0) {
    tile_counts[blockIdx.x] = static_cast<int>(scan[kernels::kStableTileLanes - 1]);
  }
}

}  // namespace

void launchStableTileCounts(const std::uint8_t* flags, const RefinedRecord* records, int* tile_counts,
                            const StableCompactParameters& params) {
  const LaunchShape shape = stableTileShape(params.count);
  if (params.input != kernel_contract::Input::Flags) {
    launchWithShape(shape, stable_tile_counts<true>, flags, records, tile_counts, params);
  } else {
    launchWithShape(shape, stable_tile_counts<false>, flags, records, tile_counts, params);
  }
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
