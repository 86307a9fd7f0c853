#pragma once

// The staged bundle adjustment: registered cameras, triangulated points and camera intrinsics refined
// in a fixed schedule, each stage freeing a little more of the camera model and each one rejected and
// rolled back whole when its solution is unusable or ran away:
//
//   stage 0         poses and points, intrinsics fixed, exact seed gauge
//   grouped stages  one rung of the camera-model ladder per stage ("focal"; in grouped mode then
//                   "focal_k1" and the rungs up to canonical_mask_runner_target), or explicit masks
//   stages 2 to 4   outside grouped mode: the shared pinhole intrinsics with distortion priors
//   three sigma     optionally, per-camera outlier removal and one refit (a second call)
//
//   const StagedBaResult result = runStagedBA(input, config);
//   if (result.success) { use(result.optimized_cameras, result.optimized_points); }
//
// Every stage's record is in the result, rejected ones included. Expected failures come back through
// status and reason; broken invariants raise. The schedule is logged to the standard error stream,
// from "[staged-ba:active-config]" on.

#include "algorithms/sfm/ba/staged_ba_records.h"

namespace halvestra::algorithms::sfm::ba {

// Works on copies of its arguments; runs on the caller's thread (the back ends may use num_threads).
StagedBaResult runStagedBA(const StagedBaInput& input, const StagedBaConfig& config);

}  // namespace halvestra::algorithms::sfm::ba
