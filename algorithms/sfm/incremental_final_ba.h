#pragma once

// The complete bundle adjustment of the incremental SfM engine: every registered camera, every
// triangulated point and every calibration group refined at once as one transaction. The refined state
// replaces cameras, points and calibrations only when the staged solve succeeded and its result is
// structurally valid; otherwise the inputs stay exactly as they were and the report says "ROLLED_BACK".
// The engine runs it for its periodic, stall-recovery and final bundle adjustments.
//
//   IncrementalFinalBaReport report;
//   runIncrementalFinalBa(report, &cameras, &points, &calibrations, tracks, keypoints, seed_a, seed_b,
//                         config.final_ba, stale_ids, true, IncrementalBaTrigger::Final, additions, 60);
//   if (report.applied) { ... }

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/incremental_sfm.h"
#include "algorithms/sfm/sfm_engine_records.h"
#include "algorithms/sfm/sfm_keypoint_map.h"
#include "algorithms/sfm/track_builder.h"

namespace halvestra::algorithms::sfm {

// Why a complete bundle adjustment ran.
enum class IncrementalBaTrigger : std::int32_t {
  CalibrationScout = 0,  // "calibration_scout"
  Periodic = 1,          // "periodic"
  StallRecovery = 2,     // "stall_recovery"
  Final = 3,             // "final"
};

// The name logs print; "unknown" outside the list.
const char* incrementalBaTriggerName(IncrementalBaTrigger trigger);

// One complete or final bundle adjustment.
struct IncrementalFinalBaReport {
  IncrementalBaTrigger trigger = IncrementalBaTrigger::Final;  // why the stage ran
  std::int32_t accepted_camera_additions = 0;   // camera additions accepted by the engine so far
  std::int32_t configured_camera_interval = 0;  // the engine's periodic interval, for the log
  bool enabled = true;                          // the configuration enabled the stage
  bool attempted = false;                       // the stage got past its configuration checks
  bool solver_success = false;                  // the staged solve succeeded
  bool intrinsics_stage_attempted = false;      // a solve stage with index above 0 ran
  bool intrinsics_stage_applied = false;        // such a stage was usable and not rejected
  bool applied = false;                         // the refined state was written back
  bool rolled_back = false;                     // the transaction was rolled back
  bool joint_rig_transaction = false;           // set only by a joint rig solve
  std::string state;                            // "APPLIED", "ROLLED_BACK" or "SKIPPED_DISABLED"
  std::string reason;                           // reason code
  std::string requested_policy;                 // name of the requested intrinsics policy
  std::int32_t cameras = 0;                     // input cameras
  std::int32_t points = 0;                      // input points
  std::int32_t tracks = 0;                      // tracks with a point and at least two observations
  std::int64_t observations = 0;                // their observations
  std::int32_t calibration_groups = 0;          // groups owning at least one registered camera
  std::int32_t stages = 0;                      // stage records of the solve
  double cost_before = -1.0;                    // cost of the solve's first stage before
  double cost_after = -1.0;                     // cost of the last usable stage after
  double final_median_reprojection_px = -1.0;   // of the last usable, non-rejected stage
  double final_p95_reprojection_px = -1.0;      // of the last usable, non-rejected stage
  std::int64_t final_active_observations = 0;   // of the last usable, non-rejected stage
  std::vector<std::int32_t> replaced_passive_track_ids;  // stale points the stage re-triangulated
  std::vector<std::int32_t> retained_passive_track_ids;  // points the stage declared stale
  std::vector<std::int32_t> final_ba_verified_points;    // ascending ids of the points the state vouches for
  double elapsed_ms = 0.0;                      // wall time of the stage
};

// Refines cameras, points and calibrations together (null pointers raise RuntimeAssertError). Stale
// points are left out of the solve unless use_retained_points is set. A disabled configuration reports
// "SKIPPED_DISABLED" and changes nothing. Writes one "[incremental-final-ba] RESULT" line.
void runIncrementalFinalBa(IncrementalFinalBaReport& report, std::vector<RegisteredCamera>* cameras,
                           std::vector<TriangulatedPoint>* points, CameraInsertionCalibrationState* calibrations,
                           const std::vector<Track>& tracks, const SfmKeypointMap& keypoints, std::int32_t seed_image_a,
                           std::int32_t seed_image_b, const IncrementalFinalBaConfig& config,
                           const std::unordered_set<std::int32_t>& stale_track_ids, bool use_retained_points,
                           IncrementalBaTrigger trigger, std::int32_t accepted_camera_additions,
                           std::int32_t configured_camera_interval);

}  // namespace halvestra::algorithms::sfm
