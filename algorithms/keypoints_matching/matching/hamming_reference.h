#pragma once

// Moved to base/gpu/hamming_reference.h; this header brings its names into halvestra::algorithms.

#include "algorithms/keypoints_matching/matching/hamming_matcher_types.h"
#include "base/gpu/hamming_reference.h"

namespace halvestra::algorithms {

using base::gpu::HammingTop2;
using base::gpu::kNoHammingCandidate;
using base::gpu::ReferenceMatches;
using base::gpu::referenceGuidedMatchCpu;
using base::gpu::referenceGuidedTop2Cpu;
using base::gpu::referenceMaskedJobCpu;
using base::gpu::referenceMaskedTop2Cpu;
using base::gpu::referenceMatchCpu;
using base::gpu::referenceMatchesFromTop2;
using base::gpu::referenceTop2Cpu;

}  // namespace halvestra::algorithms
