#pragma once

// Moved to base/gpu/hamming_codes.h; this header brings its names into halvestra::algorithms.

#include "algorithms/keypoints_matching/matching/hamming_matcher_types.h"
#include "base/gpu/hamming_codes.h"

namespace halvestra::algorithms {

using base::gpu::hammingDistance;
using base::gpu::isSupportedHammingBitCount;
using base::gpu::packDescriptorWords;

}  // namespace halvestra::algorithms
