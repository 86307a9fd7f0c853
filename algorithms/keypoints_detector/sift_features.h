#pragma once

// The records that keypoint detection hands around: the keypoint, its half-precision descriptor, one
// image's features, the detector settings and the counters of one detection.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/sift_execution_policy.h"

namespace halvestra::algorithms {

// Components of every SIFT descriptor.
inline constexpr std::size_t kSiftDescriptorDimension = 128;

struct SiftKeypoint {
  // Column in pixels of the detection image; a keypoint refined onto sample column c has x = c.
  float x = 0.0F;
  // Row in pixels of the detection image.
  float y = 0.0F;
  // Gaussian scale (sigma) in pixels of the detection image.
  float scale = 0.0F;
  // Gradient orientation in degrees, 0 to 360.
  float orientation = 0.0F;
  // Signed difference-of-Gaussians response at the refined extremum; never 0.
  float response = 0.0F;
  // Robust colour, red; 0 as the detector emits it.
  float robustR = 0.0F;
  // Robust colour, green; 0 as the detector emits it.
  float robustG = 0.0F;
  // Robust colour, blue; 0 as the detector emits it.
  float robustB = 0.0F;
  // Octave in which the keypoint was found, as the back end numbers it.
  std::int32_t octave = 0;
};
static_assert(sizeof(SiftKeypoint) == 36);

// One descriptor: kSiftDescriptorDimension IEEE 754 binary16 values (RootSIFT), component order of the
// descriptor kernel (spatial row * 32 + spatial column * 8 + orientation bin).
using SiftDescriptor = std::array<std::uint16_t, kSiftDescriptorDimension>;
static_assert(sizeof(SiftDescriptor) == 256);

// What a back end and the detector front end return: keypoint i has descriptor i.
using SiftDetectionResult = std::pair<std::vector<SiftKeypoint>, std::vector<SiftDescriptor>>;

struct DetectedImageFeatures {
  // The image's keypoints, colours filled in.
  std::vector<SiftKeypoint> keypoints;
  // One descriptor per keypoint, same order.
  std::vector<SiftDescriptor> descriptors;
  // Empty, or one semantic flag word per keypoint.
  std::vector<std::uint32_t> semantic_flags;
};

// The row invariant its consumers check: as many descriptors as keypoints, and no flags or one per keypoint.
inline bool consistentDetectedImageFeatures(const DetectedImageFeatures& image) noexcept {
  return image.keypoints.size() == image.descriptors.size() &&
         (image.semantic_flags.empty() || image.semantic_flags.size() == image.keypoints.size());
}

struct SiftKeypointsDetectorConfig {
  // Absolute cap on the keypoints of one image; must be > 0.
  std::int32_t max_keypoints = 100000;
  // Density cap in keypoints per 10^6 pixels; must be > 0.
  std::int32_t keypoints_per_megapixel = 600;
  // Difference-of-Gaussians contrast threshold of extremum detection and refinement (Vulkan back end).
  float peak_threshold = 0.04F;
  // Edge-response ratio limit of refinement (Vulkan back end).
  float edge_threshold = 20.0F;
  // Turn the L2-normalised descriptor into RootSIFT (CUDA back end; Vulkan always does).
  bool root_sift = true;
  // Requested execution profile: 0 "legacy_native", 1 "repeatable_native_v1".
  std::int32_t execution_profile = 0;
  // Emission order asked for under the legacy profile.
  SiftEmissionOrder diagnostic_emission = SiftEmissionOrder::LegacyRowAtomic;
};

struct SiftDetectionStats {
  // Tiles of the image's tile plan (1 when the image fits one tile).
  std::uint64_t tile_count = 0;
  // Keypoints returned by the back end, summed over all tiles.
  std::uint64_t tile_keypoints_detected = 0;
  // Keypoints dropped because their tile does not own their position.
  std::uint64_t overlap_keypoints_rejected = 0;
  // Keypoints kept after the merge, before the image-level limit.
  std::uint64_t merged_keypoints_before_limit = 0;
  // Keypoints removed by the image-level limit (0 when no limit applied).
  std::uint64_t post_merge_keypoints_rejected = 0;
};

// The keypoint density limit of a width x height image: min(max_keypoints, width * height / 10^6 *
// keypoints_per_megapixel rounded half away from zero). Fails unless both caps and both sizes are
// positive.
std::int64_t effectiveKeypointLimit(const SiftKeypointsDetectorConfig& config, std::uint64_t width,
                                    std::uint64_t height);

}  // namespace halvestra::algorithms
