#pragma once

// Moved to base/gpu/guided_window.h; this header brings its names into halvestra::algorithms.

#include "algorithms/keypoints_matching/matching/hamming_matcher_types.h"
#include "base/gpu/guided_window.h"

namespace halvestra::algorithms {

using base::gpu::buildGuidedTileBounds;
using base::gpu::guidedAngleWithin;
using base::gpu::guidedBoxReachable;
using base::gpu::guidedKeypointAdmitted;
using base::gpu::guidedRadiusAdmits;
using base::gpu::kGuidedBlockSize;

}  // namespace halvestra::algorithms
