// 095: the order-preserving scatter; a kept slot goes to its tile's offset plus its rank in the tile.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_kernels/stable_tile_scan.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

template <bool kRefined>
__global__ void stable_compact_scatter(const std::uint8_t* __restrict__ flags,
                                       const RefinedRecord* __restrict__ records,
                                       const int* __restrict__ tile_offsets, Candidate* __restrict__ candidates_out,
                                       RefinedRecord* __restrict__ records_out, StableCompactParameters params) {
  __shared__ std::uint32_t scan[kernels::kStableTileLanes];
  const StableCompactParameters variant = stableVariantParameters<kRefined>(params);
  const int slot = static_cast<int>(blockIdx.x) * kernels::kStableTileLanes + static_cast<int>(threadIdx.x);
  scanStableTile(flags, records, variant, slot, scan);
  if (kernels::stableSlotKept(flags, records, variant, slot) != 0U) {
    kernels::stableScatterSlot(flags, records, variant, slot, tile_offsets[blockIdx.x], scan[threadIdx.x],
                               candidates_out, records_out);
  }
}

}  // namespace

void launchStableCompactScatter(const std::uint8_t* flags, const RefinedRecord* records, const int* tile_offsets,
                                Candidate* candidates_out, RefinedRecord* records_out,
                                const StableCompactParameters& params) {
  const LaunchShape shape = stableTileShape(params.count);
  if (params.input != kernel_contract::Input::Flags) {
    launchWithShape(shape, stable_compact_scatter<true>, flags, records, tile_offsets, candidates_out, records_out,
                    params);
  } else {
    launchWithShape(shape, stable_compact_scatter<false>, flags, records, tile_offsets, candidates_out, records_out,
                    params);
  }
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
