#pragma once

// Streaming fusion as the grouped dense runner drives it: consecutive problems grouped into batches
// whose closure (references and sources) fits the camera cache, a Belady residency plan over the
// closures, and the plan replayed while fusing, with only the resident views' maps lent to each batch.

#include <cstdint>
#include <vector>

#include "algorithms/mvs/cumvs/fusion.h"
#include "algorithms/mvs/cumvs/fusion_cache.h"
#include "algorithms/mvs/testing/box_scene.h"

namespace halvestra::algorithms::mvs::testing {

// Consecutive problems, each batch as long as its closure stays within capacity (a problem whose own
// closure exceeds it gets a batch of its own).
std::vector<std::vector<cumvs::FusionProblem>> batchProblems(const std::vector<cumvs::FusionProblem>& problems,
                                                             std::uint64_t capacity);

// The batch's cameras, ascending.
std::vector<std::uint64_t> closureOf(const std::vector<cumvs::FusionProblem>& batch);

struct StreamingReplay {
  cumvs::FusionResult result;       // the batches' points and statistics, concatenated
  cumvs::FusionCachePlan plan;      // the plan that was replayed
  std::uint64_t batches = 0;        // fuse calls
  std::uint64_t most_resident = 0;  // largest number of resident views seen during the replay
  std::uint64_t plan_faults = 0;    // evictions of a non-resident or needed view, loads of a resident or
                                    // unneeded one, and batches whose closure was not all resident
};

StreamingReplay replayStreamingFusion(const std::vector<OwnedFusionView>& views,
                                      const std::vector<cumvs::FusionProblem>& problems,
                                      const cumvs::FusionOptions& options, std::uint64_t capacity);

}  // namespace halvestra::algorithms::mvs::testing
