#pragma once

// The rig steps of the incremental SfM engine's main loop: the rig transaction (refresh every rig's
// activation and, when an active rig gained complete captures or the caller forces it, one rig bundle
// adjustment applied as a unit), capture completion (cameras of an accepted image's capture posed from
// it, their tracks triangulated, then the rig transaction or its deferral, committed or rolled back
// together) and the activation at the progress fixed point. The engine owns the working state and hands
// it in by reference; nothing here keeps state between calls.
//
//   IncrementalRigLifecycle rigs(config, inputs, state);
//   rigs.runRigTransaction("initial", false, threads, RigBaCalibrationPolicy::OptimizeAcceptedFreeMasks, nullptr,
//                          nullptr);
//   const std::int32_t added = rigs.runRigCaptureCompletion(-1, true);

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/engine/incremental_sfm.h"
#include "algorithms/sfm/registration/incremental_triangulation_growth.h"
#include "algorithms/sfm/rig/rig_bundle_adjustment.h"
#include "algorithms/sfm/rig/rig_calibration_state.h"
#include "algorithms/sfm/rig/rig_capture_completion.h"

namespace halvestra::algorithms::sfm {

// What the engine reads: the dataset views and the track list the rounds work on.
struct IncrementalRigInputs {
  std::int32_t image_count = 0;                              // images of the dataset
  const std::vector<FeatureTrack>* active_tracks = nullptr;  // the rounds' track list
  const SfmKeypointMap* keypoints = nullptr;                 // keypoint positions
  const PinholeCompatibilityByImage* pinhole_calibrations = nullptr;  // per-image pinhole records
};

// The engine's working state the rig steps read and replace.
struct IncrementalRigWorkingState {
  std::vector<RegisteredCamera>* cameras = nullptr;             // registered cameras
  std::vector<TriangulatedPoint>* points = nullptr;             // points, ascending track id
  CameraInsertionCalibrationState* calibrations = nullptr;      // insertion calibration state
  std::unordered_set<std::int32_t>* triangulated_track_ids = nullptr;  // exactly the points' track ids
  std::unordered_set<std::int32_t>* stale_track_ids = nullptr;  // stale points
  std::vector<std::int32_t>* verified_track_ids = nullptr;      // the final report's verified ids
  std::vector<RigCalibrationState>* rig_states = nullptr;       // one per rig
  std::vector<RigBundleAdjustmentReport>* rig_ba_reports = nullptr;  // one per adjustment that ran
  std::vector<RigCaptureCompletionProposal>* capture_records = nullptr;  // valid proposals
  std::vector<IncrementalSfmStepDiagnostic>* step_diagnostics = nullptr;  // accepted steps
  std::vector<std::string>* warnings = nullptr;                  // the run's warnings
  std::int32_t* applied_rig_transactions = nullptr;              // applied rig adjustments
  std::int32_t* step_index = nullptr;                            // the step counter
  std::int32_t* accepted_camera_additions = nullptr;             // accepted additions
  std::int32_t* round = nullptr;                                 // the registration round
  std::int32_t* loop_registered_cameras = nullptr;               // cameras the main loop registered
};

class IncrementalRigLifecycle {
 public:
  // Every pointer of inputs and state must be set and outlive the object.
  IncrementalRigLifecycle(const IncrementalSfmEngineConfig& config, const IncrementalRigInputs& inputs,
                          const IncrementalRigWorkingState& state);

  // The model has rig images (every step returns at once otherwise).
  bool hasRigImages() const;

  // Refreshes the rig states and, when an active rig has complete captures and force is set or a rig
  // gained complete captures, runs one rig bundle adjustment and applies it as a unit. A joint
  // complete-state request (the complete adjustment's options, or null) sets the solver options and the
  // groups' free intrinsics; local_variable_image_ids (the images of a local recovery, or null) limits the
  // moving cameras; giving both raises RuntimeAssertError. Returns whether it was applied.
  bool runRigTransaction(const std::string& trigger, bool force, std::int32_t solver_threads,
                         RigBaCalibrationPolicy calibration_policy, const IncrementalFinalBaConfig* joint_complete_config,
                         const std::vector<std::int32_t>* local_variable_image_ids);

  // Completes the captures of active rigs from source (-1: none) or, for newly activated rigs (every active
  // rig with explicit_initial_sweep), from one registered image per capture. Returns the cameras
  // committed, 0 when nothing was done, -1 when the transaction was rolled back.
  std::int32_t runRigCaptureCompletion(std::int32_t source_image_id, bool explicit_initial_sweep);

  // Re-evaluates activation with the progress fixed-point fallback; when a rig became active that way,
  // sweeps every active rig for capture completion. True when a rig was newly activated by the fallback.
  bool activateRigsAtProgressFixedPoint();

  // An active rig has at least one complete capture.
  bool anyActiveRigWithCompleteCaptures() const;

 private:
  std::vector<RigCalibrationState> refreshedStates(RigActivationEvaluation evaluation) const;
  void rebuildTriangulatedIds();

  const IncrementalSfmEngineConfig& config_;
  IncrementalRigInputs inputs_;
  IncrementalRigWorkingState state_;
  TrackObservationIndex track_index_;  // built once when the model has rig images
};

}  // namespace halvestra::algorithms::sfm
