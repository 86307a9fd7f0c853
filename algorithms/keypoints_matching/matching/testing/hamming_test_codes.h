#pragma once

// Moved to base/gpu/testing/hamming_test_codes.h; this header brings its names into
// halvestra::algorithms::testing.

#include "algorithms/keypoints_matching/matching/hamming_reference.h"
#include "base/gpu/testing/hamming_test_codes.h"

namespace halvestra::algorithms::testing {

using base::gpu::testing::capturedStderr;
using base::gpu::testing::capturedStdout;
using base::gpu::testing::CodeSet;
using base::gpu::testing::copyWithFlips;
using base::gpu::testing::expectSameMatches;
using base::gpu::testing::plantTies;
using base::gpu::testing::randomCodes;
using base::gpu::testing::randomMasks;

}  // namespace halvestra::algorithms::testing
