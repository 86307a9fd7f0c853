#pragma once

// The dispatch of every complete bundle adjustment of the engine's main loop (periodic, stall recovery,
// final): it settles the focal continuation (a focal-only stage first, possibly for new groups only with
// earlier cameras and points held), tells the complete-state observer that a transaction begins, runs
// either the joint rig solve or the independent complete adjustment, and tells the observer it ended.
//
//   CompleteStateDispatchContext context{...references into the engine...};
//   dispatchCompleteStateBa(report, IncrementalBaTrigger::Periodic, request, threads, interval, context);

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/engine/incremental_final_ba.h"
#include "algorithms/sfm/engine/incremental_sfm.h"
#include "algorithms/sfm/rig/rig_bundle_adjustment.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// The engine's rig transaction as the dispatch calls it: (trigger name, joint solver threads, the
// complete-state request) -> applied. It appends its report to the rig-BA report list when it ran.
using CompleteStateRigTransaction =
    std::function<bool(const char* trigger, std::int32_t solver_threads, const IncrementalFinalBaConfig& request)>;
// The complete-state observer: (phase 0 at the start, 1 at the end, sequence number).
using CompleteStateObserver = std::function<void(std::int32_t phase, std::int32_t sequence)>;

// References into the engine's working state (none owned).
struct CompleteStateDispatchContext {
  const IncrementalSfmEngineConfig* config = nullptr;                  // the engine configuration
  std::int32_t* dispatch_sequence = nullptr;                           // incremented once per call
  std::int32_t accepted_camera_additions = 0;                          // camera additions so far
  bool prior_complete_ba = false;                                      // a complete adjustment ran before
  const std::unordered_set<std::int32_t>* complete_state_camera_ids = nullptr;  // images of the latest one
  const std::unordered_set<std::int32_t>* complete_state_point_track_ids = nullptr;  // tracks of the latest one
  std::vector<RegisteredCamera>* cameras = nullptr;
  std::vector<TriangulatedPoint>* points = nullptr;
  CameraInsertionCalibrationState* calibrations = nullptr;
  const std::vector<Track>* tracks = nullptr;
  const SfmKeypointMap* keypoints = nullptr;
  const std::unordered_set<std::int32_t>* stale_track_ids = nullptr;
  const std::vector<RigBundleAdjustmentReport>* rig_ba_reports = nullptr;  // the rig transaction's reports
  CompleteStateRigTransaction rig_transaction;                         // empty: the run has no rig path
  CompleteStateObserver observer;                                      // empty: nobody listens
};

// Fills `report` (and returns a copy). The request is not changed; the dispatch works on its copy. A
// new camera without a calibration group raises RuntimeAssertError.
IncrementalFinalBaReport dispatchCompleteStateBa(IncrementalFinalBaReport& report, IncrementalBaTrigger trigger,
                                                 const IncrementalFinalBaConfig& request,
                                                 std::int32_t joint_solver_threads,
                                                 std::int32_t configured_camera_interval,
                                                 CompleteStateDispatchContext& context);

// The report of a joint rig single solve, filled from the newest rig-BA report (the three id lists keep
// only tracks that have a point in `points`).
void fillJointRigCompleteBaReport(IncrementalFinalBaReport& report, IncrementalBaTrigger trigger,
                                  std::int32_t accepted_camera_additions, std::int32_t configured_camera_interval,
                                  const IncrementalFinalBaConfig& request, const RigBundleAdjustmentReport& rig,
                                  bool applied, const std::vector<RegisteredCamera>& cameras,
                                  const std::vector<TriangulatedPoint>& points);

}  // namespace halvestra::algorithms::sfm
