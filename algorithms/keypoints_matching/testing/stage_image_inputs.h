#pragma once

// Raw features and a descriptor model for the tests of the stage image quantization.

#include <cstddef>
#include <cstdint>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"

namespace halvestra::algorithms::testing {

// A CPU model whose components and rotations are the identity: bit b of a row is set where value b of
// the descriptor is at least one half.
DescriptorQuantizationModel identityQuantizationModel(std::int32_t bits);

// count keypoints on a 10-column grid (19 pixels apart) of a 200 x 200 image with random descriptors
// (seeded); when flagged, every third keypoint is a person keypoint and the others background.
MatchingSourceImage gridSourceImage(std::size_t count, bool flagged, std::uint32_t seed);

}  // namespace halvestra::algorithms::testing
