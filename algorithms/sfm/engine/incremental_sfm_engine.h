#pragma once

// The incremental SfM engine: runIncrementalSfmEngine grows a seed reconstruction (two or more
// registered cameras and their points) into a reconstruction of every reachable image, one camera per
// registration round, with periodic, stall-recovery and final complete bundle adjustments around the
// rounds. The run wrapper of incremental_sfm.h calls it once per reconstruction.
//
//   IncrementalSfmEngineResult result;
//   runIncrementalSfmEngine(result, image_count, seed_cameras, seed_points, tracks, covisibility,
//                           keypoints, pinhole_by_image, frame_by_image, compatibility, config);
//
// Besides the loop, the pieces that its bundle-adjustment steps share.
//
// isStructurallyValidBaCandidate is the structural check the engine applies to every bundle-adjustment
// result before it compares results: the result must describe the same cameras, points and calibration
// groups as the run's input, with finite values throughout.
//
//   const bool usable = isStructurallyValidBaCandidate(calibrations, cameras, points, staged_result);

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/ba/staged_ba_records.h"
#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/engine/final_tie_point_filter.h"
#include "algorithms/sfm/engine/incremental_final_ba.h"
#include "algorithms/sfm/engine/incremental_sfm.h"
#include "algorithms/sfm/insertion/camera_insertion_evidence.h"
#include "algorithms/sfm/insertion/camera_insertion_initializers.h"
#include "algorithms/sfm/registration/incremental_camera_registration.h"
#include "algorithms/sfm/rig/rig_bundle_adjustment.h"
#include "algorithms/sfm/rig/rig_capture_completion.h"
#include "algorithms/sfm/tracks/covisibility_report.h"

namespace halvestra::algorithms::sfm {

// True when the candidate succeeded, its cameras carry the input cameras' image ids in the input order,
// its points the input points' track ids in the input order, its frame calibration groups the same
// group ids as the input calibrations (in any order, repeats counted), every pose and point is finite
// and every group has a positive size and 13 finite intrinsics. Never fails.
bool isStructurallyValidBaCandidate(const CameraInsertionCalibrationState& input_calibrations,
                                    const std::vector<RegisteredCamera>& input_cameras,
                                    const std::vector<TriangulatedPoint>& input_points,
                                    const ba::StagedBaResult& candidate);

// One registration attempt, handed to the configuration's registration_attempt_observer.
struct RegistrationAttemptRecord {
  std::int32_t attempt = 0;                 // the attempt counter after this attempt
  std::int32_t round = 0;                   // registration round
  std::int32_t registration_phase = 1;      // 1 or 2
  std::int32_t registered_cameras = 0;      // cameras registered before the attempt
  std::int32_t candidates = 0;              // candidates of the attempt
  bool frame_model_pnp = false;             // the frame-model PnP path was used
  CameraRegistrationConfig config;          // the PnP configuration
  CameraRegistrationResult result;          // the registration outcome
  CameraInsertionEvidence shadow_evidence;  // the shadow evaluation's evidence (default when it did not run)
  std::vector<CameraInsertionInitializer> shadow_initializers;  // its initializers (empty when it did not run)
};

// What one engine run produced.
struct IncrementalSfmEngineResult {
  std::vector<RegisteredCamera> cameras;                    // the registered cameras, registration order
  std::vector<TriangulatedPoint> points;                    // the points, ascending track id
  std::vector<IncrementalSfmStepDiagnostic> step_diagnostics;  // one per accepted camera
  std::vector<std::string> stage_notes;                     // bundle-adjustment summaries, in order
  std::vector<std::string> warnings;                        // "WARN_..." texts, in order
  std::int32_t rounds = 0;                                  // accepted registrations
  std::int32_t independent_complete_ba_count = 0;           // attempted complete BAs (final value)
  std::int32_t next_step_index = 0;                         // the step counter's final value
  std::int32_t registration_attempts = 0;                   // the attempt counter's final value
  double reference_cost_per_observation = 0.0;              // the cost-spike reference's final value
  CameraInsertionCalibrationState calibrations;             // the final insertion calibrations
  std::vector<IncrementalFinalBaReport> periodic_complete_ba_reports;  // one per periodic complete BA
  std::vector<IncrementalFinalBaReport> stall_recovery_complete_ba_reports;  // one per stall recovery
  IncrementalFinalBaReport final_ba;                        // the final bundle adjustment
  bool final_ba_reused_complete_state = false;              // the latest complete BA served as final
  bool final_rig_ba_required = false;                       // the rig final contract asked for a rig BA
  bool final_rig_ba_applied = false;                        // and it was applied
  std::string final_rig_ba_reason = "NOT_REQUIRED";         // the contract's reason
  std::vector<RigCalibrationState> rig_activations;         // the rig states, one per rig
  std::vector<RigBundleAdjustmentReport> rig_ba_reports;    // one per rig adjustment that ran
  std::vector<RigCaptureCompletionProposal> rig_capture_transactions;  // valid capture completions
  std::int32_t applied_rig_transactions = 0;                // rig adjustments applied
  std::vector<std::int32_t> stale_retained_points;          // stale point track ids, ascending
  std::vector<std::int32_t> final_ba_verified_points;       // the final report's verified ids
  FinalTiePointFilterReport tie_point_filter;               // the final filter's figures and id lists (no points)
  std::int32_t terminal_restore_candidate_tracks = 0;       // tracks offered to the terminal restore
  std::int32_t terminal_restore_points = 0;                 // points it restored
  std::vector<FeatureTrack> reactivated_tracks;             // tracks promoted online, promotion order
};

// One reconstruction from a seed. tracks, covisibility, keypoints and the calibrations are the dataset's
// views (sfm_dataset.h); config.camera_insertion_calibrations, seed_image_a and seed_image_b come from
// the run wrapper. Broken invariants raise RuntimeAssertError; every other outcome, a run that registers
// nothing included, is a normal return with warnings.
IncrementalSfmEngineResult& runIncrementalSfmEngine(
    IncrementalSfmEngineResult& result, std::int32_t image_count, std::vector<RegisteredCamera> initial_cameras,
    std::vector<TriangulatedPoint> initial_points, const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covis, const SfmKeypointMap& keypoints,
    const PinholeCompatibilityByImage& pinhole_calibrations, const SfmFrameCalibrationByImage& frame_calibrations,
    const PinholeCompatibility& compatibility_intrinsics, const IncrementalSfmEngineConfig& config);

}  // namespace halvestra::algorithms::sfm
