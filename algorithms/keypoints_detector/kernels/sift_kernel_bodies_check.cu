// Build-time check that every shared kernel body compiles for the device: one trivial kernel per body,
// built for the CUDA targets of the tree. Nothing here is linked or launched.

#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"
#include "algorithms/keypoints_detector/kernels/sift_extrema_bodies.h"
#include "algorithms/keypoints_detector/kernels/sift_scale_space_bodies.h"

namespace halvestra::algorithms::keypoints_detector::kernels {

__global__ void siftScaleSpaceBodiesCheck(const std::uint8_t* bytes, const float* src, const float* weights, float* dst) {
  const int x = static_cast<int>(threadIdx.x);
  dst[0] = grayU8ToF32At(bytes, x, 0, 32);
  dst[1] = gaussianBlurHorizontalAt(src, weights, 1, x, 0, 32, 128);
  dst[2] = gaussianBlurVerticalAt(src, weights, 1, x, 0, 32, 128);
  dst[3] = downsampleOctaveBaseAt(src, x, 0, 128);
  dst[4] = dogAt(src, src + 1, x, 0, 128);
}

__global__ void siftExtremaBodiesCheck(GaussianOctaveLevels levels, const std::uint8_t* flags, const RefinedKeypointRecord* records,
                             StableCompactParameters params, PackedCandidate* candidates, RefinedKeypointRecord* out,
                             std::uint8_t* flag_out) {
  __shared__ std::uint32_t scan[kStableTileLanes];
  const int lane = static_cast<int>(threadIdx.x);
  flag_out[lane] = extremumFlagAt(levels.level[0], levels.level[1], levels.level[2], 0.0F, lane, 1, 32, 32, 128);
  scan[lane] = stableSlotKept(flags, records, params, lane);
  __syncthreads();
  for (int distance = 1; distance < kStableTileLanes; distance *= 2) {
    const std::uint32_t partner = stableScanPartner(scan, lane, distance);
    __syncthreads();
    scan[lane] += partner;
    __syncthreads();
  }
  if (stableSlotKept(flags, records, params, lane) != 0U) {
    stableScatterSlot(flags, records, params, lane, 0, scan[lane], candidates, out);
  }
  if (refinedRecordKept(records[lane], params.height)) {
    out[refinedRecordRow(records[lane])] = refineCandidate(levels, candidates[lane], 32, 32, 2, 1.0F, 2.0F, 20.0F, 0.0F);
  }
}

__global__ void siftDescriptorBodiesCheck(const float* image, float* magnitude, float* angle, const float* rows,
                                float* histogram, std::uint64_t* keys, std::uint16_t* packed) {
  const int lane = static_cast<int>(threadIdx.x);
  gradientAt(image, lane, 0, 32, 32, magnitude + lane, angle + lane);
  const OrientationWindow window = orientationWindow(rows, 1.0F, 32, 32, SiftKernelFlavor::Cuda);
  const OrientationContribution c = orientationContribution(window, magnitude, angle, 32, lane, SiftKernelFlavor::Cuda);
  addOrientationContribution(c, histogram);
  addOrientationContributionToLane(c, histogram, lane);
  histogram[0] = reduceLaneColumns(histogram, 0);
  orientationPeaks(histogram, histogram + 36, SiftKernelFlavor::Vulkan);
  keys[lane] = scoreOrientedJob(rows, 0.5F, 32, 32).sort_key;
  const DescriptorWindow w = descriptorWindow(rows[0], rows[1], rows[2], 0.5F, 32, 32, SiftKernelFlavor::Cuda);
  const DescriptorContribution d = descriptorContributions(w, magnitude, angle, 32, 32, lane);
  addDescriptorContribution(d, histogram);
  addDescriptorContributionToLane(d, histogram, lane);
  normalizeDescriptor(histogram, true, SiftKernelFlavor::Cuda);
  packed[lane] = packHalfNearestEven(histogram[lane]) ^ packHalfTowardZeroTies(histogram[lane]);
}

}  // namespace halvestra::algorithms::keypoints_detector::kernels
