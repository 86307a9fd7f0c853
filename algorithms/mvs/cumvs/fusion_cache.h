#pragma once

// The residency plan of streaming fusion's camera cache. Each fusion batch needs a fixed set of cameras
// (its closure) resident, and at most `capacity` cameras may be resident at once. The whole sequence of
// batches is known in advance, so the plan follows Belady's rule: when room is needed, evict the
// resident camera whose next use lies farthest ahead (never used again counts as farthest; ties go to
// the lowest camera number). A step is replayed as its evictions, then its loads; cameras still
// resident after the last step stay resident.
//
//   const FusionCachePlan plan = planBeladyFusionCache(closures, cameraCount, capacity);
//   for (step s) { unload(plan.steps[s].evictions); load(plan.steps[s].loads); fuse(batch s); }
//
// Invalid input raises RuntimeAssertError before any planning.

#include <cstdint>
#include <span>
#include <vector>

namespace halvestra::algorithms::mvs::cumvs {

struct FusionCacheStep {
  std::vector<std::uint64_t> loads;      // cameras of the step not yet resident, ascending
  std::vector<std::uint64_t> evictions;  // cameras to unload before the loads, in the order chosen
};

struct FusionCachePlan {
  std::vector<FusionCacheStep> steps;  // one per requirement step, in order
  std::uint64_t peak_resident = 0;     // most cameras resident after any step
  std::uint64_t planned_loads = 0;     // loads over all steps
};

// requirements: per batch in processing order, its cameras, each list non-empty, strictly ascending, at
// most capacity long, every number below cameraCount; cameraCount and capacity above 0.
FusionCachePlan planBeladyFusionCache(std::span<const std::vector<std::uint64_t>> requirements,
                                      std::uint64_t cameraCount, std::uint64_t capacity);

}  // namespace halvestra::algorithms::mvs::cumvs
