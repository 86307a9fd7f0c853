#pragma once

// The neighbourhood bundle adjustment of a camera insertion: the inserted candidate is refined together
// with a small neighbourhood of registered cameras (the anchors that observe its evidence tracks) and
// the points they share, by one staged bundle adjustment run in a canonical gauge frame (the gauge
// anchor at the identity, the distance to the scale anchor kept). A transaction: the inputs are never
// changed; the result carries either the complete refined state or a reason code.
//
//   CameraInsertionNeighborhoodConfig config;
//   config.fixed_image_ids = {seed_a, seed_b};
//   const CameraInsertionNeighborhoodResult refined = refineCameraInsertionNeighborhood(
//       candidate, evidence, trial_cameras, trial_points, calibration_state, config);
//   if (refined.success) { adopt refined.refined_cameras, refined_points, refined_calibration_groups; }
//   else { roll back with "UNIFIED_NEIGHBORHOOD_BA:" + refined.reason; }
//
// With the anchor transaction enabled, a seeded share of the neighbourhood tracks is held out of the
// solve, and the anchors' movement must lower the held-out reprojection errors (independent-anchor
// evidence) before the refinement is accepted.

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/engine/incremental_sfm.h"
#include "algorithms/sfm/insertion/camera_insertion_evidence.h"

namespace halvestra::algorithms::sfm {

struct CameraInsertionNeighborhoodConfig {
  std::int32_t max_geometry_iterations = 30;    // iteration cap of the geometry stage, > 0
  std::int32_t max_intrinsics_iterations = 10;  // iteration cap of each intrinsics stage, > 0
  std::int32_t solver_num_threads = 1;          // solver threads, > 0
  std::int32_t maximum_anchor_cameras = 12;     // upper bound of the anchor list (gauge and scale included), >= 2
  bool core8_requested = true;                  // free the core8 intrinsics of every neighbourhood group
  bool anchor_transaction_enabled = true;       // hold tracks out and test the anchors on them
  std::uint64_t seed = 2391;                    // seed of the held-out partition
  std::int32_t anchor_transaction_partition_stride = 4;  // stride of the held-out partition, >= 2
  std::int32_t minimum_anchor_transaction_tracks = 8;    // fewest usable held-out tracks, >= 3
  double maximum_anchor_transaction_median_ratio = 1.0;  // largest held-out median ratio after/before, >= 1
  double maximum_anchor_transaction_p95_ratio = 1.0;     // largest held-out p95 ratio after/before, >= 1
  bool freeze_existing_anchors = false;                  // hold every anchor fixed: only candidate and points move
  std::vector<std::int32_t> fixed_image_ids;             // images held fixed whenever they are in the neighbourhood
};

struct CameraInsertionNeighborhoodResult {
  bool success = false;                        // everything below was accepted
  std::string reason;                          // reason code
  std::int32_t candidate_image_id = -1;        // the candidate
  std::int32_t gauge_anchor_image_id = -1;     // the gauge anchor, -1 until chosen
  std::int32_t scale_anchor_image_id = -1;     // the scale anchor, -1 until chosen
  double baseline_before = -1.0;               // gauge-to-scale centre distance before the adjustment
  double baseline_after = -1.0;                // the same after it
  std::int32_t anchors_available = 0;          // distinct registered images observing the evidence tracks
  std::int32_t anchors_selected = 0;           // size of the anchor list
  std::vector<std::int32_t> anchor_image_ids;  // the anchors, ascending
  std::int32_t fixed_cameras = 0;              // cameras held fixed in the adjustment
  std::int32_t cameras = 0;                    // cameras in the adjustment (anchors and candidate)
  std::int32_t points = 0;                     // points in the adjustment
  std::int32_t tracks = 0;                     // tracks in the adjustment (equal to points)
  std::int32_t stages = 0;                     // stage reports of the staged adjustment
  bool anchor_transaction_evaluated = false;   // the independent-anchor test reached its verdict
  bool anchor_transaction_accepted = false;    // its verdict
  std::int32_t held_out_tracks = 0;            // held-out tracks usable by the test
  std::int32_t common_observations = 0;        // held-out observations valid in both states
  double median_px_before = -1.0;              // held-out median reprojection error before and after
  double median_px_after = -1.0;
  double p95_px_before = -1.0;  // held-out 95th-percentile error before and after
  double p95_px_after = -1.0;
  std::string anchor_transaction_reason;          // "INDEPENDENT_ANCHOR_EVIDENCE_ACCEPTED" or the rejection code
  std::vector<RegisteredCamera> refined_cameras;  // on success: every trial camera, neighbourhood ones refined
  std::vector<TriangulatedPoint> refined_points;  // on success: every trial point, adjusted ones refined
  std::vector<CameraInsertionCalibrationGroup> refined_calibration_groups;  // on success: the refined groups
};

// Runs the transaction. Reasons: "CANDIDATE_CAMERA_NOT_IN_TRIAL_STATE",
// "NEIGHBORHOOD_BA_REQUIRES_TWO_DISTINCT_ANCHORS", "ANCHOR_CAMERA_NOT_IN_TRIAL_STATE",
// "NO_DISTINCT_NONZERO_SCALE_ANCHOR", "INSUFFICIENT_NEIGHBORHOOD_POINTS",
// "NONFINITE_NEIGHBORHOOD_CAMERA_POSE" (the candidate or an anchor), "INCOMPLETE_NEIGHBORHOOD_CALIBRATION_OWNERSHIP", "MISSING_NEIGHBORHOOD_CALIBRATION_GROUP",
// "NEIGHBORHOOD_STAGED_BA_FAILED:" + the staged reason, "NEIGHBORHOOD_CAMERA_SET_CHANGED",
// "NEIGHBORHOOD_GAUGE_BASELINE_CHANGED", "NEIGHBORHOOD_CALIBRATION_OWNERSHIP_CHANGED",
// "ANCHOR_TRANSACTION_REJECTED:" + the test's code, or on success
// "CANONICAL_NEIGHBORHOOD_GROUPED_BA_ACCEPTED". Bad arguments (negative candidate, evidence not valid
// or for another image, configuration out of range), repeated camera or point ids and broken results
// raise RuntimeAssertError. Single-threaded apart from the solver's threads; writes no log.
CameraInsertionNeighborhoodResult refineCameraInsertionNeighborhood(
    std::int32_t candidate_image_id, const CameraInsertionEvidence& evidence,
    const std::vector<RegisteredCamera>& trial_cameras, const std::vector<TriangulatedPoint>& trial_points,
    const CameraInsertionCalibrationState& calibration_state, const CameraInsertionNeighborhoodConfig& config);

// --- The engine's use -----------------------------------------------------------------------------------

// The configuration the engine's insertion transaction passes: caps 30 and 10, the smaller of its two BA
// thread settings (at least 1), core8 and freezing from its switches, the anchor transaction only when
// switched on and anchors are not frozen, and the seed pair held fixed.
CameraInsertionNeighborhoodConfig engineNeighborhoodConfig(const IncrementalSfmEngineConfig& config,
                                                           std::int32_t seed_image_a, std::int32_t seed_image_b);

// A neighbourhood adjustment with the anchor guard: when the anchor transaction rejects, the adjustment
// runs once more with the anchors and the intrinsics frozen and no anchor transaction.
struct CameraInsertionNeighborhoodOutcome {
  CameraInsertionNeighborhoodResult result;    // the run that decides
  CameraInsertionNeighborhoodConfig config;    // its configuration
  bool anchor_guard_fallback_used = false;     // the frozen second run happened
  std::string anchor_guard_primary_rejection;  // the first run's reason when it did
};

// Runs the transaction, with the fallback above, and writes (standard error) the line
// "[camera-insertion] anchor_transaction" when the fallback runs and always the line
// "[camera-insertion] neighborhood_grouped_ba".
CameraInsertionNeighborhoodOutcome refineCameraInsertionNeighborhoodWithAnchorGuard(
    std::int32_t candidate_image_id, const CameraInsertionEvidence& evidence,
    const std::vector<RegisteredCamera>& trial_cameras, const std::vector<TriangulatedPoint>& trial_points,
    const CameraInsertionCalibrationState& calibration_state, const CameraInsertionNeighborhoodConfig& config);

}  // namespace halvestra::algorithms::sfm
